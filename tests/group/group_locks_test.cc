// Locks in a group, deterministically: three servers on the consensus
// library's in-memory fixture apply LOCK and UNLOCK requests through the
// real apply, stamped by the group's clock. Leaders are killed and revived
// and servers cut off and healed while clients contend; afterwards every
// server applied the same entries with the same replies, and the history
// of grants shows one holder of a lock at any group time: a grant follows
// the last holder's release or its lock's expiry.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/clock.h"
#include "group/entry_applier.h"
#include "group/entry_codec.h"
#include "group/replicated_clock.h"
#include "resp/resp_value.h"
#include "tests/group/group_fixture.h"
#include "tests/support/resp_request.h"
#include "tests/support/test_services.h"

namespace brindled {
namespace {

using brindled::testing::EncodeRequest;

// One server's state machine: its own store, its apply, its clock, and
// the replies of every entry it applied, in order.
struct Server {
  brindled::testing::NodeStore node;
  ReplicatedClock clock;
  raft_time* now = nullptr;
  std::vector<std::vector<std::string>> replies;
  std::vector<uint64_t> stamps;
  std::vector<std::string> records;
  int failed = 0;
};

int ApplyEntry(raft_fsm* fsm, const raft_buffer* buffer, void** result) {
  auto* server = static_cast<Server*>(fsm->data);
  const std::string_view entry(static_cast<const char*>(buffer->base),
                               buffer->len);
  std::vector<std::string> replies;
  if (server->node.applier->Apply(entry, &replies) != 1) ++server->failed;
  EntryView view;
  if (DecodeEntry(entry, &view) == 1) {
    server->clock.Observe(view.stamp, static_cast<int64_t>(*server->now));
    server->stamps.push_back(view.stamp);
    server->records.emplace_back(view.records);
  }
  server->replies.push_back(std::move(replies));
  *result = nullptr;
  return 0;
}

class GroupLocksTest : public ::testing::Test {
 protected:
  static constexpr unsigned kServers = 3;
  static constexpr int kClients = 5;
  static constexpr int kTtlMs = 300;

  void SetUp() override {
    for (unsigned i = 0; i < kServers; ++i) {
      servers_[i].now = &fixture_.time;
      fsms_[i] = raft_fsm{};
      fsms_[i].version = 1;
      fsms_[i].data = &servers_[i];
      fsms_[i].apply = ApplyEntry;
    }
    ASSERT_TRUE(brindled::testing::StartFixture(&fixture_, fsms_, kServers));
    // The group's time starts at a wall-clock moment, as at a bootstrap.
    for (Server& server : servers_) {
      server.clock.Observe(static_cast<uint64_t>(NowMs()), 0);
    }
  }
  void TearDown() override { raft_fixture_close(&fixture_); }

  // The leader, ready to decide: kServers for none. A new leader first
  // commits a barrier, so that it has applied every entry of the leaders
  // before it (the library's new leader appends nothing by itself), and
  // only then counts its clock on from the last stamp it applied: without
  // the barrier it would stamp below entries it has not applied yet.
  unsigned Leader() {
    const unsigned leader = raft_fixture_leader_index(&fixture_);
    if (leader == kServers) return leader;
    raft* r = raft_fixture_get(&fixture_, leader);
    if (leader == readyLeader_ && r->current_term == readyTerm_) return leader;
    barriers_.emplace_back();
    if (raft_barrier(r, &barriers_.back(), nullptr) != 0) return kServers;
    const raft_index barrier = raft_last_index(r);
    if (!raft_fixture_step_until_applied(&fixture_, leader, barrier, 5000) ||
        raft_fixture_leader_index(&fixture_) != leader) {
      return kServers;
    }
    servers_[leader].clock.BecomeLeader(
        static_cast<int64_t>(raft_fixture_time(&fixture_)));
    readyLeader_ = leader;
    readyTerm_ = r->current_term;
    ++leaderships_;
    return leader;
  }

  // Proposes one entry of requests on the leader; false when there is
  // none or it refused.
  bool Propose(const std::string& records) {
    const unsigned leader = Leader();
    if (leader == kServers) return false;
    raft* r = raft_fixture_get(&fixture_, leader);
    const uint64_t stamp = servers_[leader].clock.Stamp(
        static_cast<int64_t>(raft_fixture_time(&fixture_)));
    requests_.emplace_back();
    return brindled::testing::ProposeEntry(r, &requests_.back(),
                                           EncodeEntry(stamp, records));
  }

  raft_fixture fixture_;
  raft_fsm fsms_[kServers];
  Server servers_[kServers];
  unsigned readyLeader_ = kServers;
  raft_term readyTerm_ = 0;
  int leaderships_ = 0;
  std::deque<struct raft_apply> requests_;
  std::deque<struct raft_barrier> barriers_;
};

class GroupLocksSeedTest : public GroupLocksTest,
                           public ::testing::WithParamInterface<unsigned> {};

INSTANTIATE_TEST_SUITE_P(Seeds, GroupLocksSeedTest,
                         ::testing::Values(42u, 7u, 1234u, 99u));

TEST_P(GroupLocksSeedTest, OneHolderAtATimeThroughFailovers) {
  std::mt19937 random(GetParam());
  raft_fixture_elect(&fixture_, 0);
  const std::string owner[kClients] = {"c0", "c1", "c2", "c3", "c4"};
  for (int round = 0; round < 400; ++round) {
    // Faults now and then: a leader killed or cut off, later back.
    if (round % 80 == 40) {
      const unsigned leader = Leader();
      if (leader != kServers) {
        if (round % 160 == 40) {
          raft_fixture_kill(&fixture_, leader);
        } else {
          for (unsigned i = 0; i < kServers; ++i) {
            if (i != leader) raft_fixture_disconnect(&fixture_, leader, i);
          }
        }
        raft_fixture_step_until_has_no_leader(&fixture_, 10000);
        raft_fixture_step_until_has_leader(&fixture_, 10000);
      }
    }
    if (round % 80 == 70) {
      for (unsigned i = 0; i < kServers; ++i) {
        if (!fixture_.servers[i].alive) raft_fixture_revive(&fixture_, i);
        for (unsigned j = 0; j < kServers; ++j) {
          if (i != j) raft_fixture_reconnect(&fixture_, i, j);
        }
      }
    }
    // A few clients ask in one entry: LOCK, or UNLOCK of their own.
    std::string records;
    const int asking = 1 + static_cast<int>(random() % 3);
    for (int a = 0; a < asking; ++a) {
      const int client = static_cast<int>(random() % kClients);
      const bool lock = random() % 3 != 0;
      records += lock ? EncodeRequest({"LOCK", "k", owner[client], "PX",
                                       std::to_string(kTtlMs), "FENCE"})
                      : EncodeRequest({"UNLOCK", "k", owner[client]});
    }
    (void)Propose(records);
    raft_fixture_step_until_elapsed(&fixture_, 10 + random() % 60);
  }
  // Heal everything and let every server catch up.
  for (unsigned i = 0; i < kServers; ++i) {
    if (!fixture_.servers[i].alive) raft_fixture_revive(&fixture_, i);
    for (unsigned j = 0; j < kServers; ++j) {
      if (i != j) raft_fixture_reconnect(&fixture_, i, j);
    }
  }
  ASSERT_TRUE(raft_fixture_step_until_has_leader(&fixture_, 10000));
  std::string barrier = EncodeRequest({"PING"});
  ASSERT_TRUE(Propose(barrier));
  const unsigned leader = Leader();
  const raft_index last = raft_last_index(raft_fixture_get(&fixture_, leader));
  ASSERT_TRUE(
      raft_fixture_step_until_applied(&fixture_, kServers, last, 20000));

  // Every server applied the same entries, stamps and replies.
  for (unsigned i = 0; i < kServers; ++i) {
    EXPECT_EQ(servers_[i].failed, 0) << i;
    EXPECT_EQ(servers_[i].replies, servers_[leader].replies) << i;
    EXPECT_EQ(servers_[i].stamps, servers_[leader].stamps) << i;
  }
  // Stamps never go down, and the history has one holder at a time.
  const Server& s = servers_[leader];
  for (size_t e = 1; e < s.stamps.size(); ++e) {
    EXPECT_GE(s.stamps[e], s.stamps[e - 1]) << e;
  }
  // The history, as every server applied it: each LOCK and UNLOCK with its
  // entry's stamp and reply. A grant comes only when nobody holds the lock
  // at that group time; a refusal only while someone does.
  int grants = 0;
  int64_t lastToken = 0;
  std::string holder;
  uint64_t heldUntil = 0;
  for (size_t e = 0; e < s.records.size(); ++e) {
    const uint64_t at = s.stamps[e];
    std::string_view records = s.records[e];
    for (const std::string& reply : s.replies[e]) {
      RespArray request;
      size_t consumed = 0;
      ASSERT_EQ(request.Parse(records.data(), records.size(), &consumed), 1);
      records.remove_prefix(consumed);
      const std::string name(request.BulkItem(0)->view());
      if (name == "PING") continue;
      const std::string owner(request.BulkItem(2)->view());
      const bool held = !holder.empty() && at <= heldUntil;
      if (name == "LOCK") {
        if (reply[0] == ':') {
          EXPECT_FALSE(held) << "entry " << e << ": " << owner
                             << " granted while " << holder << " holds it";
          const int64_t token = std::stoll(reply.substr(1));
          EXPECT_GT(token, lastToken) << e;
          lastToken = token;
          holder = owner;
          heldUntil = at + kTtlMs;
          ++grants;
        } else {
          EXPECT_EQ(reply, "$-1\r\n") << e;
          EXPECT_TRUE(held)
              << "entry " << e << ": " << owner << " refused a free lock";
        }
      } else {
        const bool released = reply == ":1\r\n";
        EXPECT_EQ(released, held && holder == owner) << e;
        if (released) holder.clear();
      }
    }
  }
  EXPECT_GT(grants, 10);
  EXPECT_GE(leaderships_, 4) << "the faults changed leaders";
}

}  // namespace
}  // namespace brindled
