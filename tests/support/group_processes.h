// Real brindled processes configured as one replicated group, each in a
// directory of its own, on loopback ports picked for the test (or on hosts
// of a network the test made): a node can be killed, stopped and started
// again in its directory.
#ifndef BRINDLED_TESTS_SUPPORT_GROUP_PROCESSES_H_
#define BRINDLED_TESTS_SUPPORT_GROUP_PROCESSES_H_

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/raw_client.h"
#include "tests/support/server_process.h"
#include "tests/support/subprocess.h"

namespace brindled::testing {

// How the group's nodes are placed and configured.
struct GroupOptions {
  int count = 3;
  int electionTimeoutMs = 300;
  // Each node's host, for both its addresses; empty: all on 127.0.0.1 with
  // ports picked for the test.
  std::vector<std::string> hosts;
  // With hosts: every node's client and group ports (each host its own).
  uint16_t port = 6379;
  uint16_t groupPort = 7379;
  // Per node, words that start its executable (ServerOptions::launcher).
  std::vector<std::vector<std::string>> launchers;
  // Further keys of each node's [setting] section.
  std::vector<std::pair<std::string, std::string>> settings;
  // More lines of every node's [group] section.
  std::string groupLines;
  // Nodes after count that the group does not begin with: they start with
  // Join=1 (and every NodeN line), for the leader to add.
  int spares = 0;
};

// Threading: caller serializes; ports(), host() and address() may be read
// from any thread. Ownership: owns the processes and their directories.
class GroupProcesses {
 public:
  explicit GroupProcesses(int count = 3, int electionTimeoutMs = 300,
                          const std::string& groupLines = "", int spares = 0);
  explicit GroupProcesses(const GroupOptions& options);

  // Starts node i (again, in its directory) and waits for its start line.
  bool Start(int i);
  bool StartAll();
  // SIGKILL; the directory stays.
  void Kill(int i);
  // An orderly stop (SIGTERM); true when it exited with status 0.
  bool Stop(int i);

  int count() const { return static_cast<int>(ports_.size()); }
  // The client ports, by node.
  const std::vector<uint16_t>& ports() const { return ports_; }
  ServerProcess& node(int i) { return *nodes_[i]; }
  bool running(int i) const { return running_[i]; }
  const std::string& host(int i) const { return hosts_[i]; }
  uint16_t groupPort(int i) const { return groupPorts_[i]; }
  // "host:port", as a follower names the leader.
  std::string address(int i) const;

  // Node i's NodeN line, and its group address.
  std::string NodeLine(int i) const;
  std::string groupAddress(int i) const;
  // Replaces node i's [group] section for its next start.
  void SetGroupSection(int i, const std::string& section);

  // The running node that says it leads and that every other running node
  // names as leader; -1 when none does within timeout.
  int WaitForLeader(Duration timeout = kWait);
  // The value of field in node i's INFO group; "" when it cannot be read.
  std::string InfoField(int i, const std::string& field);

 private:
  std::vector<std::string> hosts_;
  std::vector<uint16_t> ports_;
  std::vector<uint16_t> groupPorts_;
  std::vector<std::unique_ptr<ServerProcess>> nodes_;
  std::vector<bool> running_;
  // The nodes the group begins with; the rest are spares.
  int voters_ = 0;
  int electionTimeoutMs_ = 300;
};

}  // namespace brindled::testing

#endif  // BRINDLED_TESTS_SUPPORT_GROUP_PROCESSES_H_
