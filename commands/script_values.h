// The values scripts and clients exchange, converted as the common RESP
// servers convert them: a script's Lua value into the reply its client
// reads (WriteScriptValue), and a command's reply into the Lua value
// redis.call hands the script (PushScriptReply), in protocol 2 or 3.
//
// Threading: each function works only on the interpreter it is given, on
// that interpreter's thread. PushScriptReply may raise a Lua error (out of
// memory), as any value pushed may.
#ifndef BRINDLED_COMMANDS_SCRIPT_VALUES_H_
#define BRINDLED_COMMANDS_SCRIPT_VALUES_H_

#include <cstddef>
#include <string>

struct lua_State;

namespace brindled {

// Appends the Lua value at index, as the reply in protocol (2 or 3) that a
// script running under resp (redis.setresp) leaves: numbers truncated to
// integers, false and nil nil, true :1, {err=} an error, {ok=} a status,
// {double=}, {map=}, {set=}, {big_number=}, {verbatim_string=}, and other
// tables arrays up to their first nil.
void WriteScriptValue(lua_State* L, int index, int protocol, int resp,
                      std::string* out);

// Pushes the reply whose RESP text starts at *p (and ends by end) as a
// script reads it, moving *p past it: a status {ok=}, an error {err=}, nil
// false (nil in protocol 3), an array a table.
void PushScriptReply(lua_State* L, const char** p, const char* end);

// Appends a status or error line: type, then text with CR and LF as
// spaces, then CRLF.
void AppendScriptErrorLine(std::string* out, char type, const char* text,
                           size_t length);

// A number as redis.call passes it on ("%.17g"); the length written.
size_t FormatScriptNumber(double value, char* out, size_t size);

}  // namespace brindled

#endif  // BRINDLED_COMMANDS_SCRIPT_VALUES_H_
