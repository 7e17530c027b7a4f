// The services a session or an executor is handed, made for tests: a store
// (opened by the test that needs it), settings a test may change, a
// capture of the change records, fixed INFO figures and a log that keeps
// its lines. Header-only, for every test binary that links the server's
// code.
//
// Threading: the captures are safe from any thread; the settings and the
// figures are changed only while nothing runs on them.
// Ownership: owns everything services() points to; it must outlive every
// session and executor handed them.
#ifndef BRINDLED_TESTS_SUPPORT_TEST_SERVICES_H_
#define BRINDLED_TESTS_SUPPORT_TEST_SERVICES_H_

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/server_log.h"
#include "cmdlog/command_log_sink.h"
#include "commands/command_executor.h"
#include "commands/connection_state.h"
#include "commands/running_scripts.h"
#include "commands/scan_cursors.h"
#include "commands/script_cache.h"
#include "commands/server_services.h"
#include "commands/lock_waiters.h"
#include "commands/watched_keys.h"
#include "resp/resp_value.h"
#include "store/sharded_store.h"

namespace brindled::testing {

// One appended record and the database it changed.
struct CapturedRecord {
  int db;
  std::string bytes;
};

class CapturedCommandLog : public CommandLogSink {
 public:
  int Append(int db, const char* bytes, size_t length) override {
    if (bytes == nullptr || length == 0) return 0;
    MutexLock hold(&mutex_);
    records_.push_back({db, std::string(bytes, length)});
    return 1;
  }
  // The records appended since the last call.
  std::vector<CapturedRecord> Take() {
    MutexLock hold(&mutex_);
    std::vector<CapturedRecord> taken;
    taken.swap(records_);
    return taken;
  }

 private:
  Mutex mutex_;
  std::vector<CapturedRecord> records_ GUARDED_BY(mutex_);
};

// Every line, formatted as given (no time, no thread id).
class CapturedLog : public ServerLog {
 public:
  void LogConsoleV(const char* format, va_list args) override {
    Keep(format, args);
  }
  void LogFileV(const char* format, va_list args) override {
    Keep(format, args);
  }
  void PrintConsoleText(std::string_view text) override {
    MutexLock hold(&mutex_);
    lines_.emplace_back(text);
  }
  std::vector<std::string> lines() {
    MutexLock hold(&mutex_);
    return lines_;
  }

 private:
  void Keep(const char* format, va_list args)
      __attribute__((format(printf, 2, 0))) {
    char line[1024];
    const int length = std::vsnprintf(line, sizeof line, format, args);
    if (length >= 0) PrintConsoleText(line);
  }

  Mutex mutex_;
  std::vector<std::string> lines_ GUARDED_BY(mutex_);
};

// INFO's figures as plain values.
class FixedCounters : public ServerCounters {
 public:
  int32_t connectedClients() const override { return clients; }
  uint64_t commandLogSize() const override { return logSize; }
  uint64_t commandLogBuffered() const override { return logBuffered; }
  int64_t lastSnapshotTime() const override { return snapshotTime; }

  int32_t clients = 0;
  uint64_t logSize = 0;
  uint64_t logBuffered = 0;
  int64_t snapshotTime = 0;
};

class TestServices {
 public:
  TestServices() {
    services_.store = &store;
    services_.commandLog = &commandLog;
    services_.settings = &settings;
    services_.counters = &counters;
    services_.log = &log;
    services_.watchedKeys = &watchedKeys;
    services_.lockWaiters = &lockWaiters;
    services_.scanCursors = &scanCursors;
    services_.scripts = &scripts;
    services_.runningScripts = &runningScripts;
  }
  TestServices(const TestServices&) = delete;
  TestServices& operator=(const TestServices&) = delete;

  const ServerServices& services() const { return services_; }

  ShardedStore store;
  ServerSettings settings;
  FixedCounters counters;
  CapturedCommandLog commandLog;
  CapturedLog log;
  WatchedKeys watchedKeys;
  LockWaiters lockWaiters;
  ScanCursors scanCursors;
  ScriptCache scripts;
  RunningScripts runningScripts;

 private:
  ServerServices services_;
};

// Runs request on executor as a connection past the password rule, as the
// replay runs its records, and returns the reply.
inline std::string ExecuteAuthenticated(CommandExecutor& executor,
                                        const RespArray& request) {
  ConnectionState connection;
  connection.authenticated = true;
  executor.Execute(request, connection);
  return std::string(executor.reply());
}

}  // namespace brindled::testing

#endif  // BRINDLED_TESTS_SUPPORT_TEST_SERVICES_H_
