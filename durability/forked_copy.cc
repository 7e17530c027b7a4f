#include "durability/forked_copy.h"

#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>

#include "durability/child_heap.h"

namespace brindled {

namespace {

[[noreturn]] void CopyInChild(pid_t parent, const std::function<bool()>& copy) {
  // Before anything allocates.
  EnterForkedChild();
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) {
    ::_exit(1);
  }
  // Let go of the parent's sockets and files at once: held here, a closed
  // connection would not end for its peer until the copy is done, and the
  // listening port would stay taken. The store is memory; the copy opens
  // its own file.
  ::syscall(SYS_close_range, 3u, ~0u, 0u);
  ::_exit(copy() ? 0 : 1);
}

}  // namespace

pid_t ForkCopy(const std::function<bool()>& copy) {
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child == 0) CopyInChild(parent, copy);
  return child;
}

}  // namespace brindled
