// What the group's tests share: a consensus fixture of servers started on
// state machines of the test's, an entry proposed on one server, and a
// node's store with the apply of entries on it.
#ifndef BRINDLED_TESTS_GROUP_GROUP_FIXTURE_H_
#define BRINDLED_TESTS_GROUP_GROUP_FIXTURE_H_

// The library's headers declare C functions without saying so.
extern "C" {
#include <raft.h>
#include <raft/fixture.h>
}

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "commands/server_services.h"
#include "group/entry_applier.h"
#include "group/raft_thread.h"
#include "tests/support/test_services.h"

namespace brindled::testing {

// Initializes fixture (zeroed first: grow crashed on a fixture in memory
// that was not, seen under ASan, whose heap is not handed out zeroed) with
// one voting server per state machine of fsms (count of them, each with
// version 1 and its apply set), bootstraps and starts them. false when a
// step failed.
bool StartFixture(raft_fixture* fixture, raft_fsm* fsms, unsigned count);

// Proposes a copy of entry on r; request must live until the entry is
// applied or refused. false when r refused it.
bool ProposeEntry(raft* r, struct raft_apply* request,
                  const std::string& entry);

// A node's store (4 shards, its own), services without a command log, and
// the apply of entries on them.
struct NodeStore {
  NodeStore();
  TestServices services;
  ServerServices plain;
  std::unique_ptr<EntryApplier> applier;
};

// Voters of a group on loopback: free ports, and a raft directory of its
// own for each under dir.
class LoopbackVoters {
 public:
  LoopbackVoters(int count, const std::filesystem::path& dir);
  // Node i's options: every voter, and timeouts short for tests (300 ms
  // elections, 50 ms heartbeats). fsm is left to the caller.
  RaftThread::Options Options(int i) const;

 private:
  std::vector<RaftThread::Member> voters_;
  std::filesystem::path dir_;
};

// Hands a task to node i's raft thread; false when there is no such node
// or it is stopped.
using PostTo = std::function<bool(int i, RaftThread::Task task)>;

// The node of count that leads, asked on each node's own thread, waited
// for (bounded); -1 for none.
int WaitForLeader(int count, const PostTo& post);

}  // namespace brindled::testing

#endif  // BRINDLED_TESTS_GROUP_GROUP_FIXTURE_H_
