// LogReader: reads a command-log file for the replay at start. Every whole
// record (a RESP request) goes to a callback in file order. A tail that
// holds no whole record (a write cut off by a crash, or damage) would hide
// every record appended behind it, so it is set aside: saved to a side file
// <path>.torn.<ms> and cut off the log, which then ends with its last whole
// record. What was dropped, and what failed on the way, goes to a reporter,
// as a reader that treats a torn tail as the end of the file and reports the
// bytes it dropped. The records of a transaction's frame (between a MULTI
// and an EXEC record, cmdlog/log_format.h) are handed on only once its
// EXEC record is read, MULTI and EXEC included: a file that ends inside a
// frame (a write cut off between them) has the frame set aside with the
// torn tail, so that the records appended after a restart do not fall
// into it. Beyond the frame the reader knows nothing of what the records
// mean.
//
// Threading: caller serializes; one file at a time. Ownership: the file
// system and the reporter are borrowed and must outlive the reader.
#ifndef BRINDLED_CMDLOG_LOG_READER_H_
#define BRINDLED_CMDLOG_LOG_READER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "cmdlog/file_system.h"
#include "resp/resp_value.h"

namespace brindled {

class LogReader {
 public:
  // What became of a tail that held no whole record.
  enum class TailOutcome {
    kMovedAside,     // saved to the side file and cut off the log
    kCutOffUnsaved,  // the side file failed; cut off all the same
    kNotCutBack,     // the log could not be cut; it is left as it was
  };

  class Reporter {
   public:
    virtual ~Reporter() = default;
    // The log exists but could not be read (error: errno); nothing of it
    // was handed on.
    virtual void ReadFailed(const std::string& path, int error) = 0;
    // The tail could not be saved to sidePath (error: errno).
    virtual void TailNotSaved(const std::string& path,
                              const std::string& sidePath, int error) = 0;
    // The log could not be cut back to size bytes (error: errno).
    virtual void CutBackFailed(const std::string& path, uint64_t size,
                               int error) = 0;
    // droppedBytes after the last whole record of path were dropped from
    // the replay; sidePath names the side file for kMovedAside.
    virtual void DroppedTail(const std::string& path, uint64_t droppedBytes,
                             TailOutcome outcome,
                             const std::string& sidePath) = 0;
  };

  // One whole record: the request and its length in the file.
  using RequestCallback =
      std::function<void(const RespArray& request, size_t length)>;

  // What one read found.
  struct Result {
    uint64_t fileSize = 0;  // bytes read from the file
    uint64_t consumed = 0;  // bytes of the whole records handed on (or
                            // dropped as a frame cut off by a later one)
    uint64_t dropped = 0;   // bytes of the tail behind them
    uint64_t requests = 0;  // records handed on
  };

  // fileSystem null: the real POSIX one.
  LogReader(FileSystem* fileSystem, Reporter* reporter);
  LogReader(const LogReader&) = delete;
  LogReader& operator=(const LogReader&) = delete;

  // Reads the log at path, hands each whole record to onRequest and sets a
  // torn tail aside. 1 read; 0 when there is no such file (nothing to do,
  // nothing reported); -1 when it could not be read (reported).
  [[nodiscard]] int ReadFile(const std::string& path,
                             const RequestCallback& onRequest, Result* result);

 private:
  // Reads the whole file into data. 1 read, 0 missing, -1 failed (errno).
  int ReadWhole(const std::string& path, std::string* data);
  // Saves data[goodEnd..] to a side file and cuts the log back to goodEnd.
  void SetAsideTail(const std::string& path, const std::string& data,
                    size_t goodEnd);
  // Writes bytes to a new file at path and syncs it. 1 saved; 0 failed
  // (errno), and no file is left.
  int SaveNewFile(const std::string& path, const char* bytes, size_t length);
  // Cuts the file at path to size bytes and syncs it. 1 done, 0 failed.
  int CutBack(const std::string& path, uint64_t size);

  FileSystem* const fileSystem_;
  Reporter* const reporter_;
};

}  // namespace brindled

#endif  // BRINDLED_CMDLOG_LOG_READER_H_
