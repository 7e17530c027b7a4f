// A small network of the test's own: one network namespace per node, each
// joined by a veth pair to a bridge in the root namespace that has an
// address of the same subnet, so the test process reaches every node. The
// names and the 10.x.y.0/24 subnet come from the test's pid, so parallel
// runs do not meet.
#ifndef BRINDLED_TESTS_FAULTS_NAMESPACE_NETWORK_H_
#define BRINDLED_TESTS_FAULTS_NAMESPACE_NETWORK_H_

#include <cstdint>
#include <string>
#include <vector>

namespace brindled::testing {

// Threading: caller serializes; the accessors may be read from any thread
// once Create() returned. Ownership: owns the namespaces, the bridge, the
// veth pairs and the nftables tables inside the namespaces; the destructor
// removes them all, also after a failed Create(). Processes running in a
// namespace must be ended before the object is destroyed.
class NamespaceNetwork {
 public:
  explicit NamespaceNetwork(int nodes = 3);
  ~NamespaceNetwork();
  NamespaceNetwork(const NamespaceNetwork&) = delete;
  NamespaceNetwork& operator=(const NamespaceNetwork&) = delete;

  // Builds everything; false, with error() naming the command that failed
  // and what it said, when a tool is missing or a step was refused.
  [[nodiscard]] bool Create();
  const std::string& error() const { return error_; }

  int count() const { return static_cast<int>(namespaces_.size()); }
  const std::string& name_space(int i) const { return namespaces_[i]; }
  // Node i's address inside its namespace, "10.x.y.(i + 2)".
  std::string host(int i) const;
  // The bridge's address, the one the test process speaks from.
  std::string bridge_host() const;
  // Words that run a program inside node i's namespace.
  std::vector<std::string> Launcher(int i) const;

  // Takes the bridge's end of node i's veth pair down or up: the node keeps
  // its address but no frame passes.
  [[nodiscard]] bool SetLink(int i, bool up);
  // An nftables table in node i's namespace that drops every TCP segment
  // to or from port, both ways; Unblock removes it.
  [[nodiscard]] bool Block(int i, uint16_t port);
  [[nodiscard]] bool Unblock(int i);

 private:
  // Runs argv; false with error_ set when it did not exit with status 0.
  bool Run(const std::vector<std::string>& argv, const std::string& input = {});
  // Runs argv and ignores the outcome (removals of what may not exist).
  void RunQuietly(const std::vector<std::string>& argv);
  void RemoveAll();
  // What runs of this test that ended without their destructor (killed
  // at a time-out) left: their brindled processes, namespaces and links.
  void RemoveAbandoned();

  std::string prefix_;
  std::string subnet_;  // "10.x.y."
  std::string bridge_;
  std::vector<std::string> namespaces_;
  std::vector<std::string> hostEnds_;  // on the bridge
  std::vector<std::string> nodeEnds_;  // inside the namespaces
  std::string error_;
};

}  // namespace brindled::testing

#endif  // BRINDLED_TESTS_FAULTS_NAMESPACE_NETWORK_H_
