// brindled_log_bench: the command log as a serialization point. T threads
// each append records of 40 to 100 bytes (SET records of database 0) to one
// CommandLog and call WriteThrough after every batch of 1 or 16, as the
// request path does before a batch's replies; the PeriodicFlusher syncs the
// file every interval meanwhile, or not at all. Prints records per second
// against T. The log file lives in --dir (default: the current directory;
// a tmpfs makes every sync free).
//
//   brindled_log_bench [--seconds S] [--threads 1,2,8,14] [--batches 1,16]
//                      [--sync-ms 0,1000,10] [--flush-kib 16] [--dir DIR]
//                      [--one-append]
// --sync-ms 0 runs without the periodic sync. --one-append also measures
// each batch concatenated into one Append call.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cmdlog/command_log.h"
#include "cmdlog/periodic_flusher.h"

namespace {

// Defaults for one invocation; Parse overwrites them flag by flag. The three lists span the table
// main prints: syncMs and batches choose the rows, threads the columns, and Run is called once per
// cell. With the defaults that is 3 * 2 rows of 4 cells at 2 s each, so at least 48 s of
// measuring.
struct Options {
  double seconds = 2.0;
  std::vector<int> threads = {1, 2, 8, 14};
  std::vector<int> batches = {1, 16};
  std::vector<int> syncMs = {0, 1000, 10};
  uint32_t flushKib = 16;
  std::string dir = ".";
  bool oneAppend = false;
};

// Reads comma-separated decimal numbers: "1,2,8" gives three values, strtol's end pointer marking
// where each number stops. Empty text gives an empty list, which Parse rejects.
std::vector<int> ParseList(const char* text) {
  std::vector<int> values;
  for (const char* at = text; *at != '\0';) {
    char* end = nullptr;
    values.push_back(static_cast<int>(std::strtol(at, &end, 10)));
    // strtol consumed nothing, so at would not move past this character; without the break the
    // loop would never end.
    if (end == at) break;
    at = *end == ',' ? end + 1 : end;
  }
  return values;
}

// A flag that takes a value matches only when another argument follows it, so a trailing
// "--seconds" ends in the last branch and is reported as incomplete. Each ++i consumes the value,
// which is why it is not read as a flag in the next round.
bool Parse(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    const bool hasValue = i + 1 < argc;
    if (flag == "--seconds" && hasValue) {
      options->seconds = std::atof(argv[++i]);
    } else if (flag == "--threads" && hasValue) {
      options->threads = ParseList(argv[++i]);
    } else if (flag == "--batches" && hasValue) {
      options->batches = ParseList(argv[++i]);
    } else if (flag == "--sync-ms" && hasValue) {
      options->syncMs = ParseList(argv[++i]);
    } else if (flag == "--flush-kib" && hasValue) {
      options->flushKib = static_cast<uint32_t>(std::atoi(argv[++i]));
    } else if (flag == "--dir" && hasValue) {
      options->dir = argv[++i];
    } else if (flag == "--one-append") {
      options->oneAppend = true;
    } else {
      std::fprintf(stderr, "unknown or incomplete option %s\n", argv[i]);
      return false;
    }
  }
  // atof gives 0 for text that is no number, so a bad --seconds is refused here along with zero
  // and negative ones.
  return options->seconds > 0 && !options->threads.empty() &&
         !options->batches.empty() && !options->syncMs.empty();
}

// SET records of 40 to 100 bytes.
std::vector<std::string> MakeRecords() {
  // Eleven records, with values of 6, 12, ... 66 bytes. The keys all have 10 characters
  // ("key:100006"), so only the value and its length prefix change the size: the smallest record
  // is 42 bytes, the largest 103.
  std::vector<std::string> records;
  for (int value = 6; value <= 66; value += 6) {
    const std::string key = "key:" + std::to_string(100000 + value);
    records.push_back("*3\r\n$3\r\nSET\r\n$" + std::to_string(key.size()) +
                      "\r\n" + key + "\r\n$" + std::to_string(value) + "\r\n" +
                      std::string(static_cast<size_t>(value), 'v') + "\r\n");
  }
  return records;
}

// Records per second of one run.
double Run(const Options& options, const std::string& path, int threads,
           int batch, int syncMs, bool oneAppend) {
  // Each run starts without the file of the run before it, as main passes the same path for every
  // cell.
  std::filesystem::remove(path);
  brindled::CommandLogSettings settings;
  settings.path = path;
  settings.maxSize = UINT64_MAX;
  settings.flushSize = options.flushKib * 1024;
  brindled::CommandLog log(settings, nullptr, nullptr);
  // Declared after log so that it is destroyed first: it was handed a pointer to log and must not
  // outlive it.
  brindled::PeriodicFlusher flusher;
  // No store behind the log: nothing to snapshot.
  if (syncMs > 0 &&
      !flusher.Start(std::chrono::milliseconds(syncMs), &log, nullptr)) {
    std::fprintf(stderr, "the flusher did not start\n");
    std::exit(1);
  }
  const std::vector<std::string> records = MakeRecords();
  std::atomic<bool> stop{false};
  std::atomic<bool> failed{false};
  // Eight uint64_t per thread put the slots 64 bytes apart: thread 0 writes element 0, thread 1
  // element 8. The elements between them stay 0 and are not summed.
  std::vector<uint64_t> counts(static_cast<size_t>(threads) * 8, 0);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    // t is captured by value because the loop goes on changing it; the rest is captured by
    // reference, which holds because the workers are joined before these locals go away.
    workers.emplace_back([&, t] {
      uint64_t done = 0;
      // Each thread starts at a different record, so the threads do not all walk the sizes in
      // step.
      size_t next = static_cast<size_t>(t);
      std::string joined;
      // Relaxed is enough, as the flag publishes no data; the counts reach the main thread through
      // join. The flag is read once a batch, so a batch that has begun is always finished and
      // counted.
      while (!stop.load(std::memory_order_relaxed)) {
        if (oneAppend) {
          // clear keeps the string's capacity, so after the first few batches joining them costs
          // copying but hardly any allocation.
          joined.clear();
          for (int i = 0; i < batch; ++i) {
            joined += records[next++ % records.size()];
          }
          (void)log.Append(0, joined.data(), joined.size());
        } else {
          for (int i = 0; i < batch; ++i) {
            const std::string& record = records[next++ % records.size()];
            (void)log.Append(0, record.data(), record.size());
          }
        }
        // Anything but 1 marks the whole run as failed. The worker carries on until stop, and the
        // flag is looked at only after the join.
        if (log.WriteThrough() != 1) failed.store(true);
        // Counts records, not Append calls, so the figures for "per record" and "per batch" can be
        // compared directly.
        done += static_cast<uint64_t>(batch);
      }
      // One slot per cache line.
      counts[static_cast<size_t>(t) * 8] = done;
    });
  }
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(options.seconds));
  stop.store(true);
  for (std::thread& worker : workers) worker.join();
  // Taken after the join, so the time the last batches needed is in the divisor just as their
  // records are in the total.
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  // Ends the periodic sync before the file is removed and log is destroyed. It is also called when
  // syncMs is 0 and Start never ran.
  flusher.Stop();
  if (failed.load()) {
    std::fprintf(stderr, "a write through failed: %s\n", std::strerror(errno));
    std::exit(1);
  }
  uint64_t total = 0;
  for (int t = 0; t < threads; ++t) total += counts[static_cast<size_t>(t) * 8];
  std::filesystem::remove(path);
  return static_cast<double>(total) / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!Parse(argc, argv, &options)) {
    std::fprintf(stderr,
                 "usage: brindled_log_bench [--seconds S] [--threads LIST] "
                 "[--batches LIST] [--sync-ms LIST] [--flush-kib K] "
                 "[--dir DIR] [--one-append]\n");
    return 2;
  }
  // The process id keeps two benchmarks running in the same directory from removing or writing
  // each other's file.
  const std::string path = options.dir + "/brindled-log-bench-" +
                           std::to_string(::getpid()) + ".log";
  std::printf(
      "records/s; records of 40-100 B, LogFlushSize %u KiB, %.1f s a cell, "
      "%u cores, file in %s\n",
      options.flushKib, options.seconds, std::thread::hardware_concurrency(),
      options.dir.c_str());
  std::printf("%-10s %-6s %-11s", "sync", "batch", "append");
  for (int threads : options.threads)
    std::printf(" %10s", ("T=" + std::to_string(threads)).c_str());
  std::printf("\n");
  for (int syncMs : options.syncMs) {
    for (int batch : options.batches) {
      // Mode 1 joins each batch into one Append. It is skipped for a batch of 1, where it would
      // repeat the same single append, so --one-append with batches 1 and 16 prints three rows per
      // sync setting.
      for (int mode = 0; mode < (options.oneAppend && batch > 1 ? 2 : 1);
           ++mode) {
        const std::string sync =
            syncMs > 0 ? std::to_string(syncMs) + " ms" : "off";
        std::printf("%-10s %-6d %-11s", sync.c_str(), batch,
                    mode == 0 ? "per record" : "per batch");
        // The row has no newline yet and a cell takes seconds, so the flushes here and after each
        // cell show progress as it is made.
        std::fflush(stdout);
        for (int threads : options.threads) {
          std::printf(" %10.0f",
                      Run(options, path, threads, batch, syncMs, mode == 1));
          std::fflush(stdout);
        }
        std::printf("\n");
      }
    }
  }
  return 0;
}
