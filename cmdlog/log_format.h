// The command log's file format and the in-memory ring beside it (the
// snapshot's file names are in durability/snapshot_files.h). The log is
// a bare concatenation of RESP requests (arrays of bulk strings with
// canonical lengths, the command name first); it has no header, separator
// or checksum. docs/command_log.md describes the records and the file's life.
#ifndef BRINDLED_CMDLOG_LOG_FORMAT_H_
#define BRINDLED_CMDLOG_LOG_FORMAT_H_

#include <cstdint>

// Directory, under the module directory, that holds the log and the snapshot.
inline constexpr const char* kBacklogDirectoryName = "backlog";
// The command log: every write since the last snapshot.
inline constexpr const char* kCommandLogFileName = "respback.log";

// Size of the ring of recent records that the console's backlog shows.
inline constexpr uint32_t kRingBufferSize = 0x100000;
// Smallest ring Allocate makes; smaller requests are raised to it.
inline constexpr uint32_t kRingBufferMinCapacity = 10;

// Permission bits of a newly created log, before the umask (as fopen "ab+").
inline constexpr unsigned kCommandLogFileMode = 0666;

#endif  // BRINDLED_CMDLOG_LOG_FORMAT_H_
