// KeysWalk: KEYS of one database over every shard, in slices. Each slice
// holds one shard at a time, only for its rows, and resumes after the last
// key it saw there (in key order), so writers of a shard wait for one
// slice, not for a walk of the whole shard. Once every shard is walked, the
// sorted runs of the shards are merged into the reply, also in slices, so
// the reply leaves in pieces of bounded size.
//
// Only names that match the walk's pattern (commands/glob_match.h) are
// listed, but every row walked counts toward a slice, so a pattern that
// matches little still yields between slices. A pattern that begins with
// literal bytes walks only the keys that begin with them.
//
// Under concurrent writes: a key present for the whole walk is listed
// exactly once; no key is listed twice; a key added or removed meanwhile
// may or may not be listed. The reply stays in key order.
//
// Threading: caller serializes (the executor's).
// Ownership: owns the names it collected; the store must outlive the walk.
#ifndef BRINDLED_COMMANDS_KEYS_WALK_H_
#define BRINDLED_COMMANDS_KEYS_WALK_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brindled {

class ShardedStore;

class KeysWalk {
 public:
  // Work of one slice: rows walked or names merged. About 0.1 ms of one
  // core, some thirty SETs' service time, so a SET waits about that long
  // behind a KEYS on its shard, and that times the KEYS connections of its
  // loop. Measured with 200,000 keys and 100 KEYS clients: 2048 gave a
  // writer p99 twice as high, and KEYS itself is no faster in larger
  // slices.
  static constexpr int kSliceWork = 512;

  KeysWalk() = default;
  KeysWalk(const KeysWalk&) = delete;
  KeysWalk& operator=(const KeysWalk&) = delete;

  // Begins a walk of database db listing the names that match pattern;
  // what an earlier walk held is dropped.
  void Start(ShardedStore* store, int db, std::string_view pattern = "*");
  // Runs one slice and appends to *reply the part of the reply it made
  // (often nothing). 1 when the walk is over: the reply is complete, or
  // *reply is an error reply alone (nothing was appended before one).
  // 0 when more slices remain.
  [[nodiscard]] int Step(std::string* reply);
  bool active() const { return phase_ != Phase::kIdle; }
  // Ends the walk and gives back its memory.
  void Clear();

 private:
  enum class Phase { kIdle, kWalk, kMerge };
  // The next name of one shard's run still to merge.
  struct Head {
    size_t next;
    size_t end;
  };

  int Walk(int budget, std::string* reply);
  int Merge(int budget, std::string* reply);
  std::string_view Name(size_t index) const {
    const size_t begin = index == 0 ? 0 : ends_[index - 1];
    return std::string_view(names_).substr(begin, ends_[index] - begin);
  }
  // The heap's order: the smallest next name on top.
  bool After(const Head& a, const Head& b) const {
    return Name(a.next) > Name(b.next);
  }
  static void AddName(void* context, const char* bytes, int length);
  // Puts the cursor where a shard's walk begins.
  void SeekShard();

  Phase phase_ = Phase::kIdle;
  ShardedStore* store_ = nullptr;
  int db_ = 0;
  // The pattern, unless it matches every name; prefix_ is its literal
  // start, and every key that begins with it sorts before end_ (empty: no
  // such bound).
  std::string pattern_;
  bool matchAll_ = true;
  std::string prefix_;
  std::string end_;
  // The shard being walked, and the last key seen in it (empty: none yet).
  int shard_ = 0;
  std::string cursor_;
  // Where the names of the shard being walked begin.
  size_t runBegin_ = 0;
  // Names collected, back to back; ends_[i] is where name i ends. Each
  // shard's names form a run in key order.
  std::string names_;
  std::vector<size_t> ends_;
  std::vector<Head> heap_;
};

}  // namespace brindled

#endif  // BRINDLED_COMMANDS_KEYS_WALK_H_
