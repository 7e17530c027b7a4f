// The command log's file format and the in-memory ring beside it (the
// snapshot's file names are in durability/snapshot_files.h). The log is
// a bare concatenation of RESP requests (arrays of bulk strings with
// canonical lengths, the command name first); it has no header, separator
// or checksum. docs/command_log.md describes the records and the file's life.
#ifndef BRINDLED_CMDLOG_LOG_FORMAT_H_
#define BRINDLED_CMDLOG_LOG_FORMAT_H_

#include <cstdint>
#include <string_view>

namespace brindled {

// Directory, under the module directory, that holds the log and the snapshot.
inline constexpr const char* kBacklogDirectoryName = "backlog";
// The command log: every write since the last snapshot.
inline constexpr const char* kCommandLogFileName = "respback.log";

// The records that frame a transaction's records: a replay applies the
// records between them only once it reads the end record, so a file that
// ends inside a frame applies none of it (its reader sets the frame aside
// as a torn tail).
inline constexpr std::string_view kFrameBeginRecord = "*1\r\n$5\r\nMULTI\r\n";
inline constexpr std::string_view kFrameEndRecord = "*1\r\n$4\r\nEXEC\r\n";
inline constexpr std::string_view kFrameBeginName = "MULTI";
inline constexpr std::string_view kFrameEndName = "EXEC";

// Size of the ring of recent records that the console's backlog shows.
inline constexpr uint32_t kRingBufferSize = 0x100000;
// Smallest ring Allocate makes; smaller requests are raised to it.
inline constexpr uint32_t kRingBufferMinCapacity = 10;

// Permission bits of a newly created log, before the umask (as fopen "ab+").
inline constexpr unsigned kCommandLogFileMode = 0666;

}  // namespace brindled

#endif  // BRINDLED_CMDLOG_LOG_FORMAT_H_
