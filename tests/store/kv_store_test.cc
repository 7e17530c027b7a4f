/*
 * Runs a KvStore through its calls and checks the return codes together with the rows left behind,
 * which ReadRawRow shows even when they have expired. The main fixture opens a fresh store for
 * each test, and the parameterized suites build on it to put one table of cases through several
 * operations. Expiry is judged by the clock unless a call is given a moment as its last argument.
 * HookedStore lets a test act between an expired read and the delete that follows it.
 */
#include "store/kv_store.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "tests/store/test_database.h"

using brindled::InsertOnly;
using brindled::KvStore;
using brindled::NowMs;
using brindled::UpdateOnly;
using brindled::Upsert;

namespace {

constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kFarPast = 1;  // 1970, expired by the liveness rule
// In milliseconds, the unit of NowMs() and of stored expiries.
constexpr int64_t kMinute = 60 * 1000;

// What a Get handed to its sink.
struct SinkRecord {
  int calls = 0;
  // Kept apart from bytes, since a null pointer and an empty string would otherwise look the same
  // in the record.
  bool nullBytes = false;
  std::string bytes;
};

// Sink for Get and GetEntry. The context may be null, for tests that look only at the return code
// and the row. Bytes are copied by length, so zero bytes inside a value are kept.
void RecordSink(void* context, const char* bytes, int length) {
  auto* record = static_cast<SinkRecord*>(context);
  if (record == nullptr) return;
  ++record->calls;
  record->nullBytes = bytes == nullptr;
  if (bytes != nullptr)
    record->bytes.assign(bytes, static_cast<size_t>(length));
}

// A store whose gap between an expired read and its delete can be filled.
class HookedStore : public KvStore {
 public:
  // Empty unless a test sets it, and then the store behaves like a plain KvStore.
  std::function<void(int db, const char* key)> beforeDelete;

 protected:
  // Runs in the middle of a store operation, after the row was read as expired and before it is
  // deleted. The callback may call the same store again, as the rewrite tests do.
  void BeforeExpiredDelete(int db, const char* key) override {
    if (beforeDelete) beforeDelete(db, key);
  }
};

class KvStoreTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running against a store that did not open.
  void SetUp() override { ASSERT_EQ(store_.Open(), 1); }

  // The value goes with its own length and may hold zero bytes, while the key goes as a C string
  // and ends at its first one. No moment is passed, so the mode is judged by the clock.
  int PutValue(const std::string& key, const std::string& value,
               int64_t expireAt = 0, int mode = Upsert, int db = 0) {
    return store_.Put(db, key.c_str(), static_cast<int>(value.size()),
                      value.data(), expireAt, mode);
  }
  // True for an expired row too, as long as it is still stored; this is how tests tell "reported
  // absent" from "deleted".
  bool RowPresent(const std::string& key, int db = 0) {
    return ReadRawRow(store_, db, key).has_value();
  }

  HookedStore store_;
};

TEST_F(KvStoreTest, PutThenGetHandsTheValueToTheSinkOnce) {
  ASSERT_EQ(PutValue("k", "value"), 1);
  SinkRecord record;
  // No length is negative, so a 5 afterwards shows that Get wrote it.
  int length = -7;
  EXPECT_EQ(store_.Get(0, "k", &length, RecordSink, &record), 1);
  EXPECT_EQ(length, 5);
  EXPECT_EQ(record.calls, 1);
  EXPECT_EQ(record.bytes, "value");
}

TEST_F(KvStoreTest, GetOfAMissingKeyGivesZeroAndNoSinkCall) {
  SinkRecord record;
  int length = -7;
  EXPECT_EQ(store_.Get(0, "nothing", &length, RecordSink, &record), 0);
  // The length is written on a miss as well, so a caller does not go on with an old one.
  EXPECT_EQ(length, 0);
  EXPECT_EQ(record.calls, 0);
}

TEST_F(KvStoreTest, DatabasesAreSeparate) {
  ASSERT_EQ(PutValue("k", "in0", 0, Upsert, 0), 1);
  ASSERT_EQ(PutValue("k", "in15", 0, Upsert, 15), 1);
  std::string text;
  EXPECT_EQ(store_.GetText(15, "k", &text), 1);
  EXPECT_EQ(text, "in15");
  // A database that was never written to answers like one without the key.
  EXPECT_EQ(store_.GetText(3, "k", &text), 0);
  EXPECT_EQ(store_.CountKeys(0), 1);
  EXPECT_EQ(store_.CountKeys(15), 1);
  EXPECT_EQ(store_.CountKeys(3), 0);
}

// Put in every mode against no row, a live row and an expired row that is
// still present; the row is read raw afterwards.
struct PutModeCase {
  const char* name;
  // The row put in place before the call under test; kExpired stores it with kFarPast and nothing
  // reads it in between, so it is still there.
  enum { kNone, kLive, kExpired } before;
  int mode;
  int result;
  // Whether a row is stored afterwards. When false, value and expireAt of the case are not looked
  // at.
  bool present;
  const char* value;
  int64_t expireAt;
};

// Names the case in a failure message, where GoogleTest would otherwise print the bytes of the
// struct.
void PrintTo(const PutModeCase& c, std::ostream* os) { *os << c.name; }

// KvStoreTest already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class PutModeTest : public KvStoreTest,
                    public ::testing::WithParamInterface<PutModeCase> {};

TEST_P(PutModeTest, ChangesTheRowAsTheModeSays) {
  const PutModeCase& c = GetParam();
  if (c.before == PutModeCase::kLive) {
    ASSERT_EQ(PutValue("k", "old", 0), 1);
  }
  if (c.before == PutModeCase::kExpired) {
    ASSERT_EQ(PutValue("k", "old", kFarPast), 1);
  }
  // Taken once, because a second NowMs() in the comparison below could be a later millisecond than
  // the one stored.
  const int64_t newExpiry = NowMs() + kMinute;
  EXPECT_EQ(PutValue("k", "new", c.expireAt == 0 ? 0 : newExpiry, c.mode),
            c.result);
  const auto row = ReadRawRow(store_, 0, "k");
  ASSERT_EQ(row.has_value(), c.present);
  // Absence was expected here, as the assertion above passed, and there is nothing more to
  // compare.
  if (!row) return;
  EXPECT_EQ(row->value, c.value);
  // UpdateOnly on an expired row: the call passes newExpiry, returns 0, and the row must still
  // hold "old" with expiry 1.
  if (c.expireAt == -1) {
    EXPECT_EQ(row->expireAt, kFarPast);  // untouched
  } else {
    EXPECT_EQ(row->expireAt, c.expireAt == 0 ? 0 : newExpiry);
  }
}

// expireAt: 0 for none, 1 for the new expiry, -1 for "the old one stays".
INSTANTIATE_TEST_SUITE_P(
    Modes, PutModeTest,
    ::testing::Values(PutModeCase{"UpsertNew", PutModeCase::kNone, Upsert, 1,
                                  true, "new", 1},
                      PutModeCase{"UpsertLive", PutModeCase::kLive, Upsert, 1,
                                  true, "new", 1},
                      PutModeCase{"UpsertExpired", PutModeCase::kExpired,
                                  Upsert, 1, true, "new", 0},
                      PutModeCase{"InsertOnlyNew", PutModeCase::kNone,
                                  InsertOnly, 1, true, "new", 1},
                      PutModeCase{"InsertOnlyLive", PutModeCase::kLive,
                                  InsertOnly, 0, true, "old", 0},
                      PutModeCase{"InsertOnlyExpired", PutModeCase::kExpired,
                                  InsertOnly, 1, true, "new", 1},
                      PutModeCase{"UpdateOnlyNew", PutModeCase::kNone,
                                  UpdateOnly, 0, false, "", 0},
                      PutModeCase{"UpdateOnlyLive", PutModeCase::kLive,
                                  UpdateOnly, 1, true, "new", 1},
                      PutModeCase{"UpdateOnlyExpired", PutModeCase::kExpired,
                                  UpdateOnly, 0, true, "old", -1},
                      PutModeCase{"OtherModeIsUpsert", PutModeCase::kLive, 7, 1,
                                  true, "new", 1},
                      PutModeCase{"NegativeModeIsUpsert", PutModeCase::kNone,
                                  -1, 1, true, "new", 0}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(KvStoreTest, EmptyValueIsAnEmptyBlobFoundWithNoBytes) {
  // Null bytes are accepted when the length is 0; the second key takes the other way in, a
  // non-null pointer with length 0.
  ASSERT_EQ(store_.Put(0, "k", 0, nullptr, 0, Upsert), 1);
  ASSERT_EQ(PutValue("k2", ""), 1);
  for (const char* key : {"k", "k2"}) {
    const auto row = ReadRawRow(store_, 0, key);
    ASSERT_TRUE(row.has_value()) << key;
    // The stored type has to be a blob and not a database null, so that an empty value stays a
    // value.
    EXPECT_EQ(row->valueType, "blob") << key;
    SinkRecord record;
    int length = -7;
    EXPECT_EQ(store_.Get(0, key, &length, RecordSink, &record), 1) << key;
    EXPECT_EQ(length, 0);
    // An empty value still calls the sink once, with null bytes, whereas a missing key does not
    // call it at all.
    EXPECT_EQ(record.calls, 1);
    EXPECT_TRUE(record.nullBytes);
  }
}

TEST_F(KvStoreTest, ValuesKeepZeroBytesAndExactLength) {
  // The length is given because the value starts with a zero byte; built from the literal alone
  // the string would be empty.
  const std::string value("\0a\0b\0", 5);
  ASSERT_EQ(PutValue("k", value), 1);
  SinkRecord record;
  int length = 0;
  EXPECT_EQ(store_.Get(0, "k", &length, RecordSink, &record), 1);
  EXPECT_EQ(length, 5);
  EXPECT_EQ(record.bytes, value);
}

TEST_F(KvStoreTest, GetTextKeepsEveryByte) {
  ASSERT_EQ(PutValue("k", std::string("ab\0cd", 5)), 1);
  ASSERT_EQ(PutValue("lead", std::string("\0x", 2)), 1);
  // Old text in the output shows that a found value replaces it rather than being appended.
  std::string text = "stale";
  EXPECT_EQ(store_.GetText(0, "k", &text), 1);
  EXPECT_EQ(text, std::string("ab\0cd", 5));
  EXPECT_EQ(store_.GetText(0, "lead", &text), 1);
  EXPECT_EQ(text, std::string("\0x", 2));
  text = "stale";
  EXPECT_EQ(store_.GetText(0, "missing", &text), 0);
  // A miss empties the text, unlike an error, which leaves it as it was.
  EXPECT_EQ(text, "");
}

TEST_F(KvStoreTest, KeyEndsAtItsFirstZeroByte) {
  // The bytes after the first zero are part of the array but not of the key, so the row is stored
  // under "ab".
  const char key[] = {'a', 'b', '\0', 'c', 'd', '\0'};
  ASSERT_EQ(store_.Put(0, key, 1, "v", 0, Upsert), 1);
  EXPECT_TRUE(RowPresent("ab"));
  EXPECT_EQ(store_.Exists(0, "ab"), 1);
  EXPECT_EQ(store_.CountKeys(0), 1);
}

TEST_F(KvStoreTest, EmptyOrMissingKeyIsAnErrorWithoutTouchingTheTable) {
  std::string text = "untouched";
  int length = 0;
  // The cast gives both list entries the type const char*, without which the loop's list type
  // could not be deduced.
  for (const char* key : {"", static_cast<const char*>(nullptr)}) {
    EXPECT_EQ(store_.Put(0, key, 1, "v", 0, Upsert), -1);
    EXPECT_EQ(store_.Get(0, key, &length, RecordSink, nullptr), -1);
    EXPECT_EQ(store_.GetText(0, key, &text), -1);
  }
  EXPECT_EQ(text, "untouched");
  EXPECT_EQ(store_.CountKeys(0), 0);
  // For a null key these three answer 0, the same as for a missing row, while Put, Get and GetText
  // answer -1.
  EXPECT_EQ(store_.Exists(0, nullptr), 0);
  EXPECT_EQ(store_.Delete(0, nullptr), 0);
  EXPECT_EQ(store_.SetExpire(0, nullptr, 5), 0);
}

TEST_F(KvStoreTest, NegativeLengthOrMissingBytesIsAnError) {
  // Both calls are refused before a row is written: a negative length even with bytes present, and
  // a positive length without bytes.
  EXPECT_EQ(store_.Put(0, "k", -1, "v", 0, Upsert), -1);
  EXPECT_EQ(store_.Put(0, "k", 3, nullptr, 0, Upsert), -1);
  EXPECT_FALSE(RowPresent("k"));
}

TEST_F(KvStoreTest, DeleteReportsWhetherARowWent) {
  ASSERT_EQ(PutValue("k", "v"), 1);
  EXPECT_EQ(store_.Delete(1, "k"), 0);  // other database
  EXPECT_EQ(store_.Delete(0, "k"), 1);
  EXPECT_EQ(store_.Delete(0, "k"), 0);
  EXPECT_FALSE(RowPresent("k"));
}

TEST_F(KvStoreTest, SetExpireChangesALiveRowAndZeroRemovesTheExpiry) {
  EXPECT_EQ(store_.SetExpire(0, "k", NowMs() + kMinute), 0);
  ASSERT_EQ(PutValue("k", "v", kFarPast), 1);
  // The expired row is not given a new life.
  EXPECT_EQ(store_.SetExpire(0, "k", 0), 0);
  // Still the old expiry, so the refused call did not write before reporting 0.
  EXPECT_EQ(ReadRawRow(store_, 0, "k")->expireAt, kFarPast);
  // An upsert replaces the expired row, which makes the key live again for the calls that follow.
  ASSERT_EQ(PutValue("k", "v", NowMs() + kMinute), 1);
  // Zero stands for "no expiry" and is stored as such; it is not taken as a moment in 1970 that
  // has passed.
  EXPECT_EQ(store_.SetExpire(0, "k", 0), 1);
  EXPECT_EQ(store_.Exists(0, "k"), 1);
  const int64_t later = NowMs() + kMinute;
  EXPECT_EQ(store_.SetExpire(0, "k", later), 1);
  EXPECT_EQ(ReadRawRow(store_, 0, "k")->expireAt, later);
  // Same value again still counts as a changed row.
  EXPECT_EQ(store_.SetExpire(0, "k", later), 1);
}

TEST_F(KvStoreTest, GetTtlOfMissingKeySetsTheDefaults) {
  // Neither start value is one of the defaults, so both outputs are seen to be written although
  // the result is 0.
  int64_t remaining = 123;
  int hasExpiry = 7;
  EXPECT_EQ(store_.GetTtl(0, "k", &remaining, &hasExpiry), 0);
  EXPECT_EQ(remaining, -1);
  EXPECT_EQ(hasExpiry, 0);
}

TEST_F(KvStoreTest, GetTtlReportsNoExpiryAndRemainingTime) {
  ASSERT_EQ(PutValue("plain", "v", 0), 1);
  ASSERT_EQ(PutValue("timed", "v", NowMs() + kMinute), 1);
  ASSERT_EQ(PutValue("far", "v", kInt64Max), 1);
  int64_t remaining = 123;
  int hasExpiry = 7;
  EXPECT_EQ(store_.GetTtl(0, "plain", &remaining, &hasExpiry), 1);
  // Without an expiry the remaining time is 0, so it must be read together with hasExpiry: 0 with
  // hasExpiry 1 means a row in its last millisecond.
  EXPECT_EQ(remaining, 0);
  EXPECT_EQ(hasExpiry, 0);
  EXPECT_EQ(store_.GetTtl(0, "timed", &remaining, &hasExpiry), 1);
  EXPECT_EQ(hasExpiry, 1);
  EXPECT_GT(remaining, 0);
  // Equality is allowed because the clock may not have moved since the row was put.
  EXPECT_LE(remaining, kMinute);
  EXPECT_EQ(store_.GetTtl(0, "far", &remaining, &hasExpiry), 1);
  EXPECT_EQ(hasExpiry, 1);
  // The remaining time is close to the largest int64_t less the current time. The minute of slack
  // covers any difference between the clock reading inside the call and the one made here.
  EXPECT_GT(remaining, kInt64Max - NowMs() - kMinute);
}

// Each operation that applies an expiry rule, against one stored expiry.
struct ExpiryCase {
  const char* name;
  int64_t expireAt;  // kNowPlusMinute and kNowMinusOne are filled in
  int get;           // result of Get (and GetText)
  int exists;
  // A column of its own because GetTtl differs from the other reads on negative expiries: it
  // treats them as expired.
  int ttl;     // result of GetTtl
  bool swept;  // taken by DeleteExpired
};
// Markers that StoredExpiry() replaces when the test runs. The case table is built at program
// start, so a moment computed there would be older than intended by then. Both are negative values
// that no case stores as they stand.
constexpr int64_t kNowPlusMinute = -1000000001;
constexpr int64_t kNowMinusOne = -1000000002;

void PrintTo(const ExpiryCase& c, std::ostream* os) { *os << c.name; }

class ExpiryRuleTest : public KvStoreTest,
                       public ::testing::WithParamInterface<ExpiryCase> {
 protected:
  // Turns a marker into a moment at the time of the call; other expiries pass through unchanged.
  // One millisecond back is the nearest expired value, since an expiry equal to now is still live.
  int64_t StoredExpiry() const {
    const int64_t e = GetParam().expireAt;
    if (e == kNowPlusMinute) return NowMs() + kMinute;
    if (e == kNowMinusOne) return NowMs() - 1;
    return e;
  }
  // An upsert stores any expiry as given, so a moment already past still yields a row for the
  // operation to find.
  void PutRow() { ASSERT_EQ(PutValue("k", "v", StoredExpiry()), 1); }
};

TEST_P(ExpiryRuleTest, GetFindsOrDeletes) {
  PutRow();
  int length = 0;
  EXPECT_EQ(store_.Get(0, "k", &length, RecordSink, nullptr) == 1 ? 1 : 0,
            GetParam().get);
  // Get removes a row it finds expired, so after the call presence and result have to agree.
  EXPECT_EQ(RowPresent("k"), GetParam().get == 1);
}

TEST_P(ExpiryRuleTest, GetEntryFindsWithTheStoredExpiryOrDeletes) {
  PutRow();
  int length = 0;
  // Starts at a value other than 0, so that the 0 expected on a miss shows a write.
  int64_t expireAt = -1;
  const int found =
      store_.GetEntry(0, "k", &length, RecordSink, nullptr, &expireAt);
  EXPECT_EQ(found == 1 ? 1 : 0, GetParam().get);
  EXPECT_EQ(RowPresent("k"), GetParam().get == 1);
  if (found == 1) {
    // The stored expiry comes out as it is, including 0 for none and negative values; it is not
    // turned into a remaining time.
    EXPECT_EQ(expireAt, ReadRawRow(store_, 0, "k")->expireAt);
  } else {
    EXPECT_EQ(expireAt, 0);
  }
}

TEST_P(ExpiryRuleTest, GetTextFindsOrDeletes) {
  PutRow();
  std::string text;
  EXPECT_EQ(store_.GetText(0, "k", &text), GetParam().get);
  EXPECT_EQ(RowPresent("k"), GetParam().get == 1);
}

TEST_P(ExpiryRuleTest, ExistsFindsOrDeletes) {
  PutRow();
  EXPECT_EQ(store_.Exists(0, "k"), GetParam().exists);
  // Exists deletes as well, although it only answers yes or no.
  EXPECT_EQ(RowPresent("k"), GetParam().exists == 1);
}

TEST_P(ExpiryRuleTest, GetTtlFindsOrDeletes) {
  PutRow();
  int64_t remaining = 0;
  int hasExpiry = 0;
  // With expiry -5000 Get and Exists find the row, but GetTtl returns 0 and removes it.
  EXPECT_EQ(store_.GetTtl(0, "k", &remaining, &hasExpiry), GetParam().ttl);
  EXPECT_EQ(RowPresent("k"), GetParam().ttl == 1);
  if (GetParam().ttl == 0) {
    // Only the sign is checked: for the smallest int64_t, expiry minus now would not fit in an
    // int64_t.
    EXPECT_LE(remaining, 0);
  }
}

TEST_P(ExpiryRuleTest, SweepTakesOnlyExpiredRows) {
  PutRow();
  EXPECT_EQ(store_.DeleteExpired(10), GetParam().swept ? 1 : 0);
  // The sweep leaves negative expiries alone; it follows the rule of Get and not that of GetTtl.
  EXPECT_EQ(RowPresent("k"), !GetParam().swept);
}

TEST_P(ExpiryRuleTest, CountIncludesEveryPresentRowKeyWalkTheLiveOnes) {
  PutRow();
  // CountKeys applies no expiry rule and counts rows as stored, so even an expired one gives 1.
  EXPECT_EQ(store_.CountKeys(0), 1);
  EXPECT_EQ(store_.ListKeysAfter(0, nullptr, 0, 10, nullptr, nullptr),
            GetParam().get);
  // Neither call deletes: the key walk passes over an expired row but leaves it in place, unlike
  // the single-key reads.
  EXPECT_TRUE(RowPresent("k"));
}

// Three groups: 0 and future expiries are live everywhere, past positive ones are expired
// everywhere, and negative ones are live for all but GetTtl. Int64Max and Int64Min stand at the
// ends of the range, where arithmetic on the expiry could overflow.
INSTANTIATE_TEST_SUITE_P(
    Boundaries, ExpiryRuleTest,
    ::testing::Values(ExpiryCase{"None", 0, 1, 1, 1, false},
                      ExpiryCase{"Future", kNowPlusMinute, 1, 1, 1, false},
                      ExpiryCase{"Int64Max", kInt64Max, 1, 1, 1, false},
                      ExpiryCase{"JustPast", kNowMinusOne, 0, 0, 0, true},
                      ExpiryCase{"FarPast", kFarPast, 0, 0, 0, true},
                      ExpiryCase{"MinusOne", -1, 1, 1, 0, false},
                      ExpiryCase{"Negative", -5000, 1, 1, 0, false},
                      ExpiryCase{"Int64Min", kInt64Min, 1, 1, 0, false}),
    [](const auto& test) { return std::string(test.param.name); });

// Every operation judges a row whose expiry is 1000 at the moment it is
// given: live before, absent after, and live at kEveryRowLive whatever the
// clock.
struct MomentCase {
  const char* name;
  // Passed as the last argument of the operation under test.
  int64_t now;
  bool live;
};

void PrintTo(const MomentCase& c, std::ostream* os) { *os << c.name; }

class JudgedAtTest : public KvStoreTest,
                     public ::testing::WithParamInterface<MomentCase> {
 protected:
  // Long past by the real clock, so a call that ignored its moment would find the row expired and
  // fail the cases at 999 and 1000.
  static constexpr int64_t kStoredExpiry = 1000;
  // Put without a moment, which makes no difference to an upsert: it writes whether the old row is
  // live or not.
  void PutRow() { ASSERT_EQ(PutValue("k", "old", kStoredExpiry), 1); }
  std::optional<RawRow> Row() { return ReadRawRow(store_, 0, "k"); }
};

TEST_P(JudgedAtTest, InsertOnlyTakesOnlyAnExpiredRow) {
  PutRow();
  const MomentCase& c = GetParam();
  // At 999 and 1000 the row is live and blocks the insert; at 1001 it is expired and gets replaced
  // as if it were not there.
  EXPECT_EQ(store_.Put(0, "k", 3, "new", 0, InsertOnly, c.now), c.live ? 0 : 1);
  EXPECT_EQ(Row()->value, c.live ? "old" : "new");
}

TEST_P(JudgedAtTest, UpdateOnlyChangesOnlyALiveRow) {
  PutRow();
  const MomentCase& c = GetParam();
  EXPECT_EQ(store_.Put(0, "k", 3, "new", 0, UpdateOnly, c.now), c.live ? 1 : 0);
  // A refused update leaves the expired row in place with its old value; it neither revives nor
  // removes it.
  EXPECT_EQ(Row()->value, c.live ? "new" : "old");
}

TEST_P(JudgedAtTest, SetExpireChangesOnlyALiveRow) {
  PutRow();
  const MomentCase& c = GetParam();
  EXPECT_EQ(store_.SetExpire(0, "k", 0, c.now), c.live ? 1 : 0);
  // The refused call keeps the stored expiry at 1000, so the row stays expired for later calls at
  // the same moment.
  EXPECT_EQ(Row()->expireAt, c.live ? 0 : kStoredExpiry);
}

TEST_P(JudgedAtTest, DeleteRemovesOnlyALiveRow) {
  PutRow();
  EXPECT_EQ(store_.Delete(0, "k", GetParam().now), GetParam().live ? 1 : 0);
  // Delete does not touch an expired row: it returns 0 and the row stays stored until a lazy read
  // or the sweep takes it.
  EXPECT_EQ(Row().has_value(), !GetParam().live);
}

TEST_P(JudgedAtTest, ReadsFindOnlyALiveRow) {
  PutRow();
  const MomentCase& c = GetParam();
  std::string text;
  // The walk comes first because it deletes nothing; GetText below removes the row when it is
  // expired.
  EXPECT_EQ(store_.ListKeysAfter(0, nullptr, 0, 10, nullptr, nullptr, c.now),
            c.live ? 1 : 0);
  EXPECT_EQ(store_.GetText(0, "k", &text, c.now), c.live ? 1 : 0);
  EXPECT_EQ(Row().has_value(), c.live);
  // The read above may have removed the row, so it is put back before the next one is tried.
  PutRow();
  EXPECT_EQ(store_.Exists(0, "k", c.now), c.live ? 1 : 0);
  EXPECT_EQ(Row().has_value(), c.live);
  // As the count includes expired rows, 0 here means that Exists really removed the row.
  EXPECT_EQ(store_.CountKeys(0), c.live ? 1 : 0);
  // TTL agrees with GET, also at the expiry's very millisecond: 0 ms left.
  PutRow();
  int64_t remaining = -5;
  int hasExpiry = 0;
  EXPECT_EQ(store_.GetTtl(0, "k", &remaining, &hasExpiry, c.now),
            c.live ? 1 : 0);
  EXPECT_EQ(Row().has_value(), c.live);
  if (c.live) {
    EXPECT_EQ(hasExpiry, 1);
    // At 999 this is 1 and at 1000 it is 0, with hasExpiry 1 in both cases.
    EXPECT_EQ(remaining, kStoredExpiry - c.now);
  } else {
    // At 1001 the difference is -1, still handed out although the row counts as absent.
    EXPECT_LT(remaining, 0);
  }
}

// The three moments around 1000 fix the boundary to the millisecond. ByTheClock takes its value
// when the table is built, which is early enough, as any present time lies far beyond 1000.
INSTANTIATE_TEST_SUITE_P(
    Moments, JudgedAtTest,
    ::testing::Values(MomentCase{"Before", 999, true},
                      MomentCase{"AtTheExpiry", 1000, true},
                      MomentCase{"After", 1001, false},
                      MomentCase{"ByTheClock", NowMs(), false},
                      MomentCase{"EveryRowLive", KvStore::kEveryRowLive, true}),
    [](const auto& test) { return std::string(test.param.name); });

// An expiry equal to the current millisecond: live for Get, Exists, GetTtl
// (0 ms left) and the sweep. The check counts only when the clock did not
// move past the stored millisecond during the operation.
TEST_F(KvStoreTest, ExpiryEqualToNowIsLiveForEveryRead) {
  int checked = 0;
  // Stops after three attempts that stayed within one millisecond; the limit of 1000 keeps a slow
  // machine from looping for ever.
  for (int attempt = 0; attempt < 1000 && checked < 3; ++attempt) {
    const int64_t now = NowMs();
    ASSERT_EQ(PutValue("k", "v", now), 1);
    int length = 0;
    const int get = store_.Get(0, "k", &length, RecordSink, nullptr);
    const int exists = store_.Exists(0, "k");
    int64_t remaining = -1;
    int hasExpiry = 0;
    const int ttl = store_.GetTtl(0, "k", &remaining, &hasExpiry);
    // Sweeping last matters: the earlier reads need the row, and a swept count of 0 shows that
    // they and the sweep agree on it.
    const int swept = store_.DeleteExpired(10);
    // The results are collected first and judged only after this second clock reading. If the
    // clock has moved, any of the calls may rightly have seen the row as expired, so the attempt
    // is dropped.
    if (NowMs() != now) continue;
    EXPECT_EQ(get, 1);
    EXPECT_EQ(exists, 1);
    EXPECT_EQ(ttl, 1);
    EXPECT_EQ(remaining, 0);
    EXPECT_EQ(swept, 0);
    ++checked;
  }
  // Without this the test would pass with nothing checked.
  EXPECT_GT(checked, 0) << "the clock moved during every attempt";
}

// A walk in slices: each resumes after the last key seen, in key order,
// and skips expired rows and other databases.
TEST_F(KvStoreTest, KeysAfterACursorComeInKeyOrderUpToTheLimit) {
  // Put in mixed order, so the sorted results must come from the walk and not from the order of
  // insertion.
  for (const char* key : {"b", "a", "d", "c", "ab"}) {
    ASSERT_EQ(PutValue(key, "v"), 1);
  }
  ASSERT_EQ(PutValue("bb", "v", 1), 1);  // expired long ago
  ASSERT_EQ(PutValue("x", "v", 0, Upsert, 1), 1);
  struct Case {
    // The walk starts strictly after this key, which need not exist: "ba" is not stored and still
    // leads on to "c".
    const char* after;
    int limit;
    // The expected return value, the number of keys handed to the sink.
    int visited;
    std::vector<std::string> keys;
  };
  // With limit 2 the first slice gives "a" and "ab", and passing "ab" back in gives "b" and "c",
  // with no key repeated or lost. The expired "bb" lies between "b" and "c" and takes up no place
  // in the limit.
  const Case cases[] = {
      {"", 10, 5, {"a", "ab", "b", "c", "d"}},
      {"", 2, 2, {"a", "ab"}},
      {"ab", 2, 2, {"b", "c"}},
      {"b", 10, 2, {"c", "d"}},
      {"ba", 10, 2, {"c", "d"}},
      {"d", 10, 0, {}},
      {"", 0, 0, {}},
  };
  // Captures nothing; the vector to fill arrives through the context pointer. Keys are built by
  // length, as the sink is given one.
  auto sink = [](void* context, const char* bytes, int length) {
    static_cast<std::vector<std::string>*>(context)->emplace_back(
        bytes, static_cast<size_t>(length));
  };
  for (const Case& c : cases) {
    std::vector<std::string> keys;
    EXPECT_EQ(
        store_.ListKeysAfter(0, c.after, static_cast<int>(std::strlen(c.after)),
                             c.limit, sink, &keys),
        c.visited)
        << c.after << " " << c.limit;
    EXPECT_EQ(keys, c.keys) << c.after << " " << c.limit;
  }
  std::vector<std::string> other;
  // A null cursor with length 0 starts at the first key, just like the empty string in the cases
  // above.
  EXPECT_EQ(store_.ListKeysAfter(1, nullptr, 0, 10, sink, &other), 1);
  EXPECT_EQ(other, (std::vector<std::string>{"x"}));
}

// The same walk held below an end: the keys of one prefix.
TEST_F(KvStoreTest, KeysBetweenTwoBoundsComeInKeyOrderUpToTheLimit) {
  // Keys are ordered by unsigned bytes, so "ab\xff" comes after "abc" and still before "ac". That
  // makes "ac", the prefix "ab" with its last byte raised by one, an end that leaves out no key
  // starting with "ab".
  for (const char* key : {"a", "ab", "abc", "ab\xff", "ac", "b"}) {
    ASSERT_EQ(PutValue(key, "v"), 1);
  }
  ASSERT_EQ(PutValue("abd", "v", 1), 1);  // expired long ago
  // Inside the bounds by name but in database 1, so the walk over database 0 must not show it.
  ASSERT_EQ(PutValue("abx", "v", 0, Upsert, 1), 1);
  struct Case {
    const char* after;
    // Exclusive like after: between "ab" and "abc" there is nothing, since neither bound is itself
    // returned.
    const char* before;
    int limit;
    int visited;
    std::vector<std::string> keys;
  };
  // The first case leaves out "a" at the start and "ac" at the end and passes over the expired
  // "abd", which leaves three keys. With limit 2 the same range stops after "abc".
  const Case cases[] = {
      {"a", "ac", 10, 3, {"ab", "abc", "ab\xff"}},
      {"a", "ac", 2, 2, {"ab", "abc"}},
      {"abc", "ac", 10, 1, {"ab\xff"}},
      {"", "ab", 10, 1, {"a"}},
      {"ab", "abc", 10, 0, {}},
      {"b", "c", 10, 0, {}},
      {"a", "ac", 0, 0, {}},
  };
  auto sink = [](void* context, const char* bytes, int length) {
    static_cast<std::vector<std::string>*>(context)->emplace_back(
        bytes, static_cast<size_t>(length));
  };
  for (const Case& c : cases) {
    std::vector<std::string> keys;
    EXPECT_EQ(
        store_.ListKeysBetween(
            0, c.after, static_cast<int>(std::strlen(c.after)), c.before,
            static_cast<int>(std::strlen(c.before)), c.limit, sink, &keys),
        c.visited)
        << c.after << " " << c.before << " " << c.limit;
    EXPECT_EQ(keys, c.keys) << c.after << " " << c.before << " " << c.limit;
  }
}

TEST_F(KvStoreTest, ClearDbEmptiesOneDatabaseAndClearAllEvery) {
  ASSERT_EQ(PutValue("a", "v", 0, Upsert, 0), 1);
  ASSERT_EQ(PutValue("b", "v", 0, Upsert, 1), 1);
  ASSERT_EQ(PutValue("c", "v", 0, Upsert, 2), 1);
  // The 1 means done and is not a number of rows, as clearing the empty database 9 below shows.
  EXPECT_EQ(store_.ClearDb(1), 1);
  EXPECT_EQ(store_.CountKeys(1), 0);
  // Clearing one database leaves the rows of its neighbours.
  EXPECT_EQ(store_.CountKeys(0), 1);
  EXPECT_EQ(store_.ClearDb(9), 1);  // nothing to clear is still done
  EXPECT_EQ(store_.ClearAll(), 1);
  EXPECT_EQ(store_.CountKeys(0), 0);
  EXPECT_EQ(store_.CountKeys(2), 0);
}

TEST_F(KvStoreTest, SweepHonoursItsLimitAndCoversEveryDatabase) {
  // One expired row in each of the databases 0 to 11, so a sweep that looked at a single database
  // could not reach the limit.
  for (int i = 0; i < 12; ++i) {
    // Appended, not "e" + ...: GCC 12 warns falsely on that form.
    std::string key = "e";
    key += std::to_string(i);
    ASSERT_EQ(PutValue(key, "v", kFarPast, Upsert, i % 16), 1);
  }
  ASSERT_EQ(PutValue("live", "v", 0), 1);
  // The limit holds for the whole call across databases: twelve rows go as 5, 5 and 2, and then
  // none are left.
  EXPECT_EQ(store_.DeleteExpired(5), 5);
  EXPECT_EQ(store_.DeleteExpired(5), 5);
  EXPECT_EQ(store_.DeleteExpired(5), 2);
  EXPECT_EQ(store_.DeleteExpired(5), 0);
  EXPECT_TRUE(RowPresent("live"));
  int total = 0;
  for (int db = 0; db < 16; ++db) total += store_.CountKeys(db);
  // Expired rows would still be counted here, so a total of 1 means that just the live row is
  // stored.
  EXPECT_EQ(total, 1);
}

TEST_F(KvStoreTest, SweepWithNoPositiveLimitDeletesNothing) {
  ASSERT_EQ(PutValue("e", "v", kFarPast), 1);
  EXPECT_EQ(store_.DeleteExpired(0), 0);
  // A negative limit must not reach the database as "no limit"; it deletes nothing, the same as 0.
  EXPECT_EQ(store_.DeleteExpired(-1), 0);
  EXPECT_TRUE(RowPresent("e"));
}

// Each store is a database of its own: a shard's rows are nobody else's.
TEST_F(KvStoreTest, TwoStoresAreTwoDatabases) {
  KvStore other;
  ASSERT_EQ(other.Open(), 1);
  ASSERT_EQ(PutValue("k", "first"), 1);
  EXPECT_EQ(other.Exists(0, "k"), 0);
  // The same key and database number as in the first store, so shared storage would show up as
  // "second" in the read below.
  ASSERT_EQ(other.Put(0, "k", 6, "second", 0, Upsert), 1);
  std::string text;
  EXPECT_EQ(store_.GetText(0, "k", &text), 1);
  EXPECT_EQ(text, "first");
}

// A write made between an expired read and its delete (by whoever holds the
// shard in that gap) must survive, whatever lazy read or sweep made the
// read.
struct RewriteCase {
  const char* name;
  const char* operation;  // "get", "gettext", "exists", "getttl", "sweep"
  // Written by the hook while the operation is under way; the row was first stored with kFarPast.
  int64_t rewrittenExpiry;
  // Whether the rewritten row is still stored once the operation has finished.
  bool rowSurvives;
};

void PrintTo(const RewriteCase& c, std::ostream* os) { *os << c.name; }

class RewriteBeforeDeleteTest
    : public KvStoreTest,
      public ::testing::WithParamInterface<RewriteCase> {};

TEST_P(RewriteBeforeDeleteTest, DeletesOnlyAStillExpiredRow) {
  const RewriteCase& c = GetParam();
  // Stored in database 3 rather than the default 0, so the hook check shows that the database
  // number is passed on.
  ASSERT_EQ(PutValue("k", "old", kFarPast, Upsert, 3), 1);
  int hookCalls = 0;
  // Overwrites the row inside the gap. The delete that follows must look at the row as it is now
  // and not rely on the earlier read.
  store_.beforeDelete = [&](int db, const char* key) {
    ++hookCalls;
    EXPECT_EQ(db, 3);
    EXPECT_STREQ(key, "k");
    EXPECT_EQ(store_.Put(db, key, 3, "new", c.rewrittenExpiry, Upsert,
                         KvStore::kEveryRowLive),
              1);
  };
  // A std::string, so that the comparisons below are made on the text and not on pointers.
  const std::string op = c.operation;
  int length = 0;
  std::string text;
  int64_t remaining = 0;
  int hasExpiry = 0;
  if (op == "get") {
    // The answer stays 0 even when the hook has stored a live row: the read reports what it saw
    // first and does not read again.
    EXPECT_EQ(store_.Get(3, "k", &length, RecordSink, nullptr), 0);
  } else if (op == "gettext") {
    EXPECT_EQ(store_.GetText(3, "k", &text), 0);
  } else if (op == "exists") {
    EXPECT_EQ(store_.Exists(3, "k"), 0);
  } else if (op == "getttl") {
    EXPECT_EQ(store_.GetTtl(3, "k", &remaining, &hasExpiry), 0);
  } else {
    // The sweep counts rows it really deleted, so a row rescued by the rewrite is not in the
    // result.
    EXPECT_EQ(store_.DeleteExpired(10), c.rowSurvives ? 0 : 1);
  }
  // Exactly one call also shows that the operation does not start over after the rewrite.
  EXPECT_EQ(hookCalls, 1);
  const auto row = ReadRawRow(store_, 3, "k");
  ASSERT_EQ(row.has_value(), c.rowSurvives);
  if (row) {
    EXPECT_EQ(row->value, "new");
    EXPECT_EQ(row->expireAt, c.rewrittenExpiry);
  }
}

// Expiry 2 is still in the past but differs from the 1 first stored, so the delete has to test for
// expiry and not for an unchanged value. With -5 the outcome depends on the operation: Get and the
// sweep keep the row, while GetTtl deletes it by its own rule for negative expiries.
INSTANTIATE_TEST_SUITE_P(
    LazyAndSwept, RewriteBeforeDeleteTest,
    ::testing::Values(
        RewriteCase{"GetKeepsPersistent", "get", 0, true},
        RewriteCase{"GetKeepsFuture", "get", kInt64Max, true},
        RewriteCase{"GetKeepsNegative", "get", -5, true},
        RewriteCase{"GetDeletesStillExpired", "get", 2, false},
        RewriteCase{"GetTextKeepsPersistent", "gettext", 0, true},
        RewriteCase{"ExistsKeepsPersistent", "exists", 0, true},
        RewriteCase{"ExistsKeepsFuture", "exists", kInt64Max, true},
        RewriteCase{"ExistsDeletesStillExpired", "exists", 2, false},
        RewriteCase{"GetTtlKeepsPersistent", "getttl", 0, true},
        RewriteCase{"GetTtlKeepsFuture", "getttl", kInt64Max, true},
        RewriteCase{"GetTtlDeletesNegative", "getttl", -5, false},
        RewriteCase{"GetTtlDeletesStillExpired", "getttl", 2, false},
        RewriteCase{"SweepKeepsPersistent", "sweep", 0, true},
        RewriteCase{"SweepKeepsFuture", "sweep", kInt64Max, true},
        RewriteCase{"SweepKeepsNegative", "sweep", -5, true},
        RewriteCase{"SweepDeletesStillExpired", "sweep", 2, false}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(KvStoreTest, ReadOfARowDeletedBeforeTheLazyDeleteIsStillAbsent) {
  ASSERT_EQ(PutValue("k", "old", kFarPast), 1);
  // The Delete inside the gap returns 0 and leaves the expired row, so its removal, checked at the
  // end, is the work of Exists itself.
  store_.beforeDelete = [&](int db, const char* key) {
    // An expired row is not a DEL's to delete.
    EXPECT_EQ(store_.Delete(db, key), 0);
  };
  EXPECT_EQ(store_.Exists(0, "k"), 0);
  EXPECT_FALSE(RowPresent("k"));
}

// Fault injection: a store that never opened, and names that cannot open.
// What a reader of several shards looks out for: every change it could
// see counts once, and nothing else does.
TEST_F(KvStoreTest, ChangesCountWhatAReaderCanSee) {
  struct Step {
    const char* what;
    std::function<void(KvStore&)> run;
    // By how much changes() must rise during this one step.
    uint64_t counted;
  };
  // The steps share one store and build on each other, so their order matters: the later steps on
  // "k" need the row from the first, and the sweep needs the expired "e" put just before it.
  // Removing that row counts 0 because readers already saw it as absent. Clearing counts 1 even
  // for database 3, which holds nothing.
  const std::vector<Step> steps = {
      {"a new row", [](KvStore& s) { (void)s.Put(0, "k", 1, "v", 0, Upsert); }, 1},
      {"a read", [](KvStore& s) { (void)s.Exists(0, "k"); }, 0},
      {"an insert that finds the row",
       [](KvStore& s) { (void)s.Put(0, "k", 1, "w", 0, InsertOnly); }, 0},
      {"an update of a missing row",
       [](KvStore& s) { (void)s.Put(0, "m", 1, "w", 0, UpdateOnly); }, 0},
      {"an expiry", [](KvStore& s) { (void)s.SetExpire(0, "k", NowMs() + 60000); }, 1},
      {"a delete of a missing row", [](KvStore& s) { (void)s.Delete(0, "m"); }, 0},
      {"a delete", [](KvStore& s) { (void)s.Delete(0, "k"); }, 1},
      {"a row that expires at once",
       [](KvStore& s) { (void)s.Put(0, "e", 1, "v", 1, Upsert); }, 1},
      {"the removal of an expired row",
       [](KvStore& s) { (void)s.DeleteExpired(10); }, 0},
      {"a database cleared", [](KvStore& s) { (void)s.ClearDb(3); }, 1},
      {"every database cleared", [](KvStore& s) { (void)s.ClearAll(); }, 1},
  };
  for (const Step& step : steps) {
    // The counter runs on from step to step, so each step is measured by its difference.
    const uint64_t before = store_.changes();
    step.run(store_);
    EXPECT_EQ(store_.changes() - before, step.counted) << step.what;
  }
}

TEST(KvStoreClosedTest, EveryOperationFailsWithoutAConnection) {
  KvStore store;
  int length = 0;
  std::string text;
  // Start values that would not come out of a lookup here. On an open store a missing key writes
  // -1 and 0 instead, so the outputs tell the two cases apart although both return 0.
  int64_t remaining = 55;
  int hasExpiry = 55;
  EXPECT_EQ(store.connection(), nullptr);
  EXPECT_EQ(store.Put(0, "k", 1, "v", 0, Upsert), -1);
  EXPECT_EQ(store.Get(0, "k", &length, RecordSink, nullptr), -1);
  EXPECT_EQ(store.GetText(0, "k", &text), -1);
  // Exists, SetExpire, GetTtl and the two clears answer 0 without a connection; the other calls
  // answer -1.
  EXPECT_EQ(store.Exists(0, "k"), 0);
  EXPECT_EQ(store.Delete(0, "k"), -1);
  EXPECT_EQ(store.SetExpire(0, "k", 1), 0);
  EXPECT_EQ(store.GetTtl(0, "k", &remaining, &hasExpiry), 0);
  EXPECT_EQ(remaining, 55);  // outputs left alone
  EXPECT_EQ(hasExpiry, 55);
  EXPECT_EQ(store.CountKeys(0), -1);
  EXPECT_EQ(store.ClearDb(0), 0);
  EXPECT_EQ(store.ClearAll(), 0);
  EXPECT_EQ(store.ListKeysAfter(0, nullptr, 0, 5, nullptr, nullptr), -1);
  EXPECT_EQ(store.DeleteExpired(5), -1);
  // Closing is allowed on a store that was never opened, and twice in a row.
  store.Close();
  store.Close();
}

TEST(KvStoreOpenTest, ReopenStartsAnEmptyDatabase) {
  KvStore store;
  ASSERT_EQ(store.Open(), 1);
  ASSERT_EQ(store.Put(0, "k", 1, "v", 0, Upsert), 1);
  // Opened again without a Close in between; the row from the first database is gone afterwards.
  ASSERT_EQ(store.Open(), 1);
  EXPECT_EQ(store.Exists(0, "k"), 0);
}

// A group of writes in one transaction lands whole; a failed commit (here:
// none begun) reports it.
TEST(KvStoreOpenTest, TransactionHoldsAGroupOfWrites) {
  KvStore store;
  ASSERT_EQ(store.Open(), 1);
  ASSERT_EQ(store.Begin(), 1);
  ASSERT_EQ(store.Put(0, "a", 1, "1", 0, Upsert), 1);
  ASSERT_EQ(store.Put(0, "b", 1, "2", 0, Upsert), 1);
  // Ends the transaction that Begin started, so the second Commit below finds none and returns 0.
  EXPECT_EQ(store.Commit(), 1);
  EXPECT_EQ(store.CountKeys(0), 2);
  EXPECT_EQ(store.Commit(), 0);
  EXPECT_EQ(store.Put(0, "c", 1, "3", 0, Upsert), 1);  // autocommit again
}

}  // namespace

// Rows due in the past still count until they are removed; a negative
// expiry never expires and so does not count, nor does a database outside
// the range asked for.
TEST_F(KvStoreTest, CountExpiringCountsRowsWithAnExpiryPerDatabase) {
  // One reading serves for all rows, a minute to either side, so none changes sides while the test
  // runs.
  const int64_t now = NowMs();
  ASSERT_EQ(store_.Put(0, "future", 1, "v", now + 60000, Upsert), 1);
  ASSERT_EQ(store_.Put(0, "past", 1, "v", now - 60000, Upsert), 1);
  ASSERT_EQ(store_.Put(0, "never", 1, "v", 0, Upsert), 1);
  ASSERT_EQ(store_.Put(0, "negative", 1, "v", -5, Upsert), 1);
  ASSERT_EQ(store_.Put(3, "future", 1, "v", now + 60000, Upsert), 1);
  ASSERT_EQ(store_.Put(15, "future", 1, "v", now + 60000, Upsert), 1);
  // Filled with -1 so that the zeros expected for databases 1 and 2 show that entries without a
  // matching row are written too.
  int64_t counts[4] = {-1, -1, -1, -1};
  // The 4 is the size of the array and covers databases 0 to 3; the row in database 15 lies beyond
  // it and must not be written anywhere.
  ASSERT_EQ(store_.CountExpiring(counts, 4), 1);
  // "future" and "past" count, "never" with 0 and "negative" with -5 do not, which makes 2 of the
  // 4 rows.
  EXPECT_EQ(counts[0], 2);
  EXPECT_EQ(counts[1], 0);
  EXPECT_EQ(counts[2], 0);
  EXPECT_EQ(counts[3], 1);
}
