// TYPE, RENAME, RENAMENX, COPY and RANDOMKEY. The commands of two keys
// hold both shards together, so a rename is one step for every other
// client, and stage their record while they are held.
#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "commands/command_context.h"
#include "commands/handler_support.h"
#include "commands/handlers.h"
#include "commands/replies.h"
#include "store/sharded_store.h"

namespace brindled {

using handler::Arg;
using handler::IsWord;

namespace {

void AssignValue(void* value, const char* bytes, int length) {
  static_cast<std::string*>(value)->assign(
      bytes != nullptr ? bytes : "",
      length > 0 ? static_cast<size_t>(length) : 0);
}

// A key of the source row read whole: its value and its expiry.
struct Entry {
  handler::ValueCopy value;
  int64_t expireAt = 0;
};

// RENAME (onlyIfNew 0) and RENAMENX.
void Rename(CommandContext& context, const RespArray& request, const char* key,
            int onlyIfNew) {
  // The new name is stored: it meets the executor's rules for a key.
  const std::string_view refused =
      handler::RefusedStoredKeys(request, 2, 1, context.logWrites);
  if (!refused.empty()) {
    context.reply.Set(refused);
    return;
  }
  const char* newKey = Arg(request, 2)->data();
  const handler::LeasedShards shards(
      context, handler::ShardsOfKeys(context, request, 1, 2, 1));
  const handler::LeasedStore from(context, key);
  const handler::LeasedStore to(context, newKey);
  if (!from || !to) return;
  const int db = context.selectedDb;
  const int64_t now = NowMs();
  const int64_t liveAt = handler::LiveAt(context.logWrites, now);
  Entry entry;
  const int found = handler::ReadEntry(context, from.get(), db, key, liveAt,
                                       &entry.value, &entry.expireAt);
  if (found < 0) return;
  if (found == 0) {
    context.reply.Set(reply::kNoSuchKey);
    return;
  }
  // The store keeps keys as text: one row whatever follows a zero byte.
  if (std::strcmp(key, newKey) == 0) {
    context.reply.Set(onlyIfNew == 1 ? reply::kZero : reply::kOk);
    return;
  }
  // A row expired by now was expired when a logged RENAMENX was made, so
  // the replay judges the new name by the clock too.
  if (onlyIfNew == 1 && to->Exists(db, newKey, now) == 1) {
    context.reply.Set(reply::kZero);
    return;
  }
  if (to->Put(db, newKey, static_cast<int>(entry.value.bytes.size()),
              entry.value.bytes.data(), entry.expireAt, Upsert, liveAt) < 0) {
    context.reply.Set(reply::kSetFailed);
    return;
  }
  (void)from->Delete(db, key, liveAt);
  context.reply.Set(onlyIfNew == 1 ? reply::kOne : reply::kOk);
  // The expiry moves with the row: the replay reads it from the row as
  // the log rebuilt it, so the request alone is recorded.
  context.LogRequest(request);
}

// COPY's options: DB n and REPLACE, in any order, the last DB counting.
// 1 read; 0 with the refusal as the reply, the first one met.
int ReadCopyOptions(CommandContext& context, const RespArray& request,
                    int32_t* db, int* replace) {
  const int count = request.Count();
  for (int i = 3; i < count; ++i) {
    const RespBulkString* option = Arg(request, i);
    if (IsWord(option, "REPLACE")) {
      *replace = 1;
      continue;
    }
    if (!IsWord(option, "DB") || i + 1 >= count) {
      context.reply.Set(reply::kPlainSyntaxError);
      return 0;
    }
    int64_t number = 0;
    if (handler::ReadStrictInteger(Arg(request, ++i), &number) != 1) {
      context.reply.Set(reply::kNotAnInteger);
      return 0;
    }
    if (number < 0 || number >= context.services().settings->databaseCount) {
      context.reply.Set(reply::kIndexOutOfRange);
      return 0;
    }
    *db = static_cast<int32_t>(number);
  }
  return 1;
}

// The first byte at which a and b differ, or the shorter one's length.
size_t CommonPrefix(const std::string& a, const std::string& b) {
  size_t at = 0;
  while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
  return at;
}

// RANDOMKEY draws evenly among the live keys of a shard that holds fewer
// than this many: two walks of at most so many rows.
constexpr int kEvenDrawRows = 1024;
// Its draws in a larger shard before it takes the shard's first key.
constexpr int kRandomTries = 4;

// The bytes the keys of a shard use past their common start, surveyed
// over its first keys.
struct ByteSpan {
  size_t from = 0;
  int low = 256;
  int high = -1;
};

void SurveyBytes(void* span, const char* bytes, int length) {
  auto* survey = static_cast<ByteSpan*>(span);
  for (size_t i = survey->from; i < static_cast<size_t>(length); ++i) {
    const int byte = static_cast<unsigned char>(bytes[i]);
    if (byte < survey->low) survey->low = byte;
    if (byte > survey->high) survey->high = byte;
  }
}

// A random point between lowest and highest (lowest < highest) in key
// order: their common start, a byte between their next bytes, then bytes
// of the span the keys use, so that keys of one form are met about evenly.
std::string RandomPoint(const std::string& lowest, const std::string& highest,
                        const ByteSpan& span, std::mt19937_64& random) {
  const size_t common = CommonPrefix(lowest, highest);
  const int low =
      common < lowest.size() ? static_cast<unsigned char>(lowest[common]) : 0;
  const int high = static_cast<unsigned char>(highest[common]);
  const auto draw = [&random](int from, int to) {
    return static_cast<char>(
        from +
        static_cast<int>(random() % static_cast<uint64_t>(to - from + 1)));
  };
  std::string point = highest.substr(0, common);
  point.push_back(draw(low, high));
  for (int i = 0; i < 6; ++i) point.push_back(draw(span.low, span.high));
  return point;
}

// One live key of db in store, into *key: 1 found, 0 none, -1 failed.
int RandomKeyOfShard(KvStore* store, int db, std::mt19937_64& random,
                     std::string* key) {
  std::string lowest;
  const int any = store->ListKeysAfter(db, "", 0, 1, AssignValue, &lowest);
  if (any <= 0) return any;
  std::string highest;
  if (store->LastKey(db, &highest) != 1) return -1;
  ByteSpan span;
  span.from = CommonPrefix(lowest, highest);
  const int live =
      store->ListKeysAfter(db, "", 0, kEvenDrawRows, SurveyBytes, &span);
  if (live < 0) return -1;
  if (live < kEvenDrawRows) {
    // The last of the first r + 1 keys is the r-th.
    const int rank = static_cast<int>(random() % static_cast<uint64_t>(live));
    const int listed =
        store->ListKeysAfter(db, "", 0, rank + 1, AssignValue, key);
    return listed < 0 ? -1 : (listed > 0 ? 1 : 0);
  }
  if (span.high - span.low < 9) {
    span.low = std::min(span.low, static_cast<int>('0'));
    span.high = std::max(span.high, static_cast<int>('z'));
  }
  if (span.low == 0) span.low = 1;
  *key = lowest;
  // A point past every live key (the last row expired, or keys gather low
  // in the range) becomes the range's new top.
  for (int tries = 0; tries < kRandomTries && highest > lowest; ++tries) {
    const std::string point = RandomPoint(lowest, highest, span, random);
    std::string after;
    if (store->ListKeysAfter(db, point.data(), static_cast<int>(point.size()),
                             1, AssignValue, &after) == 1) {
      key->swap(after);
      break;
    }
    highest = point;
  }
  return 1;
}

}  // namespace

void HandleType(CommandContext& context, const RespArray&, const char* key) {
  const handler::LeasedStore store(context, key);
  if (!store) return;
  // Every value is a string.
  context.reply.Set(store->Exists(context.selectedDb, key) == 1
                        ? reply::kTypeString
                        : reply::kTypeNone);
}

void HandleRename(CommandContext& context, const RespArray& request,
                  const char* key) {
  Rename(context, request, key, 0);
}

void HandleRenameNx(CommandContext& context, const RespArray& request,
                    const char* key) {
  Rename(context, request, key, 1);
}

void HandleCopy(CommandContext& context, const RespArray& request,
                const char* key) {
  int32_t toDb = context.selectedDb;
  int replace = 0;
  if (ReadCopyOptions(context, request, &toDb, &replace) != 1) return;
  // Element 2 alone: the options are no keys.
  const std::string_view refused = handler::RefusedStoredKeys(
      request, 2, request.Count(), context.logWrites);
  if (!refused.empty()) {
    context.reply.Set(refused);
    return;
  }
  const char* newKey = Arg(request, 2)->data();
  const int fromDb = context.selectedDb;
  if (toDb == fromDb && std::strcmp(key, newKey) == 0) {
    context.reply.Set(reply::kSameObject);
    return;
  }
  ShardedStore* shards = context.services().store;
  const int toShard = ShardedStore::ShardIndex(
      toDb, newKey, std::strlen(newKey), shards->count());
  const handler::LeasedShards held(
      context, handler::ShardsOfKeys(context, request, 1, 1, 1) |
                   uint64_t{1} << toShard);
  const handler::LeasedStore from(context, key);
  const handler::LeasedStore to(context, shards->shard(toShard));
  if (!from || !to) return;
  const int64_t now = NowMs();
  const int64_t liveAt = handler::LiveAt(context.logWrites, now);
  Entry entry;
  const int found = handler::ReadEntry(context, from.get(), fromDb, key,
                                       liveAt, &entry.value, &entry.expireAt);
  if (found < 0) return;
  // As RENAMENX, the new name is judged by the clock.
  if (found == 0 || (replace == 0 && to->Exists(toDb, newKey, now) == 1)) {
    context.reply.Set(reply::kZero);
    return;
  }
  if (to->Put(toDb, newKey, static_cast<int>(entry.value.bytes.size()),
              entry.value.bytes.data(), entry.expireAt, Upsert, liveAt) < 0) {
    context.reply.Set(reply::kSetFailed);
    return;
  }
  context.reply.Set(reply::kOne);
  // Its DB option names the database the copy went to, so the request
  // replays as it ran.
  context.LogRequest(request);
}

void HandleRandomKey(CommandContext& context, const RespArray&, const char*) {
  thread_local std::mt19937_64 random(std::random_device{}());
  ShardedStore* shards = context.services().store;
  const int count = shards->count();
  const int db = context.selectedDb;
  // A random shard; in it, a live key drawn evenly when the shard holds
  // few, else the first live key after a random point of its key range. A
  // shard without live keys passes to the next: each is met once at most.
  const int first = count > 0 ? static_cast<int>(random() % count) : 0;
  for (int n = 0; n < count; ++n) {
    const handler::LeasedStore store(context,
                                     shards->shard((first + n) % count));
    if (!store) return;
    std::string key;
    const int found = RandomKeyOfShard(store.get(), db, random, &key);
    if (found < 0) {
      context.reply.Set(reply::kAccessDb);
      return;
    }
    if (found == 0) continue;
    // As replies show keys: up to a first zero byte.
    const size_t zero = key.find('\0');
    const size_t shown = zero == std::string::npos ? key.size() : zero;
    context.reply.SetBulk(key.data(), static_cast<int64_t>(shown));
    return;
  }
  context.reply.Set(context.NilReply());
}

}  // namespace brindled
