#include "commands/keys_walk.h"

#include <algorithm>
#include <cstring>

#include "commands/replies.h"
#include "resp/resp_value.h"
#include "store/store_lease.h"

namespace brindled {

void KeysWalk::Start(ShardedStore* store, int db) {
  Clear();
  store_ = store;
  db_ = db;
  phase_ = Phase::kWalk;
}

void KeysWalk::Clear() {
  phase_ = Phase::kIdle;
  shard_ = 0;
  runBegin_ = 0;
  std::string().swap(cursor_);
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
    budget -= walked;
  }
  if (phase_ == Phase::kMerge && budget > 0) Merge(budget, reply);
  if (phase_ == Phase::kMerge && heap_.empty()) {
    Clear();
    return 1;
  }
  return 0;
}

void KeysWalk::AddName(void* context, const char* bytes, int length) {
  auto* walk = static_cast<KeysWalk*>(context);
  const size_t size = length > 0 ? static_cast<size_t>(length) : 0;
  walk->cursor_.assign(bytes != nullptr ? bytes : "", size);
  // The name is the key up to its first zero byte, as replies show keys.
  const void* zero = size > 0 ? std::memchr(bytes, 0, size) : nullptr;
  const size_t shown =
      zero != nullptr
          ? static_cast<size_t>(static_cast<const char*>(zero) - bytes)
          : size;
  walk->names_.append(bytes != nullptr ? bytes : "", shown);
  walk->ends_.push_back(walk->names_.size());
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
        *reply = reply::kDbBusy;
        return -1;
      }
      rows = store->ListKeysAfter(db_, cursor_.data(),
                                  static_cast<int>(cursor_.size()), limit,
                                  AddName, this);
    }
    if (rows < 0) {
      *reply = reply::kAccessDb;
      return -1;
    }
    // An empty shard costs a statement too.
    used += rows > 0 ? rows : 1;
    if (rows < limit) {
      // The shard is done: its names are the run just collected.
      if (ends_.size() > runBegin_) {
        heap_.push_back({runBegin_, ends_.size()});
      }
      runBegin_ = ends_.size();
      ++shard_;
      cursor_.clear();
    }
  }
  if (shard_ < store_->count()) return used;
  phase_ = Phase::kMerge;
  std::make_heap(heap_.begin(), heap_.end(),
                 [this](const Head& a, const Head& b) { return After(a, b); });
  char digits[24];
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
