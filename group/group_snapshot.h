// GroupSnapshot: a group node's snapshots for the consensus library: the
// store's image at an applied entry (the snapshot file's SQLite tables:
// rows, lock tokens, the last token), behind a header with the group's
// clock at that entry. The image is written by a forked child (the store as
// it was between two applies) while the raft thread goes on, and read into
// the library's buffer on its worker thread. Installing one (the leader's,
// or this node's own at start) replaces every row of the store with the
// image's.
//
// Threading: Begin, Release and Install on the raft thread, between
// applies; Finish on the library's worker thread, between Begin and
// Release. One snapshot at a time (the library takes one at a time).
// Ownership: the store is borrowed; the files are in the group's
// directory, the snapshot's removed by Release.
#ifndef BRINDLED_GROUP_GROUP_SNAPSHOT_H_
#define BRINDLED_GROUP_GROUP_SNAPSHOT_H_

extern "C" {
#include <raft.h>
}

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace brindled {

class ShardedStore;

class GroupSnapshot {
 public:
  GroupSnapshot(ShardedStore* store, std::string directory)
      : store_(store), directory_(std::move(directory)) {}
  GroupSnapshot(const GroupSnapshot&) = delete;
  GroupSnapshot& operator=(const GroupSnapshot&) = delete;

  // Forks the copy of the store, stamped with the group's clock. 0, or a
  // library error code.
  int Begin(uint64_t stamp);
  // Waits for the copy and reads it into *buffer (allocated with
  // raft_malloc). 0, or a library error code.
  int Finish(raft_buffer* buffer);
  // Frees what Begin and Finish made.
  void Release(raft_buffer* buffer);

  // The image in buffer, as Finish made it, loaded into the store, which
  // clear must have emptied; *stamp its clock. 0, or a library error code
  // (the store may then hold part of the image).
  int Install(const raft_buffer& buffer, uint64_t* stamp);

 private:
  std::string Path(const char* name) const { return directory_ + "/" + name; }

  ShardedStore* const store_;
  const std::string directory_;
  pid_t child_ = -1;
  uint64_t stamp_ = 0;
};

}  // namespace brindled

#endif  // BRINDLED_GROUP_GROUP_SNAPSHOT_H_
