// Three nodes, each a RaftThread with its own disk log, on loopback ports:
// they elect a leader, commit entries of every length (padded to 8 bytes)
// on all of them, go on without a stopped leader, and the stopped node,
// started again from its directory, reads its log back and catches up.
#include "group/raft_thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "group/entry_codec.h"
#include "tests/group/group_fixture.h"
#include "tests/support/temp_dir.h"

namespace brindled {
namespace {

constexpr int kNodes = 3;

// What a node applied, read from the test's thread.
struct Applied {
  std::mutex mutex;
  std::string records;
  int entries = 0;
  int unreadable = 0;
};

int ApplyEntry(raft_fsm* fsm, const raft_buffer* buffer, void** result) {
  auto* applied = static_cast<Applied*>(fsm->data);
  EntryView view;
  std::lock_guard<std::mutex> hold(applied->mutex);
  if (DecodeEntry(
          std::string_view(static_cast<const char*>(buffer->base), buffer->len),
          &view) != 1) {
    ++applied->unreadable;
  } else {
    applied->records.append(view.records);
    ++applied->entries;
  }
  *result = nullptr;
  return 0;
}

class RaftThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < kNodes; ++i) {
      fsms_[i] = raft_fsm{};
      fsms_[i].version = 1;
      fsms_[i].data = &applied_[i];
      fsms_[i].apply = ApplyEntry;
    }
    for (int i = 0; i < kNodes; ++i) ASSERT_TRUE(StartNode(i));
  }

  bool StartNode(int i) {
    RaftThread::Options options = voters_.Options(i);
    options.fsm = &fsms_[i];
    nodes_[i] = std::make_unique<RaftThread>();
    std::string error;
    const bool started = nodes_[i]->Start(options, &error) == 1;
    EXPECT_TRUE(started) << error;
    return started;
  }

  int WaitForLeader() {
    return brindled::testing::WaitForLeader(
        kNodes, [this](int i, RaftThread::Task task) {
          return nodes_[i] && nodes_[i]->Post(std::move(task));
        });
  }

  // Proposes an entry of records on node i; true once it is committed.
  bool Propose(int i, const std::string& records) {
    auto done = std::make_shared<std::promise<int>>();
    std::future<int> status = done->get_future();
    const std::string entry = EncodeEntry(1, records);
    const bool posted = nodes_[i]->Post([entry, done](raft* r) {
      struct Request {
        struct raft_apply apply;
        std::shared_ptr<std::promise<int>> done;
      };
      auto* request = new Request{{}, done};
      request->apply.data = request;
      raft_buffer buffer;
      buffer.len = entry.size();
      buffer.base = raft_malloc(entry.size());
      std::memcpy(buffer.base, entry.data(), entry.size());
      const int rv =
          raft_apply(r, &request->apply, &buffer, 1,
                     [](struct raft_apply* apply, int result, void*) {
                       auto* owner = static_cast<Request*>(apply->data);
                       owner->done->set_value(result);
                       delete owner;
                     });
      if (rv != 0) {
        raft_free(buffer.base);
        done->set_value(rv);
        delete request;
      }
    });
    return posted &&
           status.wait_for(std::chrono::seconds(10)) ==
               std::future_status::ready &&
           status.get() == 0;
  }

  // Waits (bounded) until node i has applied want entries.
  bool AppliedReach(int i, int want) {
    for (int tries = 0; tries < 500; ++tries) {
      {
        std::lock_guard<std::mutex> hold(applied_[i].mutex);
        if (applied_[i].entries >= want) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  brindled::testing::TempDir dir_{"brindled-raft"};
  brindled::testing::LoopbackVoters voters_{kNodes, dir_.path()};
  raft_fsm fsms_[kNodes];
  Applied applied_[kNodes];
  std::unique_ptr<RaftThread> nodes_[kNodes];
};

TEST_F(RaftThreadTest, CommitsThroughALostLeaderAndCatchesUpFromDisk) {
  int leader = WaitForLeader();
  ASSERT_GE(leader, 0);
  std::string expected;
  int entries = 0;
  for (size_t length = 1; length <= 17; ++length) {
    const std::string records(length, static_cast<char>('a' + length));
    ASSERT_TRUE(Propose(leader, records)) << length;
    expected += records;
    ++entries;
  }
  // The leader stops; the two others go on.
  const int lost = leader;
  nodes_[lost]->Stop();
  nodes_[lost].reset();
  leader = WaitForLeader();
  ASSERT_GE(leader, 0);
  ASSERT_NE(leader, lost);
  for (int i = 0; i < 5; ++i) {
    const std::string records = "after-" + std::to_string(i);
    ASSERT_TRUE(Propose(leader, records)) << i;
    expected += records;
    ++entries;
  }
  // Started again from its directory: it reads its log back (entries of
  // every length) and catches up.
  {
    std::lock_guard<std::mutex> hold(applied_[lost].mutex);
    applied_[lost].records.clear();
    applied_[lost].entries = 0;
  }
  ASSERT_TRUE(StartNode(lost));
  for (int i = 0; i < kNodes; ++i) {
    ASSERT_TRUE(AppliedReach(i, entries)) << i;
  }
  for (int i = 0; i < kNodes; ++i) nodes_[i]->Stop();
  for (int i = 0; i < kNodes; ++i) {
    EXPECT_EQ(applied_[i].unreadable, 0) << i;
    EXPECT_EQ(applied_[i].records, expected) << i;
  }
}

}  // namespace
}  // namespace brindled
