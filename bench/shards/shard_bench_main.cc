// brindled_shard_bench: how far N independent in-memory SQLite databases
// (shards) on T threads go, with no network in the way. Prints SET/s and
// GET/s for each shard count and thread count; see bench/README.md.

#include <sched.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/parking_lock.h"

namespace brindled {
namespace {

// One store is built for each entry of shards and measured with each entry of threads. The
// defaults give 16 rows, each with one second of SETs and one second of GETs, plus the loading.
struct Options {
  std::vector<int> shards{1, 4, 16, 32};
  std::vector<int> threads{1, 2, 8, 14};
  double seconds = 1.0;
  int keys = 1000000;
  int valueSize = 16;
  bool lean = true;  // WITHOUT ROWID, partial expiry index, no secure_delete
  bool spinLock = true;
  int batch = 1;
  int pageSize = 4096;
  bool memStatus = false;
  bool serialized = false;
};

// The shard of a key: FNV-1a 64 over the database number (8 bytes, little
// endian) and then the key's bytes, modulo the shard count. Fixed, so any
// build finds a key's shard again.
uint64_t ShardHash(int64_t dbno, const char* key, size_t length) {
  uint64_t hash = 14695981039346656037ull;
  for (int i = 0; i < 8; ++i) {
    // Shifting takes the low byte first whatever the machine's byte order, so a key maps to the
    // same shard everywhere.
    hash ^= static_cast<uint64_t>(dbno >> (8 * i)) & 0xff;
    hash *= 1099511628211ull;
  }
  for (size_t i = 0; i < length; ++i) {
    // The cast matters for bytes above 127: a signed char would be sign-extended and flip the
    // upper bits of hash as well.
    hash ^= static_cast<unsigned char>(key[i]);
    hash *= 1099511628211ull;
  }
  return hash;
}

// An ordinary rowid table: the primary key is a separate index beside the rows, and the expiry
// index holds an entry for each row, so an insert writes three b-trees.
constexpr const char* kTodaySchema =
    "CREATE TABLE kvcache (dbno INTEGER, rkey TEXT, rvalue BLOB, "
    "expire_time INTEGER DEFAULT 0, PRIMARY KEY(dbno, rkey));"
    "CREATE INDEX idx_kv_expire ON kvcache(expire_time);";
// WITHOUT ROWID keeps the rows in the primary key's own b-tree. The partial index skips rows whose
// expire_time is 0, which is what Set binds, so it stays empty in this benchmark.
constexpr const char* kLeanSchema =
    "PRAGMA secure_delete=OFF;"
    "CREATE TABLE kvcache (dbno INTEGER, rkey TEXT, rvalue BLOB, "
    "expire_time INTEGER DEFAULT 0, PRIMARY KEY(dbno, rkey)) WITHOUT ROWID;"
    "CREATE INDEX idx_kv_expire ON kvcache(expire_time) "
    "WHERE expire_time > 0;";
// The conflict target has to name the columns of the primary key. "excluded" is the row the INSERT
// tried to add, so an existing key takes its new value and expiry.
constexpr const char* kUpsert =
    "INSERT INTO kvcache(dbno, rkey, rvalue, expire_time) VALUES (?, ?, ?, ?) "
    "ON CONFLICT(dbno, rkey) DO UPDATE SET rvalue = excluded.rvalue, "
    "expire_time = excluded.expire_time";
constexpr const char* kSelect =
    "SELECT rvalue, expire_time FROM kvcache WHERE rkey = ? AND dbno = ?";

// One database, its statements and its lock. The lock sits on a cache line
// of its own, so that taking one shard's lock never moves another's line.
struct alignas(64) Shard {
  alignas(64) std::mutex mutex;
  alignas(64) ParkingLock spin;
  // These pointers are set by OpenShard and then only read, so they sit on a line apart from the
  // locks, which are written at each acquire.
  alignas(64) sqlite3* db = nullptr;
  sqlite3_stmt* upsert = nullptr;
  sqlite3_stmt* select = nullptr;
  sqlite3_stmt* begin = nullptr;
  sqlite3_stmt* commit = nullptr;

  // Statements go first, because sqlite3_close refuses a connection that still has unfinalized
  // ones. Finalizing a null statement does nothing.
  ~Shard() {
    for (sqlite3_stmt* s : {upsert, select, begin, commit}) {
      sqlite3_finalize(s);
    }
    if (db != nullptr) sqlite3_close(db);
  }
};

// Ends the whole process, even when called from a worker thread. Pass a null db when the failure
// does not belong to a connection.
[[noreturn]] void Die(const char* what, sqlite3* db) {
  std::fprintf(stderr, "shard_bench: %s: %s\n", what,
               db != nullptr ? sqlite3_errmsg(db) : "");
  std::exit(1);
}

// The persistent flag tells SQLite that the statement will be kept and reused many times, as these
// are for the life of their shard.
void Prepare(sqlite3* db, const char* sql, sqlite3_stmt** out) {
  if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, out,
                         nullptr) != SQLITE_OK) {
    Die("prepare", db);
  }
}

void OpenShard(const Options& options, Shard* shard) {
  // A private memory database per shard: no shared cache, so no lock of
  // SQLite's own is shared between shards.
  const int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
      (options.serialized ? SQLITE_OPEN_FULLMUTEX : SQLITE_OPEN_NOMUTEX);
  if (sqlite3_open_v2(":memory:", &shard->db, flags, nullptr) != SQLITE_OK) {
    Die("open", shard->db);
  }
  // The page size has to be set before the schema creates the first table; a memory database keeps
  // its size after that.
  const std::string pragmas =
      "PRAGMA page_size=" + std::to_string(options.pageSize) +
      "; PRAGMA journal_mode=MEMORY;";
  if (sqlite3_exec(shard->db, pragmas.c_str(), nullptr, nullptr, nullptr) !=
          SQLITE_OK ||
      sqlite3_exec(shard->db, options.lean ? kLeanSchema : kTodaySchema,
                   nullptr, nullptr, nullptr) != SQLITE_OK) {
    Die("schema", shard->db);
  }
  Prepare(shard->db, kUpsert, &shard->upsert);
  Prepare(shard->db, kSelect, &shard->select);
  Prepare(shard->db, "BEGIN", &shard->begin);
  Prepare(shard->db, "COMMIT", &shard->commit);
}

// For statements that return no rows. The reset makes the statement ready for its next step but
// keeps its bindings, so Set binds all four parameters each time.
void Run(sqlite3_stmt* statement) {
  if (sqlite3_step(statement) != SQLITE_DONE) {
    Die("step", sqlite3_db_handle(statement));
  }
  sqlite3_reset(statement);
}

// SQLITE_STATIC means SQLite does not copy the key and value, so both buffers must stay valid and
// unchanged until Run has finished. Parameters count from 1 in the order of kUpsert: dbno, key,
// value, expiry.
void Set(Shard* shard, const char* key, int keyLength, const char* value,
         int valueSize) {
  sqlite3_stmt* s = shard->upsert;
  sqlite3_bind_int64(s, 1, 0);
  sqlite3_bind_text(s, 2, key, keyLength, SQLITE_STATIC);
  sqlite3_bind_blob(s, 3, value, valueSize, SQLITE_STATIC);
  sqlite3_bind_int64(s, 4, 0);
  Run(s);
}

// Returns the value's length, or -1 for a missing key.
int Get(Shard* shard, const char* key, int keyLength) {
  sqlite3_stmt* s = shard->select;
  // kSelect names the key first and dbno second, the reverse of kUpsert.
  sqlite3_bind_text(s, 1, key, keyLength, SQLITE_STATIC);
  sqlite3_bind_int64(s, 2, 0);
  int length = -1;
  const int rc = sqlite3_step(s);
  if (rc == SQLITE_ROW) {
    (void)sqlite3_column_blob(s, 0);
    length = sqlite3_column_bytes(s, 0);
  } else if (rc != SQLITE_DONE) {
    Die("select", sqlite3_db_handle(s));
  }
  // The step usually stops on the found row, before SQLITE_DONE, so this reset is what ends the
  // read. Key and value pointers are not used after it.
  sqlite3_reset(s);
  return length;
}

// Index 42 gives "key:0000000042". Ten digits hold any int, so each key here has 14 characters.
// out must have room for 32 bytes, the bound passed to snprintf.
int FormatKey(uint64_t index, char* out) {
  return std::snprintf(out, 32, "key:%010llu",
                       static_cast<unsigned long long>(index));
}

// Owns the shards, whose number is fixed at construction. At gives a shard without locking and
// suits only a phase where each shard belongs to one thread; once threads share shards, access
// goes through Locked. The options are kept by reference and must outlive the store.
class Store {
 public:
  Store(const Options& options, int shardCount)
      : options_(options), shards_(shardCount) {
    for (Shard& shard : shards_) OpenShard(options, &shard);
  }

  // Hashes with database 0, the same dbno that Set and Get bind.
  int ShardOf(const char* key, int length) const {
    return static_cast<int>(ShardHash(0, key, static_cast<size_t>(length)) %
                            shards_.size());
  }
  Shard& At(int index) { return shards_[index]; }
  int Count() const { return static_cast<int>(shards_.size()); }

  // Runs body with the shard's lock held, using the lock the options chose. The hold ends after
  // body returns, so a BEGIN and COMMIT inside one body are never split by another thread. Calling
  // Locked again on the same shard from body would wait on itself.
  template <typename Body>
  void Locked(int index, Body body) {
    Shard& shard = shards_[index];
    if (options_.spinLock) {
      ParkingLockHold hold(&shard.spin);
      body(&shard);
    } else {
      std::lock_guard<std::mutex> hold(shard.mutex);
      body(&shard);
    }
  }

 private:
  const Options& options_;
  std::vector<Shard> shards_;
};

// Loads every key once, each loader thread owning whole shards so that the
// load needs no locks and runs in one transaction per shard.
void Load(const Options& options, Store* store, const char* value) {
  // No more loaders than shards, since a shard is never split: 4 shards on 16 cores get 4 loaders.
  // hardware_concurrency may return 0, and without the max no thread would start and nothing would
  // be loaded.
  const int loaders = std::min<int>(
      store->Count(), std::max(1u, std::thread::hardware_concurrency()));
  std::vector<std::thread> threads;
  for (int t = 0; t < loaders; ++t) {
    threads.emplace_back([&, t] {
      // Loader t owns shards t, t + loaders and so on: with 16 shards and 14 loaders, loader 1
      // opens transactions on shards 1 and 15.
      for (int s = t; s < store->Count(); s += loaders) Run(store->At(s).begin);
      char key[32];
      for (int i = 0; i < options.keys; ++i) {
        const int length = FormatKey(static_cast<uint64_t>(i), key);
        const int s = store->ShardOf(key, length);
        // Each loader walks all the keys and keeps those of its own shards. The test matches the
        // stride used for BEGIN and COMMIT, so each key is stored exactly once, inside an open
        // transaction.
        if (s % loaders != t) continue;
        Set(&store->At(s), key, length, value, options.valueSize);
      }
      for (int s = t; s < store->Count(); s += loaders) {
        Run(store->At(s).commit);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
}

// The state must not start at zero, because the shifts and xors would then leave it at zero for
// good.
uint64_t NextRandom(uint64_t* state) {
  // xorshift64*: cheap, and each thread has its own.
  *state ^= *state >> 12;
  *state ^= *state << 25;
  *state ^= *state >> 27;
  return *state * 2685821657736338717ull;
}

// One operation of a batch, with its shard worked out before any lock is taken. The key is 14
// bytes copied without a terminating NUL, so length must go with it.
struct Pending {
  int shard;
  int length;
  char key[24];
};

// Runs one kind of operation on `threadCount` threads for the set time;
// returns operations per second.
double Measure(const Options& options, Store* store, int threadCount, bool set,
               const char* value) {
  std::atomic<bool> stop{false};
  std::atomic<int> ready{0};
  // Aligned to 64 bytes so that two threads' totals never share a cache line.
  struct alignas(64) Count {
    uint64_t ops = 0;
  };
  std::vector<Count> counts(threadCount);
  std::vector<std::thread> threads;
  for (int t = 0; t < threadCount; ++t) {
    threads.emplace_back([&, t] {
      // The seed depends on the thread and on the kind of operation, so threads do not walk the
      // same keys in step and GETs do not replay the SETs' sequence.
      uint64_t random = 0x9E3779B97F4A7C15ull * (t + 1) + (set ? 7 : 13);
      std::vector<Pending> batch(options.batch);
      uint64_t ops = 0;
      // A start gate: workers and the main thread all wait until each worker has arrived, which
      // keeps thread creation out of the measured time.
      ready.fetch_add(1);
      while (ready.load() < threadCount) std::this_thread::yield();
      while (!stop.load(std::memory_order_relaxed)) {
        for (Pending& p : batch) {
          // FormatKey is allowed to write 32 bytes, more than p.key holds, so the key is made here
          // and only its length copied.
          char text[32];
          p.length = FormatKey(
              NextRandom(&random) % static_cast<uint64_t>(options.keys), text);
          std::memcpy(p.key, text, static_cast<size_t>(p.length));
          p.shard = store->ShardOf(p.key, p.length);
        }
        if (options.batch > 1) {
          // Brings keys of the same shard together, so a batch takes each shard's lock once. Being
          // stable, the sort keeps operations on one shard in the order they were drawn.
          std::stable_sort(batch.begin(), batch.end(),
                           [](const Pending& a, const Pending& b) {
                             return a.shard < b.shard;
                           });
        }
        // Walks the runs of equal shards. Sorted shards 0, 0, 3 give the run [0, 2), done in one
        // transaction, and then [2, 3), done without.
        for (size_t first = 0; first < batch.size();) {
          size_t last = first + 1;
          while (last < batch.size() && batch[last].shard == batch[first].shard)
            ++last;
          store->Locked(batch[first].shard, [&](Shard* shard) {
            // A single statement commits by itself, so BEGIN and COMMIT would only add two more
            // steps.
            const bool transaction = last - first >= 2;
            if (transaction) Run(shard->begin);
            for (size_t i = first; i < last; ++i) {
              if (set) {
                Set(shard, batch[i].key, batch[i].length, value,
                    options.valueSize);
              } else if (Get(shard, batch[i].key, batch[i].length) < 0) {
                // Load stored every index below options.keys and nothing deletes rows, so a miss
                // means the store is broken and the figures would be worthless.
                Die("a loaded key is missing", nullptr);
              }
            }
            if (transaction) Run(shard->commit);
          });
          first = last;
        }
        ops += batch.size();
      }
      counts[t].ops = ops;
    });
  }
  while (ready.load() < threadCount) std::this_thread::yield();
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(options.seconds));
  stop.store(true);
  for (std::thread& thread : threads) thread.join();
  // Taken after the joins, so the time covers the batches that were finished after stop was set.
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  uint64_t total = 0;
  for (const Count& c : counts) total += c.ops;
  return static_cast<double>(total) / elapsed;
}

std::vector<int> ParseList(const char* text) {
  std::vector<int> values;
  for (const char* p = text; *p != '\0';) {
    char* end = nullptr;
    const long v = std::strtol(p, &end, 10);
    // Also stops "1,,4", where the second piece has no digits. The upper bound keeps the cast to
    // int exact.
    if (end == p || v < 1 || v > 4096) {
      std::fprintf(stderr, "shard_bench: bad list '%s'\n", text);
      std::exit(2);
    }
    values.push_back(static_cast<int>(v));
    p = *end == ',' ? end + 1 : end;
    // Only a comma or the end may follow a number, so "1;4" is refused. p may already have moved
    // on, which is why the test looks at end.
    if (*end != ',' && *end != '\0') {
      std::fprintf(stderr, "shard_bench: bad list '%s'\n", text);
      std::exit(2);
    }
  }
  return values;
}

void Usage() {
  std::fprintf(
      stderr,
      "usage: brindled_shard_bench [--shards 1,4,16,32] [--threads 1,2,8,14]\n"
      "  [--seconds 1] [--keys 1000000] [--value-size 16] [--schema "
      "lean|today]\n"
      "  [--lock spin|mutex] [--batch 1] [--page-size 4096]\n"
      "  [--memstatus on|off] [--threading multi|serialized]\n");
  std::exit(2);
}

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    // Every flag takes a value, so a last argument standing alone, "--help" included, prints the
    // usage and exits.
    if (i + 1 >= argc) Usage();
    const char* v = argv[++i];
    if (flag == "--shards") {
      o.shards = ParseList(v);
    } else if (flag == "--threads") {
      o.threads = ParseList(v);
    } else if (flag == "--seconds") {
      o.seconds = std::atof(v);
      // Written as a negated range so that NaN, which fails both comparisons, is refused as well.
      if (!(o.seconds > 0 && o.seconds <= 60)) Usage();
    } else if (flag == "--keys") {
      o.keys = std::atoi(v);
      // Measure takes random numbers modulo keys, so zero must not get through; atoi also gives 0
      // for text without digits.
      if (o.keys < 1) Usage();
    } else if (flag == "--value-size") {
      o.valueSize = std::atoi(v);
      if (o.valueSize < 0 || o.valueSize > (1 << 20)) Usage();
    } else if (flag == "--schema") {
      if (std::strcmp(v, "lean") != 0 && std::strcmp(v, "today") != 0) Usage();
      o.lean = std::strcmp(v, "lean") == 0;
    } else if (flag == "--lock") {
      if (std::strcmp(v, "spin") != 0 && std::strcmp(v, "mutex") != 0) Usage();
      o.spinLock = std::strcmp(v, "spin") == 0;
    } else if (flag == "--batch") {
      o.batch = std::atoi(v);
      if (o.batch < 1 || o.batch > 4096) Usage();
    } else if (flag == "--page-size") {
      o.pageSize = std::atoi(v);
      if (o.pageSize != 4096 && o.pageSize != 8192) Usage();
    } else if (flag == "--memstatus") {
      o.memStatus = std::strcmp(v, "on") == 0;
    } else if (flag == "--threading") {
      o.serialized = std::strcmp(v, "serialized") == 0;
    } else {
      Usage();
    }
  }
  return o;
}

int Main(int argc, char** argv) {
  const Options options = Parse(argc, argv);
  // Before SQLite's first use. Memory statistics take one global mutex on
  // every allocation; the threading mode decides whether each connection
  // has a mutex of its own.
  if (sqlite3_config(SQLITE_CONFIG_MEMSTATUS, options.memStatus ? 1 : 0) !=
          SQLITE_OK ||
      sqlite3_config(options.serialized
                         ? SQLITE_CONFIG_SERIALIZED
                         : SQLITE_CONFIG_MULTITHREAD) != SQLITE_OK ||
      sqlite3_initialize() != SQLITE_OK) {
    Die("configure", nullptr);
  }
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  const int usable = sched_getaffinity(0, sizeof(allowed), &allowed) == 0
                         ? CPU_COUNT(&allowed)
                         : -1;
  std::printf("cores %u (%d allowed to this process), SQLite %s\n",
              std::thread::hardware_concurrency(), usable,
              sqlite3_libversion());
  std::printf(
      "compiled: THREADSAFE=%d DEFAULT_MEMSTATUS %s, OMIT_LOOKASIDE "
      "%s, SECURE_DELETE %s\n",
      sqlite3_threadsafe(),
      sqlite3_compileoption_used("DEFAULT_MEMSTATUS=0")   ? "=0"
      : sqlite3_compileoption_used("DEFAULT_MEMSTATUS=1") ? "=1"
                                                          : "unset",
      sqlite3_compileoption_used("OMIT_LOOKASIDE") ? "yes" : "no",
      sqlite3_compileoption_used("SECURE_DELETE") ? "yes" : "no");
  std::printf(
      "keys %d, value %d B, schema %s, page %d, lock %s, batch %d, "
      "memstatus %s, threading %s, %.1f s per cell\n",
      options.keys, options.valueSize,
      options.lean ? "lean (WITHOUT ROWID, partial index)" : "today",
      options.pageSize, options.spinLock ? "spin+futex" : "std::mutex",
      options.batch, options.memStatus ? "on" : "off",
      options.serialized ? "serialized" : "multi-thread", options.seconds);
  std::printf("%7s %8s %12s %12s\n", "shards", "threads", "SET/s", "GET/s");
  const std::string value(static_cast<size_t>(options.valueSize), 'v');
  for (int shardCount : options.shards) {
    // Each shard count gets a fresh store, freed at the end of the iteration before the next is
    // built. The thread counts share it: SETs only overwrite loaded keys with a value of the same
    // size, so the number of rows stays the same from row to row.
    auto store = std::make_unique<Store>(options, shardCount);
    Load(options, store.get(), value.data());
    for (int threadCount : options.threads) {
      const double sets =
          Measure(options, store.get(), threadCount, true, value.data());
      const double gets =
          Measure(options, store.get(), threadCount, false, value.data());
      std::printf("%7d %8d %12.0f %12.0f\n", shardCount, threadCount, sets,
                  gets);
      std::fflush(stdout);
    }
  }
  return 0;
}

}  // namespace
}  // namespace brindled

int main(int argc, char** argv) { return brindled::Main(argc, argv); }
