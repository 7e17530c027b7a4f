// KEYS in slices (commands/keys_walk.h): the parts of a reply run in slices
// join up to the reply run in one go, byte for byte, and keys written
// between slices never make a key appear twice or one present throughout
// go missing.
#include "commands/keys_walk.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "commands/glob_match.h"
#include "tests/commands/executor_fixture.h"

using brindled::CommandExecutor;

namespace commands_test {
namespace {

constexpr int kSlice = brindled::KeysWalk::kSliceWork;

class KeysInSlicesTest : public ShardedExecutorTest {
 protected:
  void TearDown() override {
    executor_.runInSlices = 0;
    ShardedExecutorTest::TearDown();
  }

  // KEYS of database 0 (or with a pattern, over it) in slices; between
  // slices, between(slice) runs. The parts joined; slices counts the slices
  // run.
  template <typename Between>
  std::string KeysInSlices(int* slices, Between between,
                           const std::string& argument = "0") {
    executor_.runInSlices = 1;
    brindled::ConnectionState connection;
    connection.authenticated = true;
    executor_.Execute(*MakeRequest({"KEYS", argument}), connection);
    std::string reply(executor_.reply());
    *slices = 1;
    while (executor_.unfinished()) {
      between(*slices);
      executor_.Resume();
      reply.append(executor_.reply());
      ++*slices;
    }
    executor_.runInSlices = 0;
    return reply;
  }
};

INSTANTIATE_SHARDED_SUITE(KeysInSlicesTest);

// prefix followed by the digits of i.
std::string Name(char prefix, int i) {
  std::string name(1, prefix);
  name += std::to_string(i);
  return name;
}

// The reply KEYS gives for these names: an array of bulk strings in key
// order.
std::string KeysReply(const std::set<std::string>& names) {
  std::string reply = "*";
  reply.append(std::to_string(names.size())).append("\r\n");
  for (const std::string& name : names) {
    reply.append("$").append(std::to_string(name.size())).append("\r\n");
    reply.append(name).append("\r\n");
  }
  return reply;
}

// The names of a KEYS reply, in order; false unless it is canonical.
bool SplitKeys(const std::string& reply, std::vector<std::string>* names) {
  names->clear();
  size_t at = reply.find("\r\n");
  if (reply.empty() || reply[0] != '*' || at == std::string::npos) {
    return false;
  }
  const size_t count = std::stoul(reply.substr(1, at - 1));
  at += 2;
  while (at < reply.size()) {
    const size_t line = reply.find("\r\n", at);
    if (reply[at] != '$' || line == std::string::npos) return false;
    const size_t length = std::stoul(reply.substr(at + 1, line - at - 1));
    names->push_back(reply.substr(line + 2, length));
    at = line + 2 + length + 2;
  }
  return at == reply.size() && names->size() == count &&
         reply == KeysReply({names->begin(), names->end()});
}

TEST_P(KeysInSlicesTest, PartsJoinUpToTheWholeReply) {
  struct Case {
    int keys;
    bool manySlices;
  };
  const Case cases[] = {{0, false},
                        {1, false},
                        {kSlice - 1, false},
                        {kSlice + 1, true},
                        {3 * kSlice + 7, true}};
  for (const Case& c : cases) {
    ClearStore();
    std::set<std::string> names;
    for (int i = 0; i < c.keys; ++i) {
      const std::string key = Name('k', i * 7919 % 100003);
      names.insert(key);
      ASSERT_EQ(Run({"SET", key, "v"}), "+OK\r\n");
    }
    const std::string whole = Run({"KEYS", "0"});
    EXPECT_EQ(whole, KeysReply(names)) << c.keys;
    int slices = 0;
    EXPECT_EQ(KeysInSlices(&slices, [](int) {}), whole) << c.keys;
    if (c.manySlices) {
      EXPECT_GT(slices, 2) << c.keys;
    }
  }
}

// A pattern lists only its matches, in key order, the same in slices as in
// one go. A sparse match still yields: every row walked counts toward a
// slice. A literal prefix walks only its own keys, so few slices.
TEST_P(KeysInSlicesTest, PatternsListTheirMatchesInSlices) {
  constexpr int kMany = 3 * kSlice + 7;
  std::set<std::string> all;
  for (int i = 0; i < kMany; ++i) {
    all.insert(Name('k', i));
    all.insert(Name('z', i));
  }
  for (int i = 0; i < 5; ++i) all.insert("rs:dx:" + std::to_string(i));
  all.insert("rs:dy:1");
  all.insert("rs:dx");
  for (const std::string& key : all) {
    ASSERT_EQ(Run({"SET", key, "v"}), "+OK\r\n");
  }
  // Slices at least and at most (0: any number).
  struct Case {
    std::string pattern;
    int least;
    int most;
  };
  const Case cases[] = {
      {"rs:dx:*", 1, 1}, {"rs:d?:1", 1, 1}, {"nothing*", 1, 1}, {"k1?", 2, 0},
      {"z*9", 3, 0},     {"*7", 6, 0},      {"*", 6, 0},
  };
  for (const Case& c : cases) {
    std::set<std::string> matches;
    for (const std::string& key : all) {
      if (brindled::GlobMatch(c.pattern, key) == 1) matches.insert(key);
    }
    const std::string whole = Run({"KEYS", c.pattern});
    EXPECT_EQ(whole, KeysReply(matches)) << c.pattern;
    int slices = 0;
    EXPECT_EQ(KeysInSlices(
                  &slices, [](int) {}, c.pattern),
              whole)
        << c.pattern;
    EXPECT_GE(slices, c.least) << c.pattern;
    if (c.most > 0) {
      EXPECT_LE(slices, c.most) << c.pattern;
    }
  }
}

// Between slices some keys are deleted, new ones set and some present
// throughout rewritten: each of those is listed exactly once, no name
// twice, and nothing that never existed.
TEST_P(KeysInSlicesTest, WritesBetweenSlicesNeverDuplicateOrDropStableKeys) {
  constexpr int kStable = 3 * kSlice;
  constexpr int kDoomed = kSlice;
  std::set<std::string> stable;
  for (int i = 0; i < kStable; ++i) {
    const std::string key = Name('s', i);
    stable.insert(key);
    ASSERT_EQ(Run({"SET", key, "v"}), "+OK\r\n");
  }
  for (int i = 0; i < kDoomed; ++i) {
    ASSERT_EQ(Run({"SET", Name('d', i), "v"}), "+OK\r\n");
  }
  // Another connection's executor: a request on the walking one would end
  // its walk.
  CommandExecutor writer(Services().services());
  const auto write = [&writer](const Words& words) {
    return brindled::testing::ExecuteAuthenticated(writer, *MakeRequest(words));
  };
  int slices = 0;
  int next = 0;
  const std::string reply = KeysInSlices(&slices, [&](int slice) {
    for (int i = 0; i < 300; ++i, ++next) {
      EXPECT_NE(write({"DEL", Name('d', next % kDoomed)})[0], '-');
      EXPECT_EQ(write({"SET", Name('n', next), "v"}), "+OK\r\n");
      EXPECT_EQ(write({"SET", Name('s', (next * 31 + slice) % kStable), "w"}),
                "+OK\r\n");
    }
  });
  EXPECT_GT(slices, 3);
  std::vector<std::string> names;
  ASSERT_TRUE(SplitKeys(reply, &names));
  // SplitKeys holds the reply to key order, so no name appears twice.
  EXPECT_TRUE(std::adjacent_find(names.begin(), names.end()) == names.end());
  size_t stableListed = 0;
  for (const std::string& name : names) {
    if (stable.count(name) != 0) {
      ++stableListed;
    } else {
      EXPECT_TRUE(name[0] == 'd' || name[0] == 'n') << name;
    }
  }
  EXPECT_EQ(stableListed, stable.size());
}

}  // namespace
}  // namespace commands_test
