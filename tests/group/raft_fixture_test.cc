// The group's entries under the consensus library, on its in-memory
// fixture: three servers elect a leader, entries of every length (padded
// to 8 bytes) are committed and applied on all of them, a leader that is
// killed is replaced, and the revived one catches up, so that every
// server applied the same records in the same order with the same stamps.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "group/entry_codec.h"
#include "tests/group/group_fixture.h"

namespace brindled {
namespace {

// A state machine that keeps what it applied: each entry's stamp and
// records, and the entries it could not read.
struct AppliedLog {
  std::string records;
  std::vector<uint64_t> stamps;
  int unreadable = 0;
};

int Apply(raft_fsm* fsm, const raft_buffer* buffer, void** result) {
  auto* log = static_cast<AppliedLog*>(fsm->data);
  EntryView view;
  if (DecodeEntry(
          std::string_view(static_cast<const char*>(buffer->base), buffer->len),
          &view) != 1) {
    ++log->unreadable;
  } else {
    log->records.append(view.records);
    log->stamps.push_back(view.stamp);
  }
  *result = nullptr;
  return 0;
}

class RaftFixtureTest : public ::testing::Test {
 protected:
  static constexpr unsigned kServers = 3;

  void SetUp() override {
    for (unsigned i = 0; i < kServers; ++i) {
      fsms_[i] = raft_fsm{};
      fsms_[i].version = 1;
      fsms_[i].data = &logs_[i];
      fsms_[i].apply = Apply;
    }
    ASSERT_TRUE(brindled::testing::StartFixture(&fixture_, fsms_, kServers));
  }
  void TearDown() override { raft_fixture_close(&fixture_); }

  // Proposes one entry of records on the current leader and steps until
  // every live server has applied it. The index it got, 0 on failure.
  raft_index Propose(uint64_t stamp, const std::string& records) {
    const unsigned leader = raft_fixture_leader_index(&fixture_);
    if (leader == kServers) return 0;
    raft* r = raft_fixture_get(&fixture_, leader);
    requests_.emplace_back();
    if (!brindled::testing::ProposeEntry(r, &requests_.back(),
                                         EncodeEntry(stamp, records))) {
      return 0;
    }
    const raft_index index = raft_last_index(r);
    for (unsigned i = 0; i < kServers; ++i) {
      if (!fixture_.servers[i].alive) continue;
      if (!raft_fixture_step_until_applied(&fixture_, i, index, 5000)) {
        return 0;
      }
    }
    return index;
  }

  raft_fixture fixture_;
  raft_fsm fsms_[kServers];
  AppliedLog logs_[kServers];
  // A request must live until its entry is applied: a deque keeps each in
  // place as it grows.
  std::deque<struct raft_apply> requests_;
};

TEST_F(RaftFixtureTest, EveryServerAppliesTheSameEntries) {
  raft_fixture_elect(&fixture_, 0);
  std::string expected;
  uint64_t stamp = 100;
  for (size_t length = 1; length <= 17; ++length) {
    const std::string records(length, static_cast<char>('a' + length));
    ASSERT_NE(Propose(stamp++, records), 0u) << length;
    expected += records;
  }
  // The leader is lost; another takes over and goes on.
  raft_fixture_kill(&fixture_, 0);
  ASSERT_TRUE(raft_fixture_step_until_has_no_leader(&fixture_, 10000));
  ASSERT_TRUE(raft_fixture_step_until_has_leader(&fixture_, 10000));
  ASSERT_NE(raft_fixture_leader_index(&fixture_), 0u);
  for (int i = 0; i < 5; ++i) {
    const std::string records = "after-failover-" + std::to_string(i);
    ASSERT_NE(Propose(stamp++, records), 0u) << i;
    expected += records;
  }
  // The old leader comes back and catches up.
  raft_fixture_revive(&fixture_, 0);
  const raft_index last = raft_last_index(
      raft_fixture_get(&fixture_, raft_fixture_leader_index(&fixture_)));
  ASSERT_TRUE(
      raft_fixture_step_until_applied(&fixture_, kServers, last, 10000));
  for (unsigned i = 0; i < kServers; ++i) {
    EXPECT_EQ(logs_[i].unreadable, 0) << i;
    EXPECT_EQ(logs_[i].records, expected) << i;
    EXPECT_EQ(logs_[i].stamps.size(), 22u) << i;
    EXPECT_EQ(logs_[i].stamps, logs_[0].stamps) << i;
  }
}

}  // namespace
}  // namespace brindled
