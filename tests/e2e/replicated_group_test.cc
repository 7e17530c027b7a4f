// Three real servers as one replicated group on loopback ports: what the
// leader and a follower answer, byte for byte; a lost leader's successor
// deciding from the same state; the lost node catching up; and every
// acknowledged write kept through leaders killed under load.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/group_processes.h"
#include "tests/support/raw_client.h"
#include "tests/support/resp_reply.h"
#include "tests/support/resp_request.h"

namespace brindled::testing {
namespace {

std::string Send(RawClient& client,
                 std::initializer_list<std::string_view> words) {
  EXPECT_TRUE(client.Send(EncodeRequest(words)));
  return ReadReply(client);
}

std::string Bulk(const std::string& text) {
  std::string bulk(1, '$');
  bulk += std::to_string(text.size());
  bulk += "\r\n";
  bulk += text;
  bulk += "\r\n";
  return bulk;
}

// GET key on node i until it answers want, bounded (15 s: the sanitizer
// builds on a loaded machine are slow).
bool Reaches(GroupProcesses& group, int i, const std::string& key,
             const std::string& want) {
  RawClient client;
  if (!client.Connect(group.ports()[i])) return false;
  for (int tries = 0; tries < 750; ++tries) {
    if (Send(client, {"GET", key}) == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

struct Exchange {
  std::vector<std::string> request;
  std::string reply;
};

TEST(ReplicatedGroupTest, DecidesOnceAndSurvivesTheLeader) {
  GroupProcesses group;
  ASSERT_TRUE(group.StartAll());
  int leader = group.WaitForLeader();
  ASSERT_GE(leader, 0);
  RawClient client;
  ASSERT_TRUE(client.Connect(group.ports()[leader]));
  const Exchange atLeader[] = {
      {{"SET", "k", "v"}, "+OK\r\n"},
      {{"LOCK", "l", "a", "PX", "60000", "FENCE"}, ":1\r\n"},
      {{"LOCK", "l", "b", "FENCE"}, "$-1\r\n"},
      {{"INCR", "n"}, ":1\r\n"},
      {{"EVAL", "return redis.call('INCR', KEYS[1])", "1", "n"}, ":2\r\n"},
      // The group runs a script by its text: every node, whatever scripts
      // it has seen, runs the same one.
      {{"SCRIPT", "LOAD", "return redis.call('INCR', KEYS[1])"},
       Bulk("61636018f4e6b5817b89791bbed242f93fa089e3")},
      {{"EVALSHA", "61636018f4e6b5817b89791bbed242f93fa089e3", "1", "n"},
       ":3\r\n"},
      {{"EVALSHA", "0000000000000000000000000000000000000000", "0"},
       "-NOSCRIPT No matching script. Please use EVAL.\r\n"},
      {{"SELECT", "3"}, "+OK\r\n"},
      {{"SET", "k", "in 3"}, "+OK\r\n"},
      {{"GET", "k"}, Bulk("in 3")},
      {{"SELECT", "0"}, "+OK\r\n"},
      {{"GET", "k"}, Bulk("v")},
      {{"WATCH", "k"},
       "-ERR WATCH is not available on a node of a replicated group\r\n"},
      // The group's own sweep is no client's to send.
      {{"group sweep", "1000"}, "-ERR command not support.\r\n"},
  };
  for (const Exchange& exchange : atLeader) {
    ASSERT_TRUE(client.Send(EncodeRequest(exchange.request)));
    EXPECT_EQ(ReadReply(client), exchange.reply) << exchange.request[0];
  }
  // A transaction, pipelined: queued here, decided as one.
  EXPECT_EQ(client.Exchange(
                EncodeRequest({"MULTI"}) + EncodeRequest({"SET", "t", "1"}) +
                    EncodeRequest({"INCR", "t"}) + EncodeRequest({"EXEC"}),
                "+OK\r\n+QUEUED\r\n+QUEUED\r\n*2\r\n+OK\r\n:2\r\n"),
            "+OK\r\n+QUEUED\r\n+QUEUED\r\n*2\r\n+OK\r\n:2\r\n");

  // A follower hands what the group decides to the leader and answers with
  // the leader's replies; it reads its own copy.
  const int follower = (leader + 1) % group.count();
  RawClient atFollower;
  ASSERT_TRUE(atFollower.Connect(group.ports()[follower]));
  const Exchange atFollowerExchanges[] = {
      {{"SET", "f", "1"}, "+OK\r\n"},
      {{"LOCK", "l", "c", "FENCE"}, "$-1\r\n"},
      {{"SELECT", "3"}, "+OK\r\n"},
      {{"INCR", "f"}, ":1\r\n"},
      {{"SELECT", "0"}, "+OK\r\n"},
      {{"WATCH", "k"},
       "-ERR WATCH is not available on a node of a replicated group\r\n"},
  };
  for (const Exchange& exchange : atFollowerExchanges) {
    ASSERT_TRUE(atFollower.Send(EncodeRequest(exchange.request)));
    EXPECT_EQ(ReadReply(atFollower), exchange.reply) << exchange.request[0];
  }
  EXPECT_EQ(atFollower.Exchange(
                EncodeRequest({"INCR", "f"}) + EncodeRequest({"PING"}) +
                    EncodeRequest({"MULTI"}) + EncodeRequest({"INCR", "f"}) +
                    EncodeRequest({"EXEC"}),
                ":2\r\n+PONG\r\n+OK\r\n+QUEUED\r\n*1\r\n:3\r\n"),
            ":2\r\n+PONG\r\n+OK\r\n+QUEUED\r\n*1\r\n:3\r\n");
  // A connection reads what it wrote, also before the follower's copy has
  // it: its reads go to the leader until the follower has caught up.
  for (int n = 1; n <= 20; ++n) {
    const std::string value = std::to_string(n);
    const std::string want = ":" + value + "\r\n" + Bulk(value);
    EXPECT_EQ(
        atFollower.Exchange(
            EncodeRequest({"INCR", "rw"}) + EncodeRequest({"GET", "rw"}), want),
        want);
  }
  EXPECT_EQ(Send(atFollower, {"LOCKINFO", "l"}).substr(0, 16),
            "*4\r\n$1\r\na\r\n:1\r\n:");
  for (int i = 0; i < group.count(); ++i) {
    EXPECT_TRUE(Reaches(group, i, "n", Bulk("3"))) << i;
    EXPECT_TRUE(Reaches(group, i, "t", Bulk("2"))) << i;
  }

  // The leader is lost; its successor decides from the same state.
  const int lost = leader;
  group.Kill(lost);
  leader = group.WaitForLeader();
  ASSERT_GE(leader, 0);
  ASSERT_NE(leader, lost);
  RawClient next;
  ASSERT_TRUE(next.Connect(group.ports()[leader]));
  const Exchange atSuccessor[] = {
      {{"LOCK", "l", "b", "FENCE"}, "$-1\r\n"},
      {{"INCR", "n"}, ":4\r\n"},
      {{"GET", "k"}, Bulk("v")},
      {{"UNLOCK", "l", "a"}, ":1\r\n"},
      {{"LOCK", "l", "b", "PX", "60000", "FENCE"}, ":2\r\n"},
  };
  for (const Exchange& exchange : atSuccessor) {
    ASSERT_TRUE(next.Send(EncodeRequest(exchange.request)));
    EXPECT_EQ(ReadReply(next), exchange.reply) << exchange.request[0];
  }

  // Started again in its directory, the lost node reads its log back and
  // catches up.
  ASSERT_TRUE(group.Start(lost));
  EXPECT_TRUE(Reaches(group, lost, "n", Bulk("4")));
  EXPECT_TRUE(Reaches(group, lost, "l", Bulk("b")));
  for (int i = 0; i < group.count(); ++i) EXPECT_TRUE(group.Stop(i)) << i;
}

// A waiting LOCK, at the leader or through a follower, is granted when the
// holder lets go, and one whose wait ends first is refused.
TEST(ReplicatedGroupTest, WaitingLocksAreGrantedOnRelease) {
  GroupProcesses group;
  ASSERT_TRUE(group.StartAll());
  const int leader = group.WaitForLeader();
  ASSERT_GE(leader, 0);
  const int follower = (leader + 1) % group.count();
  RawClient holder, atLeader, atFollower;
  ASSERT_TRUE(holder.Connect(group.ports()[leader]));
  ASSERT_TRUE(atLeader.Connect(group.ports()[leader]));
  ASSERT_TRUE(atFollower.Connect(group.ports()[follower]));
  EXPECT_EQ(Send(holder, {"LOCK", "l", "a", "PX", "60000", "FENCE"}), ":1\r\n");
  EXPECT_EQ(Send(holder, {"LOCK", "m", "a", "PX", "60000", "FENCE"}), ":2\r\n");
  EXPECT_EQ(Send(atLeader, {"LOCK", "l", "b", "WAIT", "200"}), "$-1\r\n");
  ASSERT_TRUE(atLeader.Send(EncodeRequest({"LOCK", "l", "b", "PX", "60000",
                                           "WAIT", "20000", "FENCE"}) +
                            EncodeRequest({"PING"})));
  ASSERT_TRUE(atFollower.Send(EncodeRequest(
      {"LOCK", "m", "c", "PX", "60000", "WAIT", "20000", "FENCE"})));
  // Nothing granted while the holder holds both.
  EXPECT_EQ(atLeader.ReadFor(Duration(300)), "");
  EXPECT_EQ(atFollower.ReadFor(Duration(1)), "");
  EXPECT_EQ(Send(holder, {"UNLOCK", "l", "a"}), ":1\r\n");
  EXPECT_EQ(atLeader.Read(std::string(":3\r\n+PONG\r\n").size()),
            ":3\r\n+PONG\r\n");
  EXPECT_EQ(Send(holder, {"UNLOCK", "m", "a"}), ":1\r\n");
  EXPECT_EQ(ReadReply(atFollower), ":4\r\n");
  for (int i = 0; i < group.count(); ++i) EXPECT_TRUE(group.Stop(i)) << i;
}

// With Followers=readonly a follower names the leader instead. A database
// set node-local takes plain writes where they are sent; its locks are
// still the group's.
TEST(ReplicatedGroupTest, FollowersNameTheLeaderWhenSetSo) {
  GroupProcesses group(3, 300, "Followers=readonly\r\nLocalDatabases=5\r\n");
  ASSERT_TRUE(group.StartAll());
  const int leader = group.WaitForLeader();
  ASSERT_GE(leader, 0);
  const int follower = (leader + 1) % group.count();
  RawClient atFollower;
  ASSERT_TRUE(atFollower.Connect(group.ports()[follower]));
  const std::string readOnly = "-READONLY " + group.address(leader) + "\r\n";
  EXPECT_EQ(Send(atFollower, {"SET", "k", "w"}), readOnly);
  EXPECT_EQ(Send(atFollower, {"LOCKINFO", "l"}), readOnly);
  EXPECT_EQ(atFollower.Exchange(
                EncodeRequest({"SET", "a", "1"}) + EncodeRequest({"PING"}),
                readOnly + "+PONG\r\n"),
            readOnly + "+PONG\r\n");
  const Exchange local[] = {
      {{"SELECT", "5"}, "+OK\r\n"},
      {{"SET", "mine", "here"}, "+OK\r\n"},
      {{"GET", "mine"}, Bulk("here")},
      {{"LOCK", "mine", "a"}, readOnly},
  };
  for (const Exchange& exchange : local) {
    ASSERT_TRUE(atFollower.Send(EncodeRequest(exchange.request)));
    EXPECT_EQ(ReadReply(atFollower), exchange.reply) << exchange.request[0];
  }
  RawClient atLeader;
  ASSERT_TRUE(atLeader.Connect(group.ports()[leader]));
  EXPECT_EQ(Send(atLeader, {"SELECT", "5"}), "+OK\r\n");
  EXPECT_EQ(Send(atLeader, {"GET", "mine"}), "$-1\r\n");
  for (int i = 0; i < group.count(); ++i) EXPECT_TRUE(group.Stop(i)) << i;
}

// Writers follow the leader through kills: a write acknowledged "+OK" is on
// every node at the end.
TEST(ReplicatedGroupTest, AcknowledgedWritesSurviveLeaderKills) {
  GroupProcesses group;
  ASSERT_TRUE(group.StartAll());
  ASSERT_GE(group.WaitForLeader(), 0);
  const std::vector<uint16_t> ports = group.ports();
  std::atomic<bool> stop{false};
  constexpr int kWriters = 4;
  std::vector<std::vector<std::string>> acked(kWriters);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      RawClient client;
      size_t target = static_cast<size_t>(w) % ports.size();
      int next = 0;
      while (!stop.load()) {
        if (!client.connected() &&
            !client.Connect(ports[target], Duration(500))) {
          target = (target + 1) % ports.size();
          continue;
        }
        std::string key(1, 'w');
        key += std::to_string(w);
        key += ':';
        key += std::to_string(next);
        std::string reply;
        if (client.Send(EncodeRequest({"SET", key, key}), Duration(2000))) {
          reply = ReadReply(client, Duration(3000));
        }
        if (reply == "+OK\r\n") {
          acked[w].push_back(key);
          ++next;
          continue;
        }
        // Not acknowledged: the same write again, maybe elsewhere.
        client.Close();
        const std::string readOnly = "-READONLY 127.0.0.1:";
        if (reply.rfind(readOnly, 0) == 0) {
          const uint16_t port =
              static_cast<uint16_t>(std::stoi(reply.substr(readOnly.size())));
          for (size_t i = 0; i < ports.size(); ++i) {
            if (ports[i] == port) target = i;
          }
        } else {
          target = (target + 1) % ports.size();
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      }
    });
  }
  constexpr int kRounds = 3;
  for (int round = 0; round < kRounds; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    const int leader = group.WaitForLeader();
    ASSERT_GE(leader, 0) << round;
    group.Kill(leader);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    ASSERT_GE(group.WaitForLeader(), 0) << round;
    ASSERT_TRUE(group.Start(leader)) << round;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stop = true;
  for (std::thread& writer : writers) writer.join();

  size_t total = 0;
  for (int i = 0; i < group.count(); ++i) {
    RawClient client;
    ASSERT_TRUE(client.Connect(group.ports()[i]));
    for (const auto& keys : acked) {
      if (keys.empty()) continue;
      // The last of a writer's keys first: once it is there, so is the rest
      // of what the group decided before it.
      ASSERT_TRUE(Reaches(group, i, keys.back(), Bulk(keys.back()))) << i;
      std::string pipelined;
      for (const std::string& key : keys) {
        pipelined += EncodeRequest({"GET", key});
      }
      ASSERT_TRUE(client.Send(pipelined));
      for (const std::string& key : keys) {
        ASSERT_EQ(ReadReply(client), Bulk(key)) << "node " << i;
      }
      if (i == 0) total += keys.size();
    }
  }
  EXPECT_GT(total, 0u);
  for (int i = 0; i < group.count(); ++i) EXPECT_TRUE(group.Stop(i)) << i;
}

// The voters change from the leader's console, one at a time: a fourth
// node joins and catches up, a follower leaves, and the group then goes on
// through the loss of another of the first three.
TEST(ReplicatedGroupTest, VotersChangeFromTheConsole) {
  GroupProcesses group(3, 300, "", 1);
  ASSERT_TRUE(group.StartAll());
  int leader = group.WaitForLeader();
  ASSERT_GE(leader, 0);
  RawClient client;
  ASSERT_TRUE(client.Connect(group.ports()[leader]));
  EXPECT_EQ(Send(client, {"SET", "before", "1"}), "+OK\r\n");
  ASSERT_TRUE(group.Start(3));
  size_t from = group.node(leader).StdoutSize();
  ASSERT_TRUE(group.node(leader).Console(
      "group add 4 " + group.groupAddress(3) + " " + group.address(3)));
  ASSERT_TRUE(
      group.node(leader).WaitForStdout("Group: node 4 is a voter.\r\n", from));
  EXPECT_TRUE(Reaches(group, 3, "before", Bulk("1")));

  const int removed = (leader + 1) % 3;
  const int other = (leader + 2) % 3;
  from = group.node(leader).StdoutSize();
  ASSERT_TRUE(group.node(leader).Console("group remove " +
                                         std::to_string(removed + 1)));
  ASSERT_TRUE(group.node(leader).WaitForStdout(
      "Group: node " + std::to_string(removed + 1) + " removed.\r\n", from));
  group.Kill(removed);
  group.Kill(other);
  // Two of the three voters left: the leader and the new node.
  EXPECT_EQ(Send(client, {"SET", "after", "2"}), "+OK\r\n");
  EXPECT_TRUE(Reaches(group, 3, "after", Bulk("2")));
  from = group.node(leader).StdoutSize();
  ASSERT_TRUE(group.node(leader).Console("backup"));
  EXPECT_TRUE(group.node(leader).WaitForStdout(
      "Error: this server is a node of a group: its snapshots are the "
      "group's (backlog/group/).\r\n",
      from));
  from = group.node(leader).StdoutSize();
  ASSERT_TRUE(group.node(leader).Console("group add 9 nowhere"));
  EXPECT_TRUE(group.node(leader).WaitForStdout(
      "Error: group add ID GROUP-ADDRESS CLIENT-ADDRESS, group remove ID, or "
      "group.\r\n",
      from));
}

// Two of three lost for good: the one left is started once with Recover=1
// and itself alone as the voters, and leads with everything it had.
TEST(ReplicatedGroupTest, TheLastNodeRecoversTheGroup) {
  GroupProcesses group;
  ASSERT_TRUE(group.StartAll());
  const int leader = group.WaitForLeader();
  ASSERT_GE(leader, 0);
  {
    RawClient client;
    ASSERT_TRUE(client.Connect(group.ports()[leader]));
    EXPECT_EQ(Send(client, {"SET", "kept", "1"}), "+OK\r\n");
  }
  const int left = (leader + 1) % 3;
  ASSERT_TRUE(Reaches(group, left, "kept", Bulk("1")));
  group.Kill(leader);
  group.Kill((leader + 2) % 3);
  ASSERT_TRUE(group.Stop(left));

  const std::string alone =
      "Id=" + std::to_string(left + 1) + "\r\n" + group.NodeLine(left);
  group.SetGroupSection(left, alone + "Recover=1\r\n");
  ASSERT_TRUE(group.Start(left));
  EXPECT_TRUE(group.node(left).WaitForStdout("Group: the voters of [group]"));
  ASSERT_EQ(group.WaitForLeader(), left);
  {
    RawClient client;
    ASSERT_TRUE(client.Connect(group.ports()[left]));
    EXPECT_EQ(Send(client, {"GET", "kept"}), Bulk("1"));
    EXPECT_EQ(Send(client, {"SET", "new", "2"}), "+OK\r\n");
  }
  ASSERT_TRUE(group.Stop(left));
  // Once only.
  group.node(left).process().Reset();
  ASSERT_TRUE(group.node(left).Spawn());
  EXPECT_EQ(group.node(left).WaitExitCode(), 1);
  EXPECT_NE(group.node(left).Stdout().find("was recovered already"),
            std::string::npos);
  group.SetGroupSection(left, alone);
  ASSERT_TRUE(group.Start(left));
  ASSERT_EQ(group.WaitForLeader(), left);
  RawClient client;
  ASSERT_TRUE(client.Connect(group.ports()[left]));
  EXPECT_EQ(Send(client, {"GET", "new"}), Bulk("2"));
}

}  // namespace
}  // namespace brindled::testing
