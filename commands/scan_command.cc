// SCAN cursor [MATCH pattern] [COUNT n] [TYPE type]: the selected
// database's keys, shard after shard and in key order within one, about
// COUNT keys examined a call. The place an iteration goes on from is kept
// in the server's cursor registry (commands/scan_cursors.h); the client
// holds only its number.
//
// A key present for the whole iteration is returned, once, whatever is
// written, removed or expires meanwhile: each shard is walked in key order
// from after the last key examined, so no key that stays is passed over.
// A key added or removed meanwhile may or may not be returned.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "commands/command_context.h"
#include "commands/glob_match.h"
#include "commands/handler_support.h"
#include "commands/handlers.h"
#include "commands/keys_walk.h"
#include "commands/replies.h"
#include "commands/scan_cursors.h"
#include "resp/decimal.h"
#include "store/sharded_store.h"
#include "store/store_lease.h"

namespace brindled {

using handler::Arg;
using handler::IsWord;

namespace {

constexpr int64_t kDefaultCount = 10;
// Rows walked under one hold of a shard, as KEYS walks them: a large COUNT
// releases the shard between slices.
constexpr int kSliceRows = KeysWalk::kSliceWork;

constexpr std::string_view kEnded = "*2\r\n$1\r\n0\r\n*0\r\n";

// The cursor as redis-server 7 reads one: decimal digits after an optional
// sign, a '-' counting down from 2^64, within 64 bits; the empty text is 0.
// 1 read, 0 not a cursor.
int ReadCursor(const RespBulkString* arg, uint64_t* cursor) {
  if (!handler::Present(arg)) return 0;
  const char* text = handler::Bytes(arg);
  const int64_t length = arg->length();
  int64_t i = 0;
  const bool negative = length > 0 && text[0] == '-';
  if (length > 0 && (text[0] == '-' || text[0] == '+')) i = 1;
  if (length > 0 && i == length) return 0;
  uint64_t value = 0;
  for (; i < length; ++i) {
    if (text[i] < '0' || text[i] > '9') return 0;
    const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    if (value > (UINT64_MAX - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  *cursor = negative ? 0 - value : value;
  return 1;
}

struct ScanOptions {
  std::string_view pattern;
  bool matchAll = true;
  bool strings = true;
  int64_t count = kDefaultCount;
};

// The options after the cursor, in order, a later one of a name counting;
// the first refusal met is the reply. 1 read, 0 refused.
int ReadScanOptions(CommandContext& context, const RespArray& request,
                    ScanOptions* options) {
  const int count = request.Count();
  for (int i = 2; i < count; i += 2) {
    const RespBulkString* name = Arg(request, i);
    const RespBulkString* value = i + 1 < count ? Arg(request, i + 1) : nullptr;
    const bool known =
        IsWord(name, "MATCH") || IsWord(name, "COUNT") || IsWord(name, "TYPE");
    if (!known || !handler::Present(value)) {
      context.reply.Set(reply::kPlainSyntaxError);
      return 0;
    }
    const std::string_view text(handler::Bytes(value),
                                static_cast<size_t>(value->length()));
    if (IsWord(name, "MATCH")) {
      options->pattern = text;
      options->matchAll = brindled::GlobMatchesAll(text) == 1;
    } else if (IsWord(name, "COUNT")) {
      if (handler::ReadStrictInteger(value, &options->count) != 1) {
        context.reply.Set(reply::kNotAnInteger);
        return 0;
      }
      if (options->count < 1) {
        context.reply.Set(reply::kPlainSyntaxError);
        return 0;
      }
    } else {
      // Every value is a string; any other type name matches no key.
      options->strings = IsWord(value, "string");
    }
  }
  return 1;
}

// Receives the keys of one slice: each is the place to go on after; those
// that match become bulk strings of the reply.
struct Collector {
  ScanPlace* place;
  const ScanOptions* options;
  std::string* names;
  int64_t listed = 0;
};

void Collect(void* context, const char* bytes, int length) {
  auto* collector = static_cast<Collector*>(context);
  const size_t size = length > 0 ? static_cast<size_t>(length) : 0;
  const char* key = bytes != nullptr ? bytes : "";
  collector->place->lastKey.assign(key, size);
  // The name is the key up to its first zero byte, as replies show keys.
  const void* zero = size > 0 ? std::memchr(key, 0, size) : nullptr;
  const size_t shown =
      zero != nullptr
          ? static_cast<size_t>(static_cast<const char*>(zero) - key)
          : size;
  const std::string_view name(key, shown);
  if (!collector->options->matchAll &&
      brindled::GlobMatch(collector->options->pattern, name) == 0) {
    return;
  }
  char digits[24];
  std::string& out = *collector->names;
  out.push_back('$');
  out.append(digits, WriteDecimal(static_cast<int64_t>(shown), digits));
  out.append("\r\n");
  out.append(name);
  out.append("\r\n");
  ++collector->listed;
}

}  // namespace

void HandleScan(CommandContext& context, const RespArray& request,
                const char*) {
  uint64_t cursor = 0;
  if (ReadCursor(Arg(request, 1), &cursor) != 1) {
    context.reply.Set(reply::kInvalidCursor);
    return;
  }
  ScanOptions options;
  if (ReadScanOptions(context, request, &options) != 1) return;
  ScanCursors* cursors = context.services().scanCursors;
  ShardedStore* shards = context.services().store;
  ScanPlace place;
  place.db = context.selectedDb;
  // A cursor not held (given up, of another run or database, or never
  // handed out) ends the iteration, as does a type no key has.
  if (cursor != 0 &&
      (cursors == nullptr || cursors->Find(cursor, &place) != 1 ||
       place.db != context.selectedDb)) {
    context.reply.Set(kEnded);
    return;
  }
  if (!options.strings) {
    context.reply.Set(kEnded);
    return;
  }

  std::string names;
  Collector collector{&place, &options, &names};
  // Without a registry the call walks the whole database.
  int64_t budget = cursors != nullptr ? options.count : INT64_MAX;
  while (budget > 0 && place.shard < shards->count()) {
    const int limit = static_cast<int>(std::min<int64_t>(budget, kSliceRows));
    int rows;
    {
      StoreLease lease(shards->shard(place.shard));
      KvStore* store = lease.store();
      if (store == nullptr) {
        context.reply.Set(handler::LeaseRefusal(lease));
        return;
      }
      rows = store->ListKeysAfter(place.db, place.lastKey.data(),
                                  static_cast<int>(place.lastKey.size()), limit,
                                  Collect, &collector);
    }
    if (rows < 0) {
      context.reply.Set(reply::kAccessDb);
      return;
    }
    budget -= rows;
    if (rows < limit) {
      ++place.shard;
      place.lastKey.clear();
    }
  }
  const uint64_t next =
      place.shard < shards->count() ? cursors->Save(place) : 0;

  const std::string number = std::to_string(next);
  char digits[24];
  std::string& out = context.reply.text();
  out.assign("*2\r\n$");
  out.append(digits, WriteDecimal(static_cast<int64_t>(number.size()), digits));
  out.append("\r\n");
  out.append(number);
  out.append("\r\n*");
  out.append(digits, WriteDecimal(collector.listed, digits));
  out.append("\r\n");
  out.append(names);
}

}  // namespace brindled
