// The records the executors write to the command log, and where they go.
//
// A write that changed data is recorded as the request itself; a relative
// expiry is followed by a PEXPIREAT record carrying the absolute time, so a
// replay lands on the expiry the client got whenever it runs. A lock's
// grant is recorded with its fencing token, so a replay grants the same. Every
// record goes with the database it changed; the log's append path writes the
// SELECT records, so SELECT itself records nothing.
//
// Threading: FormatExpiryRecord is pure. The executors hand their records
// to the command-log sink of their services.
#ifndef BRINDLED_COMMANDS_COMMAND_LOG_RECORDS_H_
#define BRINDLED_COMMANDS_COMMAND_LOG_RECORDS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace brindled {

// Room for the PEXPIREAT record of any key the executor accepts (at most
// 128 bytes) and any 64-bit time.
inline constexpr size_t kExpiryRecordSize = 256;

// Writes
// "*3\r\n$9\r\nPEXPIREAT\r\n$<keylen>\r\n<key>\r\n$<digits>\r\n<time>\r\n" and
// a zero byte to out (kExpiryRecordSize bytes) and returns the record's length.
// key is zero-terminated; 0 when it is longer than 128 bytes.
size_t FormatExpiryRecord(const char* key, int64_t expireAt, char* out);

// "*5\r\n$4\r\nLOCK\r\n$<keylen>\r\n<key>\r\n$<ownerlen>\r\n<owner>\r\n
// $5\r\nTOKEN\r\n$<digits>\r\n<token>\r\n": a lock's grant, which the replay
// grants again with its token. key is zero-terminated; owner any bytes.
std::string FormatGrantRecord(const char* key, std::string_view owner,
                              uint64_t token);

}  // namespace brindled

#endif  // BRINDLED_COMMANDS_COMMAND_LOG_RECORDS_H_
