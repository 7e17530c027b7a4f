/*
 * Answers KEYS a slice at a time as a two-phase state machine driven by repeated Step calls after
 * Start. The walk phase leases the shards in turn and, through the AddName callback, gathers
 * matching names into one buffer with one sorted run per shard. Once the last shard is done the
 * reply's array header is written, and the merge phase draws names from a heap of runs. A failed
 * walk or a finished merge goes through Clear, which leaves the object idle for another Start.
 */
#include "commands/keys_walk.h"

#include <algorithm>
#include <cstring>

#include "commands/glob_match.h"
#include "commands/handler_support.h"
#include "commands/replies.h"
#include "resp/resp_value.h"
#include "store/sharded_store.h"
#include "store/store_lease.h"

namespace brindled {

void KeysWalk::Start(ShardedStore* store, int db, std::string_view pattern) {
  Clear();
  store_ = store;
  db_ = db;
  matchAll_ = GlobMatchesAll(pattern) == 1;
  if (!matchAll_) {
    pattern_.assign(pattern);
    prefix_.assign(GlobLiteralPrefix(pattern));
    // The prefix with its last byte below 0xff raised by one, and what
    // followed that byte dropped.
    end_ = prefix_;
    // Prefix "ab" gives the bound "ac", and "a" followed by 0xff gives "b". A prefix of 0xff bytes
    // alone ends up empty, so the walk has no upper bound.
    while (!end_.empty() && static_cast<unsigned char>(end_.back()) == 0xff) {
      end_.pop_back();
    }
    if (!end_.empty()) {
      end_.back() =
          static_cast<char>(static_cast<unsigned char>(end_.back()) + 1);
    }
  }
  SeekShard();
  phase_ = Phase::kWalk;
}

void KeysWalk::Clear() {
  phase_ = Phase::kIdle;
  shard_ = 0;
  runBegin_ = 0;
  std::string().swap(cursor_);
  std::string().swap(pattern_);
  std::string().swap(prefix_);
  std::string().swap(end_);
  matchAll_ = true;
  std::string().swap(names_);
  std::vector<size_t>().swap(ends_);
  std::vector<Head>().swap(heap_);
}

int KeysWalk::Step(std::string* reply) {
  int budget = kSliceWork;
  if (phase_ == Phase::kWalk) {
    const int walked = Walk(budget, reply);
    if (walked < 0) {
      Clear();
      return 1;
    }
    // What the walk left over goes to the merge: if the last shard brings the use to 500 of 512,
    // 12 names can be merged in this same slice.
    budget -= walked;
  }
  if (phase_ == Phase::kMerge && budget > 0) Merge(budget, reply);
  // Tested even with the budget spent, so a walk that matched nothing ends here with an empty
  // array as its reply.
  if (phase_ == Phase::kMerge && heap_.empty()) {
    Clear();
    return 1;
  }
  return 0;
}

void KeysWalk::AddName(void* context, const char* bytes, int length) {
  auto* walk = static_cast<KeysWalk*>(context);
  const size_t size = length > 0 ? static_cast<size_t>(length) : 0;
  // The cursor takes the whole key, before the pattern is tried, so the next slice also resumes
  // past rows that were not listed.
  walk->cursor_.assign(bytes != nullptr ? bytes : "", size);
  // The name is the key up to its first zero byte, as replies show keys.
  const void* zero = size > 0 ? std::memchr(bytes, 0, size) : nullptr;
  const size_t shown =
      zero != nullptr
          ? static_cast<size_t>(static_cast<const char*>(zero) - bytes)
          : size;
  const std::string_view name(bytes != nullptr ? bytes : "", shown);
  if (!walk->matchAll_ && GlobMatch(walk->pattern_, name) == 0) return;
  walk->names_.append(name);
  walk->ends_.push_back(walk->names_.size());
}

// Listing starts strictly after the cursor, so the full prefix would skip a key equal to it. For
// "user:" the cursor is "user"; a key such as "user!" is then walked too, and the pattern drops
// it.
void KeysWalk::SeekShard() {
  // Keys after the prefix less its last byte are all keys from the prefix
  // on; no key is empty, so "" is before every one.
  cursor_.assign(prefix_, 0, prefix_.empty() ? 0 : prefix_.size() - 1);
}

int KeysWalk::Walk(int budget, std::string* reply) {
  int used = 0;
  while (used < budget && shard_ < store_->count()) {
    const int limit = budget - used;
    int rows;
    {
      StoreLease lease(store_->shard(shard_));
      KvStore* store = lease.store();
      if (store == nullptr) {
        *reply = handler::LeaseRefusal(lease);
        return -1;
      }
      const int after = static_cast<int>(cursor_.size());
      rows = end_.empty()
                 ? store->ListKeysAfter(db_, cursor_.data(), after, limit,
                                        AddName, this)
                 : store->ListKeysBetween(
                       db_, cursor_.data(), after, end_.data(),
                       static_cast<int>(end_.size()), limit, AddName, this);
    }
    if (rows < 0) {
      *reply = reply::kAccessDb;
      return -1;
    }
    // An empty shard costs a statement too.
    used += rows > 0 ? rows : 1;
    // A full batch proves nothing about the end: a shard with exactly limit rows left is asked
    // again, returns 0 and costs 1.
    if (rows < limit) {
      // The shard is done: its names are the run just collected.
      if (ends_.size() > runBegin_) {
        heap_.push_back({runBegin_, ends_.size()});
      }
      runBegin_ = ends_.size();
      ++shard_;
      SeekShard();
    }
  }
  if (shard_ < store_->count()) return used;
  phase_ = Phase::kMerge;
  std::make_heap(heap_.begin(), heap_.end(),
                 [this](const Head& a, const Head& b) { return After(a, b); });
  char digits[24];
  // The array's length comes before its elements, so it can only be written now. This also keeps
  // the reply empty for an error met earlier.
  reply->push_back('*');
  reply->append(digits,
                WriteDecimal(static_cast<int64_t>(ends_.size()), digits));
  reply->append("\r\n");
  return used;
}

int KeysWalk::Merge(int budget, std::string* reply) {
  const auto after = [this](const Head& a, const Head& b) {
    return After(a, b);
  };
  char digits[24];
  int merged = 0;
  while (merged < budget && !heap_.empty()) {
    std::pop_heap(heap_.begin(), heap_.end(), after);
    Head& head = heap_.back();
    const std::string_view name = Name(head.next);
    reply->push_back('$');
    reply->append(digits,
                  WriteDecimal(static_cast<int64_t>(name.size()), digits));
    reply->append("\r\n");
    reply->append(name);
    reply->append("\r\n");
    // The head is advanced while it sits outside the heap, since its order depends on next. Empty
    // runs were never added, so next is below end whenever a name is read.
    if (++head.next == head.end) {
      heap_.pop_back();
    } else {
      std::push_heap(heap_.begin(), heap_.end(), after);
    }
    ++merged;
  }
  return merged;
}

}  // namespace brindled
