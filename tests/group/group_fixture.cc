/*
 * Sets up consensus servers for tests in two ways: stepped by hand in one in-memory fixture, or as
 * real nodes on loopback that run their own threads. The in-memory servers get their entries
 * through a raw proposal call. For the loopback nodes, voters are fixed first, each node's options
 * are drawn from that one list, and the leader is then found by polling the nodes through a
 * caller's post function.
 */
#include "tests/group/group_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <utility>

#include "group/tsan_suppressions.h"
#include "tests/support/free_port.h"

#if defined(__SANITIZE_THREAD__)
// The tests run several nodes in one process, and the library cuts
// addresses with strtok, which its threads then share: a server runs one.
extern "C" const char* __tsan_default_suppressions() {
  return BRINDLED_GROUP_TSAN_SUPPRESSIONS "race:strtok\n";
}
#endif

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
  // The result is kept rather than returned at once, so that the configuration is closed whether
  // or not the bootstrap worked.
  const bool bootstrapped =
      raft_fixture_bootstrap(fixture, &configuration) == 0;
  raft_configuration_close(&configuration);
  return bootstrapped && raft_fixture_start(fixture) == 0;
}

bool ProposeEntry(raft* r, struct raft_apply* request,
                  const std::string& entry) {
  raft_buffer buffer;
  buffer.len = entry.size();
  // Once raft_apply accepts the buffer, the library owns it and frees it with raft_free, so it
  // must come from raft_malloc; after a refusal it is still ours to free.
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

LoopbackVoters::LoopbackVoters(int count, const std::filesystem::path& dir)
    : dir_(dir) {
  for (int i = 0; i < count; ++i) {
    const uint16_t port = PickFreePort();
    EXPECT_NE(port, 0);
    // Raft ids start at 1 while nodes count from 0: node 0 is id 1, with directory "0".
    voters_.push_back(
        {static_cast<raft_id>(i + 1), "127.0.0.1:" + std::to_string(port)});
    std::filesystem::create_directories(dir_ / std::to_string(i));
  }
}

RaftThread::Options LoopbackVoters::Options(int i) const {
  RaftThread::Options options;
  options.id = static_cast<raft_id>(i + 1);
  options.address = voters_[static_cast<size_t>(i)].address;
  options.directory = (dir_ / std::to_string(i)).string();
  options.voters = voters_;
  options.electionTimeoutMs = 300;
  options.heartbeatTimeoutMs = 50;
  return options;
}

namespace {

bool Leads(int i, const PostTo& post) {
  // Shared with the task, which may still run after the wait below has given up. The copy held
  // here also keeps a task dropped unrun from breaking the promise: that ends as a timeout, hence
  // false.
  auto answer = std::make_shared<std::promise<bool>>();
  std::future<bool> leads = answer->get_future();
  if (!post(i, [answer](raft* r) {
        answer->set_value(raft_state(r) == RAFT_LEADER);
      })) {
    return false;
  }
  return leads.wait_for(std::chrono::seconds(5)) == std::future_status::ready &&
         leads.get();
}

}  // namespace

int WaitForLeader(int count, const PostTo& post) {
  // 500 rounds with 20 ms pauses make about 10 s, plus up to 5 s for each ask that gets no answer.
  for (int tries = 0; tries < 500; ++tries) {
    for (int i = 0; i < count; ++i) {
      if (Leads(i, post)) return i;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

}  // namespace brindled::testing
