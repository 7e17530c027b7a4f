// A group of three real servers, each in a network namespace of its own,
// under clients that take and give back locks and a writer, while the
// leader is killed, stopped, cut off by its link and by a firewall rule in
// turn. Afterwards the group heals, and the history of lock requests is
// checked (no two holders at once, tokens grow) with every acknowledged
// write on every node.
//
// Clients connect from the root namespace over the bridge, so no client is
// on loopback: the nodes run with ProtectedMode=0.
//
// BRINDLED_FAULT_ROUNDS=N sets the number of rounds (default 10, 3 under
// the sanitizers); BRINDLED_FAULTS=kill,stop,link,firewall picks the faults
// taken in turn; BRINDLED_FAULT_SEED=N repeats the clients' choices of a
// run that failed. A failed run keeps its history in a file it names;
// BRINDLED_FAULT_HOLD_S=N keeps a failed group as it is for N seconds.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/faults/lock_history.h"
#include "tests/faults/namespace_network.h"
#include "tests/support/group_processes.h"
#include "tests/support/raw_client.h"
#include "tests/support/resp_reply.h"
#include "tests/support/resp_request.h"
#include "tests/support/temp_dir.h"

namespace brindled::testing {
namespace {

using Clock = std::chrono::steady_clock;

#ifdef BRINDLED_FAULTS_SANITIZED
constexpr int kDefaultRounds = 3;
constexpr Duration kReplyTimeout{3000};
#else
constexpr int kDefaultRounds = 10;
constexpr Duration kReplyTimeout{1500};
#endif
constexpr int kLockClients = 8;
constexpr int kLockTtlMs = 300;
constexpr uint16_t kClientPort = 6379;
constexpr uint16_t kGroupPort = 7379;
// How long a stop, a link down or a firewall rule lasts.
constexpr Duration kFaultTime{2000};
const char* const kKeys[] = {"lock:a", "lock:b", "lock:c"};

int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             Clock::now().time_since_epoch())
      .count();
}

uint64_t EnvNumber(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return std::strtoull(text, nullptr, 10);
}

void Sleep(int ms) { std::this_thread::sleep_for(Duration(ms)); }

// One client's connection that follows the leader. Threading: one thread.
class GroupClient {
 public:
  GroupClient(const GroupProcesses& group, int node)
      : group_(group), node_(node) {}

  int node() const { return node_; }

  // Sends words to the current node and waits for the reply; "" when none
  // came in time or the connection was lost (the connection is then
  // dropped, and the next request goes to the next node).
  std::string Request(const std::vector<std::string>& words, int64_t* sentUs,
                      int64_t* repliedUs) {
    *sentUs = NowUs();
    std::string reply;
    if (Connected() && client_.Send(EncodeRequest(words), kReplyTimeout)) {
      reply = ReadReply(client_, kReplyTimeout);
    }
    *repliedUs = NowUs();
    // A reply cut short is no reply.
    if (reply.size() < 3 || reply.compare(reply.size() - 2, 2, "\r\n") != 0) {
      reply.clear();
    }
    if (reply.empty()) Next();
    return reply;
  }

  // Follows "-READONLY host:port"; true when reply was one.
  bool Follow(const std::string& reply) {
    const std::string readOnly = "-READONLY ";
    if (reply.rfind(readOnly, 0) != 0) return false;
    const std::string address =
        reply.substr(readOnly.size(), reply.size() - readOnly.size() - 2);
    client_.Close();
    for (int i = 0; i < group_.count(); ++i) {
      if (group_.address(i) == address) node_ = i;
    }
    return true;
  }

  void Next() {
    client_.Close();
    node_ = (node_ + 1) % group_.count();
  }

 private:
  bool Connected() {
    if (client_.connected() && !client_.peer_closed()) return true;
    return client_.Connect(group_.ports()[node_], Duration(500),
                           group_.host(node_));
  }

  const GroupProcesses& group_;
  int node_;
  RawClient client_;
};

bool IsTryAgain(const std::string& reply) {
  return reply.rfind("-TRYAGAIN ", 0) == 0;
}

// LOCK until granted (or told to stop), hold briefly, UNLOCK. Each cycle
// has an owner of its own, so an unanswered request of one cycle that
// lands late touches no later hold.
void LockLoop(const GroupProcesses& group, int id, uint64_t seed,
              const std::atomic<bool>& stop, std::vector<LockEvent>* history) {
  std::mt19937_64 random(seed);
  GroupClient client(group, id % group.count());
  for (int cycle = 0; !stop.load(); ++cycle) {
    const std::string key = kKeys[random() % std::size(kKeys)];
    std::string owner(1, 'c');
    owner += std::to_string(id);
    owner += '.';
    owner += std::to_string(cycle);
    auto send = [&](LockKind kind) {
      LockEvent e;
      e.client = id;
      e.owner = owner;
      e.key = key;
      e.kind = kind;
      e.ttlMs = kind == LockKind::kLock ? kLockTtlMs : 0;
      e.node = client.node();
      const std::vector<std::string> words =
          kind == LockKind::kLock
              ? std::vector<std::string>{"LOCK",
                                         key,
                                         owner,
                                         "PX",
                                         std::to_string(kLockTtlMs),
                                         "FENCE"}
              : std::vector<std::string>{"UNLOCK", key, owner};
      e.reply = client.Request(words, &e.sentUs, &e.repliedUs);
      history->push_back(e);
      return history->back();
    };
    bool granted = false;
    while (!granted && !stop.load()) {
      const LockEvent e = send(LockKind::kLock);
      int64_t token = 0;
      switch (Classify(e, &token)) {
        case LockOutcome::kGranted:
          granted = true;
          break;
        case LockOutcome::kRefused:
          Sleep(2 + static_cast<int>(random() % 10));
          break;
        case LockOutcome::kNoEffect:
          if (!client.Follow(e.reply)) Sleep(50);
          break;
        default:
          // Unknown: the same LOCK, same owner, maybe elsewhere.
          if (!e.reply.empty()) client.Next();
          Sleep(20);
          break;
      }
    }
    if (!granted) break;
    Sleep(1 + static_cast<int>(random() % 20));
    for (;;) {
      const LockEvent e = send(LockKind::kUnlock);
      int64_t token = 0;
      const LockOutcome outcome = Classify(e, &token);
      if (outcome != LockOutcome::kNoEffect) break;
      // Redirected or no leader: the release changed nothing yet.
      if (!client.Follow(e.reply)) Sleep(50);
      if (stop.load()) break;
    }
  }
}

// SET of distinct keys, each retried until acknowledged.
void WriteLoop(const GroupProcesses& group, const std::atomic<bool>& stop,
               std::vector<std::string>* acked) {
  GroupClient client(group, 0);
  for (int next = 0; !stop.load();) {
    const std::string key = "w:" + std::to_string(next);
    int64_t sent = 0, replied = 0;
    const std::string reply =
        client.Request({"SET", key, key}, &sent, &replied);
    if (reply == "+OK\r\n") {
      acked->push_back(key);
      ++next;
    } else if (!client.Follow(reply)) {
      if (!reply.empty() && !IsTryAgain(reply)) client.Next();
      Sleep(IsTryAgain(reply) ? 50 : 20);
    }
  }
}

enum class Fault { kKill, kStop, kLinkDown, kFirewall };

const char* FaultName(Fault fault) {
  switch (fault) {
    case Fault::kKill:
      return "SIGKILL";
    case Fault::kStop:
      return "SIGSTOP";
    case Fault::kLinkDown:
      return "link down";
    case Fault::kFirewall:
      return "group port dropped";
  }
  return "?";
}

// The faults in turn: all four, or those BRINDLED_FAULTS names
// ("kill,stop,link,firewall"), to look at one kind alone.
std::vector<Fault> FaultOrder() {
  const char* names = std::getenv("BRINDLED_FAULTS");
  const std::string text = names != nullptr ? names : "kill,stop,link,firewall";
  const std::pair<const char*, Fault> kinds[] = {
      {"kill", Fault::kKill},
      {"stop", Fault::kStop},
      {"link", Fault::kLinkDown},
      {"firewall", Fault::kFirewall}};
  std::vector<Fault> order;
  size_t from = 0;
  while (from <= text.size()) {
    size_t to = text.find(',', from);
    if (to == std::string::npos) to = text.size();
    const std::string name = text.substr(from, to - from);
    for (const auto& [kind, fault] : kinds) {
      if (name == kind) order.push_back(fault);
    }
    from = to + 1;
  }
  return order;
}

// What is left broken; Heal() undoes it, also when a round failed half way.
struct Damage {
  std::vector<int> stopped, down, blocked, killed;
};

class GroupFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(network_.Create()) << network_.error();
    GroupOptions options;
    for (int i = 0; i < network_.count(); ++i) {
      options.hosts.push_back(network_.host(i));
      options.launchers.push_back(network_.Launcher(i));
    }
    options.port = kClientPort;
    options.groupPort = kGroupPort;
    options.settings = {{"ProtectedMode", "0"}};
    group_ = std::make_unique<GroupProcesses>(options);
  }

  void TearDown() override {
    const uint64_t hold = EnvNumber("BRINDLED_FAULT_HOLD_S", 0);
    if (HasFailure() && hold > 0) {
      std::cout << "holding the failed group for " << hold << " s" << std::endl;
      std::this_thread::sleep_for(std::chrono::seconds(hold));
    }
    Heal();
    // The nodes end before their namespaces go.
    group_.reset();
  }

  // Every fault undone; false when a step failed.
  bool Heal() {
    bool ok = true;
    for (int i : damage_.stopped) {
      ok = group_->node(i).process().Signal(SIGCONT) && ok;
    }
    for (int i : damage_.down) ok = network_.SetLink(i, true) && ok;
    for (int i : damage_.blocked) ok = network_.Unblock(i) && ok;
    for (int i : damage_.killed) ok = group_->Start(i) && ok;
    damage_ = {};
    return ok;
  }

  void Inflict(Fault fault, int leader) {
    switch (fault) {
      case Fault::kKill:
        group_->Kill(leader);
        damage_.killed.push_back(leader);
        Sleep(1000);
        break;
      case Fault::kStop:
        ASSERT_TRUE(group_->node(leader).process().Signal(SIGSTOP));
        damage_.stopped.push_back(leader);
        std::this_thread::sleep_for(kFaultTime);
        break;
      case Fault::kLinkDown:
        ASSERT_TRUE(network_.SetLink(leader, false)) << network_.error();
        damage_.down.push_back(leader);
        std::this_thread::sleep_for(kFaultTime);
        break;
      case Fault::kFirewall:
        ASSERT_TRUE(network_.Block(leader, kGroupPort)) << network_.error();
        damage_.blocked.push_back(leader);
        std::this_thread::sleep_for(kFaultTime);
        break;
    }
  }

  // How node i ended ("" while it runs): a crash shows as its signal.
  std::string Ended(int i) {
    const std::optional<int> status =
        group_->node(i).process().WaitExit(Duration(0));
    if (!status) return "";
    if (WIFSIGNALED(*status)) {
      return "killed by signal " + std::to_string(WTERMSIG(*status));
    }
    return "exited with status " + std::to_string(WEXITSTATUS(*status));
  }

  // Every node that ended by itself, for a failure message.
  std::string Crashes() {
    std::string out;
    for (int i = 0; i < group_->count(); ++i) {
      const std::string ended = Ended(i);
      if (!ended.empty()) out += "\n  node " + std::to_string(i) + " " + ended;
    }
    return out;
  }

  // A node that ended by itself is a fault of the server: recorded, then
  // started again in its directory so that the rounds and the checks go on.
  // False when one would not start.
  bool RestartCrashed(const std::string& when) {
    for (int i = 0; i < group_->count(); ++i) {
      const std::string ended = Ended(i);
      if (ended.empty()) continue;
      ADD_FAILURE() << "node " << i << " " << ended << " " << when
                    << "; its last output:\n"
                    << Printable(group_->node(i).Stderr(), 4000);
      if (!group_->Start(i)) return false;
    }
    return true;
  }

  // The leader once every node runs; a node that ended meanwhile is
  // recorded and started again.
  int LeaderAfter(const std::string& when) {
    const auto end = Clock::now() + kWait;
    while (Clock::now() < end) {
      const int leader = group_->WaitForLeader(Duration(1000));
      if (leader >= 0) return leader;
      if (!Crashes().empty() && !RestartCrashed(when)) return -1;
    }
    return -1;
  }

  // Each node's view, for a failure message.
  std::string GroupState() {
    std::string out = Crashes();
    for (int i = 0; i < group_->count(); ++i) {
      out += "\n  node " + std::to_string(i) + ":";
      for (const char* field :
           {"group_role", "group_leader", "group_term", "group_last_applied"}) {
        out += std::string(" ") + field + "=" + group_->InfoField(i, field);
      }
    }
    return out;
  }

  NamespaceNetwork network_;
  std::unique_ptr<GroupProcesses> group_;
  Damage damage_;
};

// GETs every key on node i, pipelined in slices; key -> reply.
std::map<std::string, std::string> ReadAll(
    const GroupProcesses& group, int i, const std::vector<std::string>& keys) {
  std::map<std::string, std::string> out;
  RawClient client;
  if (!client.Connect(group.ports()[i], kWait, group.host(i))) return out;
  constexpr size_t kSlice = 500;
  for (size_t from = 0; from < keys.size(); from += kSlice) {
    const size_t to = std::min(keys.size(), from + kSlice);
    std::string pipelined;
    for (size_t k = from; k < to; ++k)
      pipelined += EncodeRequest({"GET", keys[k]});
    if (!client.Send(pipelined)) return out;
    for (size_t k = from; k < to; ++k) out[keys[k]] = ReadReply(client);
  }
  return out;
}

TEST_F(GroupFaultsTest, LocksAndWritesHoldThroughLeaderFaults) {
  const int rounds =
      static_cast<int>(EnvNumber("BRINDLED_FAULT_ROUNDS", kDefaultRounds));
  const uint64_t seed =
      EnvNumber("BRINDLED_FAULT_SEED",
                static_cast<uint64_t>(Clock::now().time_since_epoch().count()));
  std::cout << "rounds " << rounds << ", seed " << seed << ", subnet "
            << network_.bridge_host() << "/24\n";
  ASSERT_TRUE(group_->StartAll());
  ASSERT_GE(group_->WaitForLeader(), 0);

  std::atomic<bool> stop{false};
  std::vector<std::vector<LockEvent>> histories(kLockClients);
  std::vector<std::string> acked;
  std::vector<std::thread> threads;
  for (int c = 0; c < kLockClients; ++c) {
    threads.emplace_back(LockLoop, std::cref(*group_), c, seed + c,
                         std::cref(stop), &histories[c]);
  }
  threads.emplace_back(WriteLoop, std::cref(*group_), std::cref(stop), &acked);
  struct Joiner {
    std::atomic<bool>& stop;
    std::vector<std::thread>& threads;
    ~Joiner() {
      stop = true;
      for (std::thread& t : threads) t.join();
    }
  } joiner{stop, threads};

  const std::vector<Fault> order = FaultOrder();
  ASSERT_FALSE(order.empty()) << "BRINDLED_FAULTS names no fault";
  // Too few rounds for every kind: the seed picks where the turn begins.
  const size_t first =
      static_cast<size_t>(rounds) < order.size() ? seed % order.size() : 0;
  for (int round = 0; round < rounds; ++round) {
    const Fault fault =
        order[(first + static_cast<size_t>(round)) % order.size()];
    const int leader = LeaderAfter("before round " + std::to_string(round));
    ASSERT_GE(leader, 0) << "no leader before round " << round << GroupState();
    Sleep(500);
    std::cout << "round " << round << ": " << FaultName(fault) << " of node "
              << leader << "\n";
    Inflict(fault, leader);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(Heal()) << "round " << round << ": " << network_.error();
    ASSERT_TRUE(RestartCrashed("in round " + std::to_string(round) + " (" +
                               FaultName(fault) + " of node " +
                               std::to_string(leader) + ")"));
    Sleep(300);
  }
  ASSERT_GE(LeaderAfter("after the faults"), 0)
      << "no leader after the faults" << GroupState();
  // Traffic on the healed group, then the clients stop.
  Sleep(500);
  stop = true;
  for (std::thread& t : threads) t.join();
  threads.clear();

  std::vector<LockEvent> history;
  for (const auto& h : histories)
    history.insert(history.end(), h.begin(), h.end());
  std::map<std::string, std::string> ackedValues;
  for (const std::string& key : acked) ackedValues[key] = key;
  std::vector<std::map<std::string, std::string>> byNode;
  for (int i = 0; i < group_->count(); ++i) {
    // The last acknowledged write first: once a node has it, it has
    // applied everything the group decided before it. A node still
    // applying is waited for while its count of applied entries grows.
    if (!acked.empty()) {
      const std::string want = EncodeBulk(acked.back());
      std::string applied = group_->InfoField(i, "group_last_applied");
      auto stalledSince = Clock::now();
      while (ReadAll(*group_, i, {acked.back()})[acked.back()] != want) {
        const std::string now = group_->InfoField(i, "group_last_applied");
        if (now != applied) {
          applied = now;
          stalledSince = Clock::now();
        } else if (Clock::now() - stalledSince > kWait) {
          ADD_FAILURE() << "node " << i
                        << " does not catch up: " << acked.back()
                        << " missing, applied " << applied << " for "
                        << kWait.count() << " ms" << GroupState();
          break;
        }
        Sleep(20);
      }
    }
    byNode.push_back(ReadAll(*group_, i, acked));
  }

  std::vector<std::string> faults = CheckLockHistory(history);
  const std::vector<std::string> lost = CheckAckedWrites(ackedValues, byNode);
  faults.insert(faults.end(), lost.begin(), lost.end());
  size_t grants = 0;
  for (const LockEvent& e : history) {
    int64_t token = 0;
    if (Classify(e, &token) == LockOutcome::kGranted) ++grants;
  }
  std::cout << history.size() << " lock requests, " << grants << " grants, "
            << acked.size() << " acknowledged writes\n";
  EXPECT_GT(grants, 0u);
  EXPECT_GT(acked.size(), 0u);
  EXPECT_EQ(Crashes(), "");
  for (int i = 0; i < group_->count(); ++i) {
    EXPECT_FALSE(group_->node(i).SanitizerReported()) << "node " << i;
  }
  if (!faults.empty() || HasFailure()) {
    const std::string path =
        (std::filesystem::temp_directory_path() /
         ("brindled-faults-" + std::to_string(getpid()) + ".history"))
            .string();
    WriteFile(path, FormatHistory(history));
    std::string shown;
    for (size_t i = 0; i < faults.size() && i < 20; ++i)
      shown += faults[i] + "\n";
    ADD_FAILURE() << faults.size() << " faults in the history (seed " << seed
                  << ", history in " << path << "):\n"
                  << shown;
  }
  for (int i = 0; i < group_->count(); ++i) {
    EXPECT_TRUE(group_->Stop(i)) << "node " << i << " did not stop in order";
  }
}

}  // namespace
}  // namespace brindled::testing
