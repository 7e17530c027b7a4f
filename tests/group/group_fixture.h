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

#include <memory>
#include <string>

#include "commands/server_services.h"
#include "group/entry_applier.h"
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

}  // namespace brindled::testing

#endif  // BRINDLED_TESTS_GROUP_GROUP_FIXTURE_H_
