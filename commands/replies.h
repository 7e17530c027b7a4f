// The fixed reply texts, byte for byte as clients receive them.
#ifndef BRINDLED_COMMANDS_REPLIES_H_
#define BRINDLED_COMMANDS_REPLIES_H_

#include <string_view>

namespace brindled {

namespace reply {

inline constexpr std::string_view kOk = "+OK\r\n";
inline constexpr std::string_view kPong = "+PONG\r\n";
inline constexpr std::string_view kUnknownError = "-ERR unkown error.\r\n";
inline constexpr std::string_view kWrongFormat =
    "-ERR wrong commnad format.\r\n";
inline constexpr std::string_view kKeyTooLong =
    "-ERR key length too long > 128.\r\n";
inline constexpr std::string_view kAuthRequired =
    "-ERR Authentication required.\r\n";
inline constexpr std::string_view kAuthWrongArgs =
    "-ERR AUTH with wrong number of arguments.\r\n";
inline constexpr std::string_view kPasswordWrong = "-ERR password wrong.\r\n";
// AUTH user password naming another user than "default".
inline constexpr std::string_view kWrongPass =
    "-WRONGPASS invalid username-password pair or user is disabled.\r\n";
inline constexpr std::string_view kWrongArgs =
    "-ERR wrong number of arguments.\r\n";
inline constexpr std::string_view kNotSupported =
    "-ERR command not support.\r\n";
inline constexpr std::string_view kParameterNotExpected =
    "-ERR parameter not expect.\r\n";
inline constexpr std::string_view kDbIndexOutOfRange =
    "-ERR DB index is out of range.\r\n";
inline constexpr std::string_view kDbBusy = "-ERR db bussy.\r\n";
// A script past its time limit holds the shard (commands/running_scripts.h).
inline constexpr std::string_view kScriptBusy =
    "-BUSY A script is running past its time limit on this key's shard; "
    "SCRIPT KILL stops it if it has not written.\r\n";
inline constexpr std::string_view kAccessDb = "-ERR Access SQLite DB.\r\n";
// A write whose record cannot reach the command log's file.
inline constexpr std::string_view kLogNotWritable =
    "-ERR command log cannot be written.\r\n";
inline constexpr std::string_view kSetFailed = "-ERR set value failed.\r\n";
inline constexpr std::string_view kInvalidExpire =
    "-ERR invalid expire time in set.\r\n";
// Of the commands client libraries send on connecting.
inline constexpr std::string_view kNoProto =
    "-NOPROTO unsupported protocol version\r\n";
inline constexpr std::string_view kSyntaxError = "-ERR syntax error.\r\n";
inline constexpr std::string_view kClientNameInvalid =
    "-ERR Client names cannot contain spaces, newlines or special "
    "characters.\r\n";
inline constexpr std::string_view kClientInfoInvalid =
    "-ERR Client library names and versions cannot contain spaces, newlines "
    "or special characters.\r\n";
// Of the keyspace commands and SCAN, as redis-server 7 words them.
inline constexpr std::string_view kNoSuchKey = "-ERR no such key\r\n";
inline constexpr std::string_view kSameObject =
    "-ERR source and destination objects are the same\r\n";
inline constexpr std::string_view kIndexOutOfRange =
    "-ERR DB index is out of range\r\n";
inline constexpr std::string_view kNotAnInteger =
    "-ERR value is not an integer or out of range\r\n";
inline constexpr std::string_view kPlainSyntaxError = "-ERR syntax error\r\n";
inline constexpr std::string_view kInvalidCursor = "-ERR invalid cursor\r\n";
inline constexpr std::string_view kTypeString = "+string\r\n";
inline constexpr std::string_view kTypeNone = "+none\r\n";
// CLIENT LIST's: the text of an unknown type is followed by its name.
inline constexpr std::string_view kInvalidClientId =
    "-ERR Invalid client ID\r\n";
inline constexpr std::string_view kUnknownClientType =
    "-ERR Unknown client type '";
// CONFIG's: the settings are brindled.ini's, read at start.
inline constexpr std::string_view kConfigSetNotSupported =
    "-ERR CONFIG SET is not supported\r\n";
inline constexpr std::string_view kConfigResetStatNotSupported =
    "-ERR CONFIG RESETSTAT is not supported\r\n";
inline constexpr std::string_view kConfigRewriteNotSupported =
    "-ERR CONFIG REWRITE is not supported\r\n";
// A length of -1 marks a missing value; kEmptyBulk is a value that is present but has no bytes,
// its second CRLF closing the empty body.
inline constexpr std::string_view kNil = "$-1\r\n";
// A missing value on a connection that asked for protocol 3.
inline constexpr std::string_view kNull = "_\r\n";
inline constexpr std::string_view kZero = ":0\r\n";
inline constexpr std::string_view kOne = ":1\r\n";
inline constexpr std::string_view kEmptyBulk = "$0\r\n\r\n";

// Of the strings and counters commands, and of the newer forms of SET and
// the expire family, as the common RESP servers word them.
inline constexpr std::string_view kNotInteger =
    "-ERR value is not an integer or out of range\r\n";
inline constexpr std::string_view kCounterOverflow =
    "-ERR increment or decrement would overflow\r\n";
inline constexpr std::string_view kDecrementOverflow =
    "-ERR decrement would overflow\r\n";
inline constexpr std::string_view kNotFloat =
    "-ERR value is not a valid float\r\n";
inline constexpr std::string_view kNanOrInfinity =
    "-ERR increment would produce NaN or Infinity\r\n";
inline constexpr std::string_view kOffsetOutOfRange =
    "-ERR offset is out of range\r\n";
inline constexpr std::string_view kStringTooLong =
    "-ERR string exceeds maximum allowed size (proto-max-bulk-len)\r\n";
inline constexpr std::string_view kOptionSyntax = "-ERR syntax error\r\n";
inline constexpr std::string_view kNxWithOthers =
    "-ERR NX and XX, GT or LT options at the same time are not "
    "compatible\r\n";
inline constexpr std::string_view kGtWithLt =
    "-ERR GT and LT options at the same time are not compatible\r\n";

}  // namespace reply

}  // namespace brindled

#endif  // BRINDLED_COMMANDS_REPLIES_H_
