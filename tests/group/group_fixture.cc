#include "tests/group/group_fixture.h"

#include <gtest/gtest.h>

#include <cstring>

namespace brindled::testing {

bool StartFixture(raft_fixture* fixture, raft_fsm* fsms, unsigned count) {
  std::memset(fixture, 0, sizeof *fixture);
  if (raft_fixture_initialize(fixture) != 0) return false;
  for (unsigned i = 0; i < count; ++i) {
    if (raft_fixture_grow(fixture, &fsms[i]) != 0) return false;
  }
  raft_configuration configuration;
  if (raft_fixture_configuration(fixture, count, &configuration) != 0) {
    return false;
  }
  const bool bootstrapped =
      raft_fixture_bootstrap(fixture, &configuration) == 0;
  raft_configuration_close(&configuration);
  return bootstrapped && raft_fixture_start(fixture) == 0;
}

bool ProposeEntry(raft* r, struct raft_apply* request,
                  const std::string& entry) {
  raft_buffer buffer;
  buffer.len = entry.size();
  buffer.base = raft_malloc(entry.size());
  if (buffer.base == nullptr) return false;
  std::memcpy(buffer.base, entry.data(), entry.size());
  if (raft_apply(r, request, &buffer, 1, nullptr) != 0) {
    raft_free(buffer.base);
    return false;
  }
  return true;
}

NodeStore::NodeStore() {
  EXPECT_EQ(services.store.Open(4), 1);
  plain = services.services();
  plain.commandLog = nullptr;
  applier = std::make_unique<EntryApplier>(plain);
}

}  // namespace brindled::testing
