/*
 * Turns request arguments into checked numbers, expiry times and shard sets, and wraps the store
 * reads, log records and error replies that handlers share. The number and time readers report
 * failure by their return value and leave the reply to the caller, while ReadEntry and ReadLength
 * set the reply before they return -1. ShardsOfKeys builds the bit set that ChangesOf walks, so
 * both count shards from bit 0. LogSet and LogDel build their records as requests of their own and
 * hand them to the context.
 */
#include "commands/handler_support.h"

#include <cstring>
#include <limits>
#include <new>

#include "resp/decimal.h"

namespace brindled {

namespace handler {

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// An optional sign and 1 to 19 decimal digits, nothing else, within 64
// bits. 1 read, 0 not a number.
int ReadInteger(const char* text, int64_t length, int64_t* value) {
  int64_t i = 0;
  const bool negative = length > 0 && text[0] == '-';
  if (length > 0 && (text[0] == '-' || text[0] == '+')) i = 1;
  // Refuses the empty text and a lone sign: for "-", i and length are both 1.
  if (i == length) return 0;
  return ReadCheckedDigits(text, static_cast<size_t>(i),
                           static_cast<size_t>(length), negative, value);
}

// Compares a secret without an early exit, so the time taken tells nothing
// about how many leading bytes matched.
bool SecretEquals(const char* given, size_t givenLength,
                  const std::string& secret) {
  // A length mismatch sets a bit here that the loop cannot clear, since it only ors bits in.
  unsigned char diff = givenLength == secret.size() ? 0 : 1;
  for (size_t i = 0; i < givenLength; ++i) {
    // The index wraps so that a given text longer than the secret stays in bounds; the empty
    // secret is handled apart because the modulo would divide by zero.
    const char expected = secret.empty() ? '\0' : secret[i % secret.size()];
    diff |= static_cast<unsigned char>(given[i] ^ expected);
  }
  return diff == 0;
}

}  // namespace

int ReadInteger(const RespBulkString* arg, int64_t* value) {
  if (!Present(arg)) return 0;
  return ReadInteger(Bytes(arg), arg->length(), value);
}

bool PasswordMatches(const ServerSettings& settings,
                     const RespBulkString* given) {
  if (given == nullptr || given->IsNil()) return false;
  // Every byte counts: a zero byte inside the given text is not its end.
  return SecretEquals(Bytes(given), static_cast<size_t>(given->length()),
                      settings.password);
}

// arg must not be null: it is read without a Present check.
int ReadMs(const RespBulkString* arg, int inSeconds, TimeRule rule,
           int64_t* ms) {
  int64_t amount = 0;
  if (rule == TimeRule::kChecked) {
    if (ReadInteger(Bytes(arg), arg->length(), &amount) != 1) return 0;
  } else {
    amount = ParseDecimal(arg->data(), static_cast<size_t>(arg->length()));
  }
  if (inSeconds != 1) {
    *ms = amount;
    return 1;
  }
  // Tested before multiplying, as signed overflow is undefined. 9223372036854775 seconds still
  // fits; 9223372036854776 is refused under kChecked and becomes kMax under kAsLogged.
  if (amount > kMax / 1000 || amount < kMin / 1000) {
    if (rule == TimeRule::kChecked) return 0;
    *ms = amount > 0 ? kMax : kMin;
    return 1;
  }
  *ms = amount * 1000;
  return 1;
}

int ExpiryAfter(int64_t now, int64_t ms, TimeRule rule, int64_t* expireAt) {
  int64_t sum = 0;
  if (__builtin_add_overflow(now, ms, &sum)) {
    if (rule == TimeRule::kChecked) return 0;
    // A sum overflows only when both terms have the same sign, so the sign of ms alone tells which
    // limit was passed. kMin then becomes 1 below.
    sum = ms > 0 ? kMax : kMin;
  }
  *expireAt = sum > 0 ? sum : 1;
  return 1;
}

std::string_view RefusedStoredKeys(const RespArray& request, int first,
                                   int step, int32_t logWrites) {
  // A step of 0 would never end the loop, so it checks nothing. With first 1 and step 2 the keys
  // are elements 1, 3, 5 and so on.
  for (int i = first; step > 0 && i < request.Count(); i += step) {
    const RespBulkString* key = Arg(request, i);
    if (key->length() > kMaxKeyLength) return reply::kKeyTooLong;
    if (!Present(key) || key->length() == 0) {
      return reply::kParameterNotExpected;
    }
    // Keys reach the store as zero-terminated text, so "ab", a zero byte and "cd" would be taken
    // for the key "ab".
    if (logWrites == 1 &&
        std::memchr(key->data(), 0, static_cast<size_t>(key->length())) !=
            nullptr) {
      return reply::kParameterNotExpected;
    }
  }
  return {};
}

uint64_t ShardsOfKeys(const CommandContext& context, const RespArray& request,
                      int first, int last, int step) {
  ShardedStore* store = context.services().store;
  const int count = request.Count();
  // With 5 elements, last -1 gives end 4. A last beyond the request is cut off by the i < count
  // test below.
  const int end = last < 0 ? count + last : last;
  uint64_t shards = 0;
  if (store == nullptr || store->count() == 0 || step <= 0) return 0;
  for (int i = first; i <= end && i < count; i += step) {
    const RespBulkString* key = Arg(request, i);
    if (!Present(key)) continue;
    // Hashes up to the first zero byte, the same part of the key a zero-terminated lookup sees.
    // Keys that share a shard set the same bit.
    shards |= uint64_t{1} << ShardedStore::ShardIndex(
                  context.selectedDb, Bytes(key), std::strlen(Bytes(key)),
                  store->count());
  }
  return shards;
}

bool AnyNil(const RespArray& request, int first) {
  for (int i = first; i < request.Count(); ++i) {
    if (!Present(Arg(request, i))) return true;
  }
  return false;
}

int ReadStrictInteger(const char* text, int64_t length, int64_t* value) {
  // 20 is a minus sign and 19 digits, the length of "-9223372036854775808".
  if (length <= 0 || length > 20) return 0;
  if (length == 1 && text[0] == '0') {
    *value = 0;
    return 1;
  }
  const bool negative = text[0] == '-';
  int64_t i = negative ? 1 : 0;
  // The first digit must be 1 to 9, which turns away "-", "-0", "01" and "+1"; plain "0" was taken
  // above.
  if (i == length || text[i] < '1' || text[i] > '9') return 0;
  return ReadCheckedDigits(text, static_cast<size_t>(i),
                           static_cast<size_t>(length), negative, value);
}

ExpiryRead ReadStrictExpiry(const RespBulkString* arg, int inSeconds,
                            int64_t base, int positiveOnly, TimeRule rule,
                            int64_t* expireAt) {
  int64_t amount = 0;
  if (ReadStrictInteger(arg, &amount) != 1) return ExpiryRead::kNotInteger;
  if (positiveOnly == 1 && amount <= 0) return ExpiryRead::kInvalid;
  int64_t ms = amount;
  // Seconds too large for milliseconds are invalid under either rule; only the sum with base below
  // is held at a limit.
  if (inSeconds == 1 && __builtin_mul_overflow(amount, int64_t{1000}, &ms)) {
    return ExpiryRead::kInvalid;
  }
  // The builtin stores the wrapped sum even when it overflows, so *expireAt means nothing after
  // kInvalid.
  if (__builtin_add_overflow(base, ms, expireAt)) {
    if (rule == TimeRule::kChecked) return ExpiryRead::kInvalid;
    *expireAt = ms > 0 ? kMax : kMin;
  }
  return ExpiryRead::kRead;
}

void SetInvalidExpire(CommandReply& reply, std::string_view command) {
  std::string& text = reply.text();
  text.assign("-ERR invalid expire time in '");
  text.append(command);
  text.append("' command\r\n");
}

void BulkReplySink(void* reply, const char* bytes, int length) {
  static_cast<CommandReply*>(reply)->SetBulk(bytes, length);
}

int ReadEntry(CommandContext& context, KvStore* store, int db, const char* key,
              int64_t liveAt, ValueCopy* value, int64_t* expireAt) {
  int length = 0;
  const int found =
      store->GetEntry(db, key, &length, CopyValueSink, value, expireAt, liveAt);
  // Pass a fresh ValueCopy: the sink never resets failed, so an old failure would be reported
  // again. A value over the limit is not an error here; the caller must look at tooLong, as bytes
  // is then empty.
  if (found < 0 || value->failed) {
    context.reply.Set(reply::kAccessDb);
    return -1;
  }
  return found;
}

int ReadLength(CommandContext& context, KvStore* store, int db, const char* key,
               int64_t liveAt, int* length, int64_t* expireAt) {
  const int found =
      store->GetEntry(db, key, length, nullptr, nullptr, expireAt, liveAt);
  if (found < 0) context.reply.Set(reply::kAccessDb);
  return found;
}

void CopyValueSink(void* copy, const char* bytes, int length) noexcept {
  auto* value = static_cast<ValueCopy*>(copy);
  value->bytes.clear();
  if (bytes == nullptr || length <= 0) return;
  // Checked before the copy, so an oversized value costs no allocation.
  if (static_cast<size_t>(length) > value->limit) {
    value->tooLong = true;
    return;
  }
  try {
    value->bytes.assign(bytes, static_cast<size_t>(length));
  } catch (const std::bad_alloc&) {
    value->failed = true;
  }
}

void LogSet(CommandContext& context, const char* key, std::string_view value,
            int keepTtl) {
  if (context.logWrites != 1) return;
  RespArray record;
  record.AddBulk("SET");
  record.AddBulk(key);
  record.AddBulk(value);
  if (keepTtl == 1) record.AddBulk("KEEPTTL");
  context.LogRequest(record);
}

void LogDel(CommandContext& context, const char* key) {
  if (context.logWrites != 1) return;
  RespArray record;
  record.AddBulk("DEL");
  record.AddBulk(key);
  context.LogRequest(record);
}

// Fills counts only at the set bits: shards 5 writes counts[0] and counts[2]. Returns 1 when every
// count was read and at least one of those shards is not held by this thread, which is when
// ReadAsOneStep has to compare counts.
int ChangesOf(CommandContext& context, uint64_t shards, uint64_t* counts) {
  ShardedStore* store = context.services().store;
  if (store == nullptr) return 0;
  bool heldHere = true;
  for (int i = 0; i < store->count(); ++i) {
    if (((shards >> i) & 1u) == 0) continue;
    StoreShard* shard = store->shard(i);
    KvStore* kv = shard->store();
    if (kv == nullptr) return 0;
    counts[i] = kv->changes();
    if (!shard->HeldHere()) heldHere = false;
  }
  // A reader that holds them already needs no second look.
  return heldHere ? 0 : 1;
}

void SetWrongArgs(CommandContext& context, const char* name) {
  std::string& text = context.reply.text();
  text = "-ERR wrong number of arguments for '";
  text += name;
  text += "' command\r\n";
}

void RunSubcommand(CommandContext& context, const RespArray& request,
                   const Subcommand* subcommands, size_t count) {
  const RespBulkString* word = Arg(request, 1);
  for (size_t i = 0; i < count; ++i) {
    if (!IsWord(word, subcommands[i].word)) continue;
    if (context.clientEntry != nullptr) {
      // Noted before the run, so the name is already in place while the subcommand executes.
      context.clientEntry->NoteSubcommand(subcommands[i].shownAs);
    }
    subcommands[i].run(context, request);
    return;
  }
  context.reply.Set(reply::kNotSupported);
}

}  // namespace handler

}  // namespace brindled
