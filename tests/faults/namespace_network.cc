/*
 * Builds a small bridged network by running the ip tool, and cuts parts of it on demand for fault
 * tests. The constructor only works out names and addresses; Create clears leftovers, checks that
 * the subnet is free and then builds, and must succeed before the fault calls have anything to act
 * on. Run records why a step failed in error_, while removals go through RunQuietly and leave it
 * alone. The pid in each name lets RemoveAbandoned tell a dead run's leftovers from a live run's
 * network.
 */
#include "tests/faults/namespace_network.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace brindled::testing {
namespace {

constexpr char kFaultTable[] = "brindled_fault";
// The constructor spells out the same letters for prefix_; the two must agree, or RemoveAbandoned
// would not recognize what earlier runs made.
constexpr char kPrefix[] = "brf";

// The test pid in a name this class made ("brf<pid>n1", "brf<pid>b", ...);
// 0 for any other name.
unsigned OwnerPid(const std::string& name) {
  const size_t length = sizeof(kPrefix) - 1;
  if (name.compare(0, length, kPrefix) != 0) return 0;
  size_t end = length;
  while (end < name.size() && name[end] >= '0' && name[end] <= '9') ++end;
  // Digits must be there and something must follow them: "brf1234n1" gives 1234, "brf1234" gives
  // 0.
  if (end == length || end + 1 > name.size()) return 0;
  const char kind = name[end];
  if (kind != 'n' && kind != 'h' && kind != 'v' && kind != 'b') return 0;
  return static_cast<unsigned>(
      std::strtoul(name.substr(length, end - length).c_str(), nullptr, 10));
}

bool Alive(unsigned pid) {
  // Signal 0 delivers nothing and only tests for existence. An error other than ESRCH, such as
  // EPERM for another user's process, counts as alive, so that run's network stays.
  return kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

// The first word of each line, and for `ip -o link` the second, without
// its "@peer" and ":" (names as ip prints them).
std::vector<std::string> Names(const std::string& text, int word) {
  std::vector<std::string> names;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string name;
    for (int i = 0; i <= word; ++i) words >> name;
    // For a link line such as "7: brf1234h1@if2: ...", word 1 is cut to "brf1234h1". With neither
    // mark found, the whole word is kept.
    name = name.substr(0, name.find_first_of("@:"));
    if (!name.empty()) names.push_back(name);
  }
  return names;
}

}  // namespace

NamespaceNetwork::NamespaceNetwork(int nodes) {
  const unsigned pid = static_cast<unsigned>(getpid());
  prefix_ = "brf" + std::to_string(pid);
  // The pid's low 16 bits fill the middle two octets: 4660 is 0x1234 and gives "10.18.52.". Pids
  // 65536 apart share a subnet, which the route check in Create is there to notice.
  subnet_ = "10." + std::to_string((pid >> 8) & 0xff) + "." +
            std::to_string(pid & 0xff) + ".";
  bridge_ = prefix_ + "b";
  for (int i = 0; i < nodes; ++i) {
    // Names count from 1, indexes from 0. Node 0 has the names ending in 1 but the address ending
    // in 2, since the bridge takes 1.
    const std::string n = std::to_string(i + 1);
    namespaces_.push_back(prefix_ + "n" + n);
    hostEnds_.push_back(prefix_ + "h" + n);
    nodeEnds_.push_back(prefix_ + "v" + n);
  }
}

NamespaceNetwork::~NamespaceNetwork() { RemoveAll(); }

std::string NamespaceNetwork::host(int i) const {
  return subnet_ + std::to_string(i + 2);
}

std::string NamespaceNetwork::bridge_host() const { return subnet_ + "1"; }

std::vector<std::string> NamespaceNetwork::Launcher(int i) const {
  return {"ip", "netns", "exec", namespaces_[i]};
}

bool NamespaceNetwork::Run(const std::vector<std::string>& argv,
                           const std::string& input) {
  const ProgramResult result = RunProgram(argv, input, kWait);
  if (result.exited && result.exit_code == 0) return true;
  std::string line;
  for (const std::string& word : argv) line += (line.empty() ? "" : " ") + word;
  error_ = "`" + line + "` " +
           (result.exited ? "exited " + std::to_string(result.exit_code)
                          : std::string("did not run to its end")) +
           ": " + Printable(result.err + result.out, 600);
  return false;
}

void NamespaceNetwork::RunQuietly(const std::vector<std::string>& argv) {
  (void)RunProgram(argv, {}, kWait);
}

void NamespaceNetwork::RemoveAll() {
  // A namespace takes its veth end with it, and the pair's other end goes
  // too; the host ends are removed as well in case a namespace was not.
  for (size_t i = 0; i < namespaces_.size(); ++i) {
    RunQuietly({"ip", "netns", "delete", namespaces_[i]});
    RunQuietly({"ip", "link", "delete", hostEnds_[i]});
  }
  RunQuietly({"ip", "link", "delete", bridge_});
}

void NamespaceNetwork::RemoveAbandoned() {
  for (const std::string& ns :
       Names(RunProgram({"ip", "netns", "list"}).out, 0)) {
    const unsigned pid = OwnerPid(ns);
    // Pid 0 marks a name this class did not make, and a live pid a run still going on; both are
    // left alone.
    if (pid == 0 || Alive(pid)) continue;
    // Only servers this test started run there; their namespace goes with
    // the last of them.
    for (const std::string& p :
         Names(RunProgram({"ip", "netns", "pids", ns}).out, 0)) {
      const std::string comm = ReadFile("/proc/" + p + "/comm");
      // The kernel ends comm with a newline, so the comparison includes it.
      if (comm == "brindled\n") {
        kill(static_cast<pid_t>(std::strtol(p.c_str(), nullptr, 10)), SIGKILL);
      }
    }
    RunQuietly({"ip", "netns", "delete", ns});
  }
  // Listed after the namespaces were deleted, which takes their veth pairs along. A link that
  // vanishes between the listing and its removal does no harm, as RunQuietly ignores the failure.
  for (const std::string& link :
       Names(RunProgram({"ip", "-o", "link", "show"}).out, 1)) {
    const unsigned pid = OwnerPid(link);
    if (pid != 0 && !Alive(pid)) RunQuietly({"ip", "link", "delete", link});
  }
}

bool NamespaceNetwork::Create() {
  // nft is not used until Block; looking for it here makes a missing tool fail the setup instead
  // of a later fault step.
  for (const char* tool : {"ip", "nft"}) {
    if (!ProgramInPath(tool)) {
      error_ = std::string(tool) +
               " is not installed (iproute2, nftables: scripts/setup.sh)";
      return false;
    }
  }
  // What a run of this pid before, or of one that is gone, left behind.
  RemoveAll();
  RemoveAbandoned();
  // Asked after the removals, since a leftover bridge would still have a route for this subnet and
  // look like a conflict.
  const ProgramResult routes = RunProgram({"ip", "-4", "route", "show"});
  if (routes.out.find(subnet_ + "0/") != std::string::npos) {
    error_ = "the subnet " + subnet_ + "0/24 is in use here";
    return false;
  }
  if (!Run({"ip", "link", "add", bridge_, "type", "bridge"}) ||
      !Run({"ip", "address", "add", bridge_host() + "/24", "dev", bridge_}) ||
      !Run({"ip", "link", "set", bridge_, "up"})) {
    return false;
  }
  for (int i = 0; i < count(); ++i) {
    const std::string& ns = namespaces_[i];
    // The namespace comes first because the veth pair is created with its node end already inside
    // it. A new namespace starts with its loopback down, so lo has to be raised as well.
    if (!Run({"ip", "netns", "add", ns}) ||
        !Run({"ip", "link", "add", hostEnds_[i], "type", "veth", "peer", "name",
              nodeEnds_[i], "netns", ns}) ||
        !Run({"ip", "link", "set", hostEnds_[i], "master", bridge_}) ||
        !Run({"ip", "link", "set", hostEnds_[i], "up"}) ||
        !Run({"ip", "-n", ns, "address", "add", host(i) + "/24", "dev",
              nodeEnds_[i]}) ||
        !Run({"ip", "-n", ns, "link", "set", nodeEnds_[i], "up"}) ||
        !Run({"ip", "-n", ns, "link", "set", "lo", "up"})) {
      return false;
    }
  }
  return true;
}

bool NamespaceNetwork::SetLink(int i, bool up) {
  return Run({"ip", "link", "set", hostEnds_[i], up ? "up" : "down"});
}

bool NamespaceNetwork::Block(int i, uint16_t port) {
  const std::string p = std::to_string(port);
  // Each chain matches the port as destination and as source, so traffic stops whether the node
  // listens on it or connects to it on a peer. Dropping sends nothing back: the other side sees
  // silence, not a reset. Loading the table again without Unblock adds to its rules, so blocks on
  // several ports pile up.
  const std::string rules = std::string("table inet ") + kFaultTable +
                            " {\n"
                            "  chain in {\n"
                            "    type filter hook input priority 0;\n"
                            "    tcp dport " +
                            p +
                            " drop\n"
                            "    tcp sport " +
                            p +
                            " drop\n"
                            "  }\n"
                            "  chain out {\n"
                            "    type filter hook output priority 0;\n"
                            "    tcp dport " +
                            p +
                            " drop\n"
                            "    tcp sport " +
                            p +
                            " drop\n"
                            "  }\n"
                            "}\n";
  std::vector<std::string> argv = Launcher(i);
  argv.insert(argv.end(), {"nft", "-f", "-"});
  return Run(argv, rules);
}

bool NamespaceNetwork::Unblock(int i) {
  std::vector<std::string> argv = Launcher(i);
  // The whole table goes, which opens every port blocked in this namespace at once. With no table
  // there, nft fails and the result is false.
  argv.insert(argv.end(), {"nft", "delete", "table", "inet", kFaultTable});
  return Run(argv);
}

}  // namespace brindled::testing
