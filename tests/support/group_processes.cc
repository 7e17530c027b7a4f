/*
 * Lays out a replicated group as server processes indexed from 0 and steers them by signals,
 * restarts and INFO queries. The constructor settles hosts and ports before it writes any config,
 * since each node's section names other nodes, and it starts nothing. Start, StartAll, Kill and
 * Stop note in running_ which nodes are up, and WaitForLeader asks only those.
 */
#include "tests/support/group_processes.h"

#include <signal.h>

#include <chrono>
#include <thread>

#include "tests/support/free_port.h"
#include "tests/support/resp_reply.h"
#include "tests/support/resp_request.h"

namespace brindled::testing {

// The lambda is called on the spot because a delegating constructor needs the filled options as
// one expression. hosts stays empty, so these nodes get picked ports.
GroupProcesses::GroupProcesses(int count, int electionTimeoutMs,
                               const std::string& groupLines, int spares)
    : GroupProcesses([&] {
        GroupOptions options;
        options.count = count;
        options.electionTimeoutMs = electionTimeoutMs;
        options.groupLines = groupLines;
        options.spares = spares;
        return options;
      }()) {}

GroupProcesses::GroupProcesses(const GroupOptions& options)
    : voters_(options.count), electionTimeoutMs_(options.electionTimeoutMs) {
  // Voters take the first indexes and spares follow: with count 3 and spares 1, node 3 is the
  // spare and gets Id=4.
  const int all = options.count + options.spares;
  for (int i = 0; i < all; ++i) {
    if (options.hosts.empty()) {
      hosts_.push_back("127.0.0.1");
      ports_.push_back(PickFreePort());
      groupPorts_.push_back(PickFreePort());
    } else {
      // hosts needs an entry for the spares too, count + spares in all, as the index is not
      // checked.
      hosts_.push_back(options.hosts[i]);
      ports_.push_back(options.port);
      groupPorts_.push_back(options.groupPort);
    }
  }
  std::string voters;
  for (int i = 0; i < options.count; ++i) voters += NodeLine(i);
  std::string everyNode = voters;
  for (int i = options.count; i < all; ++i) everyNode += NodeLine(i);
  for (int i = 0; i < all; ++i) {
    ServerOptions server;
    server.port = ports_[i];
    server.Set("IntervalDelExpire", "0");
    for (const auto& [key, value] : options.settings) server.Set(key, value);
    if (static_cast<size_t>(i) < options.launchers.size()) {
      server.launcher = options.launchers[i];
    }
    nodes_.push_back(std::make_unique<ServerProcess>(server));
    running_.push_back(false);
    SetGroupSection(i, "Id=" + std::to_string(i + 1) + "\r\n" +
                           (i < options.count ? voters
                                              : everyNode + "Join=1\r\n") +
                           options.groupLines);
  }
}

std::string GroupProcesses::NodeLine(int i) const {
  return "Node" + std::to_string(i + 1) + "=" + groupAddress(i) + " " +
         address(i) + "\r\n";
}

std::string GroupProcesses::groupAddress(int i) const {
  return hosts_[i] + ":" + std::to_string(groupPorts_[i]);
}

// section has to end in a line break, because SegmentSize is appended straight to it; the same
// goes for groupLines. Heartbeat is a sixth of the election timeout in whole numbers: 300 gives
// 50.
void GroupProcesses::SetGroupSection(int i, const std::string& section) {
  nodes_[i]->options().extra_ini =
      // The library's own segment size: every node keeps three open ones.
      "[group]\r\n" + section + "SegmentSize=8\r\nElectionTimeout=" +
      std::to_string(electionTimeoutMs_) + "\r\nHeartbeat=" +
      std::to_string(electionTimeoutMs_ / 6) + "\r\n";
}

bool GroupProcesses::Start(int i) {
  // The last run's process is reaped and its output dropped.
  nodes_[i]->process().Reset();
  running_[i] = nodes_[i]->Start();
  return running_[i];
}

bool GroupProcesses::StartAll() {
  // Every node at once: the first alone cannot elect itself. Spares wait to
  // be started one by one.
  for (int i = 0; i < voters_; ++i) {
    if (!nodes_[i]->Spawn()) return false;
  }
  for (int i = 0; i < voters_; ++i) {
    running_[i] = nodes_[i]->WaitForStdout(nodes_[i]->StartedLine());
    if (!running_[i]) return false;
  }
  return true;
}

void GroupProcesses::Kill(int i) {
  (void)nodes_[i]->process().Signal(SIGKILL);
  (void)nodes_[i]->WaitExitCode();
  running_[i] = false;
}

bool GroupProcesses::Stop(int i) {
  // Cleared before the outcome is known, so the node counts as down even when Stop returns false.
  running_[i] = false;
  return nodes_[i]->Stop();
}

std::string GroupProcesses::address(int i) const {
  return hosts_[i] + ":" + std::to_string(ports_[i]);
}

std::string GroupProcesses::InfoField(int i, const std::string& field) {
  RawClient client;
  if (!client.Connect(ports_[i], Duration(1000), hosts_[i])) return "";
  if (!client.Send(EncodeRequest({"INFO", "group"}))) return "";
  const std::string info = ReadReply(client, Duration(2000));
  // The leading line break ties the match to the start of a line, so asking for "role" does not
  // find "group_role". For "group_role" the key is 13 characters long and the value begins right
  // after it.
  const std::string key = "\r\n" + field + ":";
  const size_t at = info.find(key);
  if (at == std::string::npos) return "";
  const size_t from = at + key.size();
  return info.substr(from, info.find("\r\n", from) - from);
}

// A running node that cannot be read yields "", which differs from the address and counts as
// disagreement; the candidate must name itself as well. The deadline is checked only between
// rounds, so slow INFO queries can overrun timeout.
int GroupProcesses::WaitForLeader(Duration timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    for (int i = 0; i < count(); ++i) {
      if (!running_[i] || InfoField(i, "group_role") != "leader") continue;
      bool agreed = true;
      for (int j = 0; j < count() && agreed; ++j) {
        if (running_[j] && InfoField(j, "group_leader") != address(i)) {
          agreed = false;
        }
      }
      if (agreed) return i;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

}  // namespace brindled::testing
