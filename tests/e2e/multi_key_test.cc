// The commands of several keys and the keyspace commands, byte for byte as
// redis-server 7 answers them (Brindled's own key and arity refusals
// aside), in both protocols; and each command of several keys one step for
// every other client.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/data_script.h"
#include "tests/support/resp_reply.h"

namespace brindled::testing {
namespace {

// Talks to a running server over raw connections and compares its replies as bytes. A table of
// scripts covers replies that depend only on the order of commands on one connection; the tests
// after it handle what a table can't, a HELLO reply of varying content and races between clients.
// The race tests open their connections first, then run writers against readers that look for a
// state no single step could leave. Threads only count what they see in shared atomics, and the
// main thread joins them before it checks the counts.
constexpr char kNoSuchKey[] = "-ERR no such key\r\n";

// Steps build on the state left by earlier ones, so their order matters, and RandomKey needs an
// empty keyspace at its start. Repeated keys are deliberate: UNLINK a a b nope gives 2 because the
// second a is already gone, while TOUCH y y nope gives 2 because y counts each time it is named.
// MSETNX q 8 q 7 succeeds and leaves 7: a key repeated within the command does not count as taken.
// The expiry cases pause 150 ms against a life of 50 ms.
const Script kMultiKeyScripts[] = {
    {"MgetOfManyKeys",
     {{{"MSET", "a", "1", "b", kBinaryValue}, kOk},
      {{"MGET", "a", "b", "c", "a"},
       "*4\r\n$1\r\n1\r\n" + Bulk(kBinaryValue) + "$-1\r\n$1\r\n1\r\n"},
      {{"MGET", "c"}, "*1\r\n$-1\r\n"}}},
    {"MgetFurtherKeysAsSent",
     {{{"SET", "a", "1"}, kOk},
      {{"MGET", "a", "", kKey129}, "*3\r\n$1\r\n1\r\n$-1\r\n$-1\r\n"},
      Step::Raw("*3\r\n$4\r\nMGET\r\n$1\r\na\r\n$-1\r\n",
                "*2\r\n$1\r\n1\r\n$-1\r\n")}},
    {"MgetAlone", {{{"MGET"}, kWrongArity}}},
    {"MgetFirstKeyOf129Bytes", {{{"MGET", kKey129, "a"}, kKeyTooLong}}},
    {"MsetLastValueWins",
     {{{"SET", "r", "old", "EX", "100"}, kOk},
      {{"MSET", "r", "1", "r", "2"}, kOk},
      {{"GET", "r"}, Bulk("2")},
      {{"TTL", "r"}, ":-1\r\n"}}},
    {"MsetOddCount",
     {{{"MSET", "a"}, kWrongArity}, {{"MSET", "a", "1", "b"}, kWrongArity}}},
    {"MsetFurtherKeyRefused",
     {{{"MSET", "a", "1", kKey129, "2"}, kKeyTooLong},
      {{"MSET", "a", "1", "", "2"}, kBadParameter},
      {{"EXISTS", "a"}, kZero}}},
    {"MsetnxAllOrNone",
     {{{"SET", "a", "1"}, kOk},
      {{"MSETNX", "a", "9", "z", "9"}, kZero},
      {{"EXISTS", "z"}, kZero},
      {{"MSETNX", "y", "9", "z", "9"}, kOne},
      {{"MSETNX", "q", "8", "q", "7"}, kOne},
      {{"GET", "q"}, Bulk("7")},
      {{"MSETNX", "y", "8", "y", "7"}, kZero}}},
    {"MsetnxOverExpiredRow",
     {{{"SET", "k", "v", "PX", "50"}, kOk},
      Step::Pause(150),
      {{"MSETNX", "k", "new"}, kOne},
      {{"GET", "k"}, Bulk("new")}}},
    {"UnlinkCountsTheKeysRemoved",
     {{{"MSET", "a", "1", "b", "2"}, kOk},
      {{"UNLINK", "a", "a", "b", "nope"}, ":2\r\n"},
      {{"UNLINK", "a"}, kZero},
      {{"UNLINK"}, kWrongArity}}},
    {"TouchCountsEachNaming",
     {{{"SET", "y", "1"}, kOk},
      {{"TOUCH", "y", "y", "nope"}, ":2\r\n"},
      {{"TOUCH"}, kWrongArity}}},
    {"TouchOfExpiredKey",
     {{{"SET", "e", "v", "PX", "50"}, kOk},
      Step::Pause(150),
      {{"TOUCH", "e"}, kZero}}},
    {"Type",
     {{{"SET", "y", "1"}, kOk},
      {{"TYPE", "y"}, "+string\r\n"},
      {{"TYPE", "nope"}, "+none\r\n"},
      {{"TYPE"}, kWrongArity},
      {{"TYPE", "a", "b"}, kWrongArity}}},
    {"RenameCarriesValueAndExpiry",
     {{{"SET", "k", "v", "EX", "100"}, kOk},
      {{"RENAME", "k", "k2"}, kOk},
      {{"GET", "k2"}, Bulk("v")},
      {{"TTL", "k2"}, Expect::IntegerIn(99, 100)},
      {{"EXISTS", "k"}, kZero}}},
    {"RenameOverKeyWithExpiry",
     {{{"SET", "d", "x", "EX", "100"}, kOk},
      {{"SET", "p", "y"}, kOk},
      {{"RENAME", "p", "d"}, kOk},
      {{"PTTL", "d"}, ":-1\r\n"},
      {{"GET", "d"}, Bulk("y")}}},
    {"RenameMissingKey",
     {{{"RENAME", "nope", "x"}, kNoSuchKey},
      {{"RENAME", "nope", "nope"}, kNoSuchKey},
      {{"RENAMENX", "nope", "x"}, kNoSuchKey}}},
    {"RenameOfExpiredKey",
     {{{"SET", "e", "v", "PX", "50"}, kOk},
      Step::Pause(150),
      {{"RENAME", "e", "f"}, kNoSuchKey}}},
    {"RenameToItself",
     {{{"SET", "y", "1"}, kOk},
      {{"RENAME", "y", "y"}, kOk},
      {{"RENAMENX", "y", "y"}, kZero},
      {{"GET", "y"}, Bulk("1")}}},
    {"RenameNewNameRefused",
     {{{"SET", "y", "1"}, kOk},
      {{"RENAME", "y", ""}, kBadParameter},
      {{"RENAME", "y", kKey129}, kKeyTooLong},
      {{"RENAME", "y"}, kWrongArity},
      {{"RENAME", "y", "a", "b"}, kWrongArity},
      {{"GET", "y"}, Bulk("1")}}},
    {"RenamenxToTakenName",
     {{{"MSET", "a", "1", "b", "2"}, kOk},
      {{"RENAMENX", "a", "b"}, kZero},
      {{"RENAMENX", "a", "c"}, kOne},
      {{"MGET", "a", "b", "c"}, "*3\r\n$-1\r\n$1\r\n2\r\n$1\r\n1\r\n"}}},
    {"CopyAndItsOptions",
     {{{"SET", "s", "v", "EX", "100"}, kOk},
      {{"COPY", "s", "t"}, kOne},
      {{"TTL", "t"}, Expect::IntegerIn(99, 100)},
      {{"COPY", "s", "t"}, kZero},
      {{"COPY", "s", "t", "REPLACE"}, kOne},
      {{"COPY", "nope", "t"}, kZero},
      {{"COPY", "s", "s"},
       "-ERR source and destination objects are the same\r\n"},
      {{"COPY", "s", "s", "DB", "1"}, kOne},
      {{"COPY", "s", "u", "DB", "16"}, "-ERR DB index is out of range\r\n"},
      {{"COPY", "s", "u", "DB", "x"},
       "-ERR value is not an integer or out of range\r\n"},
      {{"COPY", "s", "u", "FOO"}, "-ERR syntax error\r\n"},
      {{"COPY", "s", "u", "DB"}, "-ERR syntax error\r\n"},
      {{"COPY", "s"}, kWrongArity},
      {{"SELECT", "1"}, kOk},
      {{"GET", "s"}, Bulk("v")}}},
    {"RandomKey",
     {{{"RANDOMKEY"}, kNil},
      {{"SET", "only", "v"}, kOk},
      {{"RANDOMKEY"}, Bulk("only")},
      {{"SELECT", "3"}, kOk},
      {{"RANDOMKEY"}, kNil},
      {{"RANDOMKEY", "x"}, kNotSupported}}},
    {"RandomKeyPassesOverExpiredRows",
     {{{"SET", "e", "v", "PX", "50"}, kOk},
      Step::Pause(150),
      {{"RANDOMKEY"}, kNil}}},
};

INSTANTIATE_TEST_SUITE_P(MultiKey, DataScriptTest,
                         ::testing::ValuesIn(kMultiKeyScripts), CaseName());

class MultiKeyTest : public ServerTest {};

TEST_F(MultiKeyTest, MissingValuesInProtocol3) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  RawClient& client = Connect();
  // Sent by hand because the reply carries the connection's number, so there is no fixed text to
  // compare it with.
  ASSERT_TRUE(client.Send(EncodeRequest({"HELLO", "3"})));
  // HELLO's map ends with its empty list of modules.
  const std::string end = "modules\r\n*0\r\n";
  std::string hello;
  // Reading one byte at a time takes nothing from the replies that follow. The size test must come
  // first: with fewer bytes than end has, the unsigned subtraction would wrap and compare would
  // throw.
  while (hello.size() < 4096 &&
         (hello.size() < end.size() ||
          hello.compare(hello.size() - end.size(), end.size(), end) != 0)) {
    const std::string byte = client.Read(1);
    // Without this exit an empty read would repeat forever, as hello would stop growing towards
    // its limit.
    if (byte.empty()) break;
    hello += byte;
  }
  // A map header of seven pairs shows that protocol 3 is in force; in protocol 2 the same
  // description is an array of 14.
  ASSERT_EQ(hello.substr(0, 3), "%7\r");
  EXPECT_TRUE(Replies(client, EncodeRequest({"SET", "a", "1"}), kOk));
  EXPECT_TRUE(Replies(client, EncodeRequest({"MGET", "a", "b"}),
                      "*2\r\n$1\r\n1\r\n_\r\n"));
  // a is the only key stored, so deleting it leaves RANDOMKEY nothing to pick.
  EXPECT_TRUE(Replies(client, EncodeRequest({"DEL", "a"}), kOne));
  EXPECT_TRUE(Replies(client, EncodeRequest({"RANDOMKEY"}), "_\r\n"));
}

#ifdef BRINDLED_E2E_SANITIZED
constexpr int kRounds = 150;
#else
constexpr int kRounds = 1500;
#endif
constexpr int kWriters = 4;
constexpr int kReaders = 6;

// Ten keys over many shards: each MSET writes one number to all of them,
// each MGET must see ten equal values, and a RENAME pair moves a token
// between two names that a reader always finds in exactly one.
TEST_F(MultiKeyTest, EachCommandIsOneStepForOtherClients) {
  ServerOptions options;
  options.Set("Shards", "16");
  ASSERT_NO_FATAL_FAILURE(StartServer(options));
  std::vector<std::string> mset = {"MSET"};
  std::vector<std::string> mget = {"MGET"};
  for (char c = 'a'; c <= 'j'; ++c) {
    mset.push_back(std::string(1, c));
    mset.push_back("0");
    mget.push_back(std::string(1, c));
  }
  RawClient& loader = Connect();
  // Seeded before any thread starts, so a reader that runs ahead of the writers already finds ten
  // equal values and one token.
  ASSERT_TRUE(Replies(loader, EncodeRequest(mset), kOk));
  ASSERT_TRUE(Replies(loader, EncodeRequest({"SET", "token:left", "t"}), kOk));
  std::vector<RawClient*> writers;
  std::vector<RawClient*> readers;
  // One connection for each thread, all opened on the main thread. The pointers rely on Connect's
  // references staying valid while further connections are opened.
  for (int i = 0; i < kWriters; ++i) writers.push_back(&Connect());
  for (int i = 0; i < kReaders; ++i) readers.push_back(&Connect());
  // wrong counts failed sends and unexpected replies, torn counts half-done steps that were seen;
  // a failure thus shows which of the two happened.
  std::atomic<int> wrong{0};
  std::atomic<int> torn{0};
  std::atomic<int> writersDone{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    // w is copied because the loop changes it while the thread runs; everything else is captured
    // by reference and must live until the join.
    threads.emplace_back([&, w] {
      RawClient& client = *writers[static_cast<size_t>(w)];
      // A copy for each writer, since the values are overwritten in place every round.
      std::vector<std::string> request = mset;
      for (int n = 0; n < kRounds; ++n) {
        // Unique to a writer and round while kRounds stays below a million: writer 2 in round 5
        // writes 2000005. Equal values therefore come from the same MSET.
        const std::string value = std::to_string(w * 1000000 + n);
        // Values sit at the even indexes 2 to 20, after the command's name and each key.
        for (size_t i = 2; i < request.size(); i += 2) request[i] = value;
        // Writer 0 also moves the token back and forth.
        std::string batch = EncodeRequest(request);
        if (w == 0) {
          // Even rounds move the token right, odd rounds left. Only this writer renames, and it
          // reads both replies before the next round, so the source name exists each time.
          batch += EncodeRequest(
              n % 2 == 0 ? std::vector<std::string>{"RENAME", "token:left",
                                                    "token:right"}
                         : std::vector<std::string>{"RENAME", "token:right",
                                                    "token:left"});
        }
        // Replies come in the order sent, MSET's first. Only writer 0 may read a second one; the
        // others sent no RENAME and would wait for nothing.
        if (!client.Send(batch) || ReadReply(client) != kOk ||
            (w == 0 && ReadReply(client) != kOk)) {
          ++wrong;
          break;
        }
      }
      // Reached after a break as well, so the count always gets to kWriters.
      ++writersDone;
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      RawClient& client = *readers[static_cast<size_t>(r)];
      const std::string request =
          EncodeRequest(mget) +
          EncodeRequest({"EXISTS", "token:left", "token:right"});
      while (writersDone.load() < kWriters && wrong.load() == 0) {
        if (!client.Send(request)) {
          ++wrong;
          return;
        }
        std::vector<std::string> values;
        // Checking for ten values here also guarantees that values[0] exists below.
        if (!SplitBulkArray(ReadReply(client), &values) ||
            values.size() != 10) {
          ++wrong;
          return;
        }
        for (const std::string& value : values) {
          if (value != values[0]) ++torn;
        }
        // EXISTS counts both names: 0 would be a RENAME seen after the old name went and before
        // the new one came, 2 one seen with both present.
        if (ReadReply(client) != kOne) ++torn;
      }
      (void)r;
    });
  }
  // No fatal assertion may stand between starting the threads and this join: returning early would
  // destroy joinable threads and end the process.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(torn, 0);
  // kRounds is even in both builds, so the last RENAME, in an odd round, brings the token back to
  // the left.
  EXPECT_TRUE(Replies(loader, EncodeRequest({"EXISTS", "token:left"}), kOne));
}

// One client sets a, then, once answered, b, to each number in turn: an
// MGET that reads a, then keys on other shards (which widen the gap), then
// b must never find b ahead of a, however its reads fall between the two
// writes.
TEST_F(MultiKeyTest, MgetSeesSingleKeyWritesInTheirOrder) {
  ServerOptions options;
  options.Set("Shards", "16");
  ASSERT_NO_FATAL_FAILURE(StartServer(options));
  RawClient& writer = Connect();
  // Both keys start as numbers, so the readers never have to parse a nil for a or b.
  ASSERT_TRUE(Replies(writer, EncodeRequest({"MSET", "a", "0", "b", "0"}), kOk));
  // a has to be read first. Were the reads separate, one could take a as 5, the writer set both to
  // 6, and the other take b as 6. Reading b first would hide this.
  std::vector<std::string> mget = {"MGET", "a"};
  for (int i = 0; i < 40; ++i) mget.push_back("gap:" + std::to_string(i));
  mget.push_back("b");
  std::vector<RawClient*> readers;
  for (int i = 0; i < kReaders; ++i) readers.push_back(&Connect());
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::atomic<int> ahead{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      RawClient& client = *readers[static_cast<size_t>(r)];
      const std::string request = EncodeRequest(mget);
      while (!done.load() && wrong.load() == 0) {
        if (!client.Send(request)) {
          ++wrong;
          return;
        }
        const std::string reply = ReadReply(client);
        // a's value, the nils of the gap, b's value.
        const size_t first = reply.find("\r\n$");
        const size_t last = reply.rfind("\r\n$");
        // No match, or one match found from both ends, means the reply is not an array of several
        // values, such as an error.
        if (first == std::string::npos || last == first) {
          ++wrong;
          return;
        }
        // Skips the length line: in "*42\r\n$1\r\n7\r\n" first is 3, the search from the "$" at 5
        // finds the line end at 7, and the digits start at 9.
        const size_t aAt = reply.find("\r\n", first + 2) + 2;
        const size_t bAt = reply.find("\r\n", last + 2) + 2;
        // stoll stops at the line end after the digits, so the rest of the reply can stay in the
        // substring.
        const long long a = std::stoll(reply.substr(aAt));
        const long long b = std::stoll(reply.substr(bAt));
        // a ahead by one is right, as the MGET may fall between the two writes; only b ahead shows
        // reads that were not one step.
        if (b > a) ++ahead;
      }
    });
  }
  // The numbers only rise, which lets a reader tell order by comparing them. A failed write raises
  // wrong, which ends this loop and the readers'.
  for (int n = 1; n <= kRounds * 4 && wrong.load() == 0; ++n) {
    const std::string value = std::to_string(n);
    if (!Replies(writer, EncodeRequest({"SET", "a", value}), kOk) ||
        !Replies(writer, EncodeRequest({"SET", "b", value}), kOk)) {
      ++wrong;
    }
  }
  // Set whether the writes finished or failed; without it the readers would go on and the join
  // would never return.
  done = true;
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(ahead, 0);
}

}  // namespace
}  // namespace brindled::testing
