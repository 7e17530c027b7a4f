/*
 * Converts both ways between RESP text and values on a Lua stack. PushScriptReply walks a reply
 * with a cursor that each nested call advances, and pushes one Lua value per reply element.
 * WriteScriptValue goes the other way, with WriteValue choosing by Lua type and WriteTable
 * recursing through it for tables. The two directions share one convention: replies with no plain
 * Lua form travel as tables tagged ok, err, double, big_number, verbatim_string, map or set, so a
 * script can return what it was handed. The writers leave the Lua stack as they found it, which
 * their recursion depends on.
 */
#include "commands/script_values.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <lua5.1/lua.hpp>

namespace brindled {

namespace {

// Tables nested deeper than this in a script's value (a table holding
// itself) end there.
constexpr int kMaxDepth = 1000;

void AppendLength(std::string* out, char type, size_t length) {
  out->push_back(type);
  out->append(std::to_string(length));
  out->append("\r\n");
}

// The length prefix lets the bytes hold CR, LF or NUL unchanged.
void AppendBulk(std::string* out, const char* bytes, size_t length) {
  AppendLength(out, '$', length);
  out->append(bytes, length);
  out->append("\r\n");
}

void AppendNil(std::string* out, int protocol) {
  out->append(protocol == 3 ? "_\r\n" : "$-1\r\n");
}

// A Lua number as an integer reply: truncated toward zero, and one past 64
// bits (or not a number) as the lowest integer, as the common servers do.
int64_t Truncate(double value) {
  // The upper bound is 2^63, because the largest int64_t has no exact double; -2^63 does and
  // passes. The test must come before the cast, which is undefined outside the range. Inside it
  // 3.99 gives 3 and -3.99 gives -3.
  if (std::isnan(value) || value >= 9223372036854775808.0 ||
      value < -9223372036854775808.0) {
    return INT64_MIN;
  }
  return static_cast<int64_t>(value);
}

// t[name] of the table at index, without metamethods; leaves it on top.
int RawField(lua_State* L, int index, const char* name) {
  // The push moves the top, so index must be absolute: a negative one would now name another slot.
  lua_pushstring(L, name);
  lua_rawget(L, index);
  return lua_type(L, -1);
}

void WriteValue(lua_State* L, int index, int protocol, int resp,
                std::string* out, int depth);

// Writes the table at index as the common servers read a script's table.
void WriteTable(lua_State* L, int index, int protocol, int resp,
                std::string* out, int depth) {
  size_t length = 0;
  const char* text = nullptr;
  // The tags are tried in a fixed order, so a table with both err and ok is written as an error. A
  // tag whose value has the wrong type is passed over, and each failed probe is popped before the
  // next.
  if (RawField(L, index, "err") == LUA_TSTRING) {
    text = lua_tolstring(L, -1, &length);
    // The text belongs to the Lua string, so it is popped after the copy, not before.
    AppendScriptErrorLine(out, '-', text, length);
    lua_pop(L, 1);
    return;
  }
  lua_pop(L, 1);
  if (RawField(L, index, "ok") == LUA_TSTRING) {
    text = lua_tolstring(L, -1, &length);
    AppendScriptErrorLine(out, '+', text, length);
    lua_pop(L, 1);
    return;
  }
  lua_pop(L, 1);
  if (RawField(L, index, "double") == LUA_TNUMBER) {
    char number[32];
    const size_t n =
        FormatScriptNumber(lua_tonumber(L, -1), number, sizeof number);
    // 3.5 becomes ",3.5" in protocol 3 and the bulk string "3.5" in protocol 2, which has no
    // double type.
    if (protocol == 3) {
      out->push_back(',');
      out->append(number, n);
      out->append("\r\n");
    } else {
      AppendBulk(out, number, n);
    }
    lua_pop(L, 1);
    return;
  }
  lua_pop(L, 1);
  if (RawField(L, index, "big_number") == LUA_TSTRING) {
    text = lua_tolstring(L, -1, &length);
    if (protocol == 3) {
      AppendScriptErrorLine(out, '(', text, length);
    } else {
      AppendBulk(out, text, length);
    }
    lua_pop(L, 1);
    return;
  }
  lua_pop(L, 1);
  if (RawField(L, index, "verbatim_string") == LUA_TTABLE) {
    const int verbatim = lua_gettop(L);
    size_t formatLength = 0;
    RawField(L, verbatim, "format");
    RawField(L, verbatim, "string");
    const char* format = lua_tolstring(L, -2, &formatLength);
    text = lua_tolstring(L, -1, &length);
    // A missing field gives a null pointer here. Such a table is not written as verbatim but goes
    // on to the map, set and array tests.
    if (format != nullptr && text != nullptr && formatLength == 3) {
      if (protocol == 3) {
        // The 4 counts the three format bytes and the colon: format "txt" with "hello" is
        // announced as 9.
        AppendLength(out, '=', length + 4);
        out->append(format, 3).append(":").append(text, length).append("\r\n");
      } else {
        AppendBulk(out, text, length);
      }
      lua_pop(L, 3);
      return;
    }
    lua_pop(L, 2);
  }
  lua_pop(L, 1);
  if (RawField(L, index, "map") == LUA_TTABLE) {
    const int map = lua_gettop(L);
    size_t pairs = 0;
    // The count precedes the items on the wire but is known only after the walk, so the items
    // gather in their own buffer.
    std::string items;
    lua_pushnil(L);
    while (lua_next(L, map) != 0) {
      // lua_next needs the key unchanged. WriteValue keeps it so by calling lua_tolstring on
      // strings alone, since that call would turn a number key into a string in place.
      WriteValue(L, lua_gettop(L) - 1, protocol, resp, &items, depth + 1);
      WriteValue(L, lua_gettop(L), protocol, resp, &items, depth + 1);
      lua_pop(L, 1);
      ++pairs;
    }
    // Protocol 2 has no map, so pairs are flattened: {map={a=1}} is "%1" in protocol 3 and "*2" in
    // protocol 2, with the same two items after it.
    AppendLength(out, protocol == 3 ? '%' : '*',
                 protocol == 3 ? pairs : 2 * pairs);
    out->append(items);
    lua_pop(L, 1);
    return;
  }
  lua_pop(L, 1);
  if (RawField(L, index, "set") == LUA_TTABLE) {
    const int set = lua_gettop(L);
    size_t members = 0;
    std::string items;
    lua_pushnil(L);
    while (lua_next(L, set) != 0) {
      // Members are the keys. Dropping the value leaves the key on top, both to be written and for
      // the next lua_next.
      lua_pop(L, 1);
      WriteValue(L, lua_gettop(L), protocol, resp, &items, depth + 1);
      ++members;
    }
    AppendLength(out, protocol == 3 ? '~' : '*', members);
    out->append(items);
    lua_pop(L, 1);
    return;
  }
  lua_pop(L, 1);
  // An array, up to its first nil.
  size_t count = 0;
  std::string items;
  for (;;) {
    // An empty table, or one with just untagged string keys, stops at once and becomes "*0". {10,
    // 20, nil, 40} is written with two items.
    lua_rawgeti(L, index, static_cast<int>(count + 1));
    if (lua_isnil(L, -1)) {
      lua_pop(L, 1);
      break;
    }
    WriteValue(L, lua_gettop(L), protocol, resp, &items, depth + 1);
    lua_pop(L, 1);
    ++count;
  }
  AppendLength(out, '*', count);
  out->append(items);
}

void WriteValue(lua_State* L, int index, int protocol, int resp,
                std::string* out, int depth) {
  switch (lua_type(L, index)) {
    case LUA_TSTRING: {
      size_t length = 0;
      const char* text = lua_tolstring(L, index, &length);
      AppendBulk(out, text, length);
      return;
    }
    case LUA_TNUMBER: {
      out->push_back(':');
      out->append(std::to_string(Truncate(lua_tonumber(L, index))));
      out->append("\r\n");
      return;
    }
    case LUA_TBOOLEAN:
      // A real boolean needs both the script and the client on version 3. Otherwise true is the
      // integer 1 and false a nil.
      if (resp == 3 && protocol == 3) {
        out->append(lua_toboolean(L, index) ? "#t\r\n" : "#f\r\n");
      } else if (lua_toboolean(L, index)) {
        out->append(":1\r\n");
      } else {
        AppendNil(out, protocol);
      }
      return;
    case LUA_TTABLE:
      // Each level keeps slots in use while its children are written, so room is reserved per
      // level. The error takes the place of one element, so the counts of the enclosing tables
      // still hold.
      if (depth >= kMaxDepth || !lua_checkstack(L, 8)) {
        out->append("-ERR reached lua stack limit\r\n");
        return;
      }
      WriteTable(L, index, protocol, resp, out, depth);
      return;
    default:
      AppendNil(out, protocol);
  }
}

// Reads a length or integer line at *p; false when malformed.
bool ReadNumberLine(const char** p, const char* end, int64_t* value) {
  const char* line = *p;
  const char* cr = static_cast<const char*>(
      std::memchr(line, '\r', static_cast<size_t>(end - line)));
  // Requiring a byte after the CR keeps the cursor from passing end. On failure neither *p nor
  // *value has changed.
  if (cr == nullptr || cr + 1 >= end) return false;
  *value = std::strtoll(line, nullptr, 10);
  *p = cr + 2;
  return true;
}

// The text of a line at *p, moving past it.
std::string_view ReadLine(const char** p, const char* end) {
  const char* line = *p;
  const char* cr = static_cast<const char*>(
      std::memchr(line, '\r', static_cast<size_t>(end - line)));
  // Without a CR the rest of the buffer is the text, and the cursor stops at end.
  if (cr == nullptr) cr = end;
  *p = cr + 2 <= end ? cr + 2 : end;
  return std::string_view(line, static_cast<size_t>(cr - line));
}

void PushTagged(lua_State* L, const char* tag) {
  // Replaces the value on top with {tag = value}: the new table is slid beneath the value, which
  // lua_setfield then pops.
  lua_createtable(L, 0, 1);
  lua_insert(L, -2);
  lua_setfield(L, -2, tag);
}

}  // namespace

// A status or error line may not hold CR or LF.
void AppendScriptErrorLine(std::string* out, char type, const char* text,
                           size_t length) {
  out->push_back(type);
  for (size_t i = 0; i < length; ++i) {
    const char c = text[i];
    // Each CR or LF becomes one space, so "a\r\nb" is written with two spaces between the letters.
    out->push_back(c == '\r' || c == '\n' ? ' ' : c);
  }
  out->append("\r\n");
}

// A number as redis.call passes it, and as a double reply shows it.
size_t FormatScriptNumber(double value, char* out, size_t size) {
  // Seventeen significant digits are enough to read back the same double: 3 prints as "3", 0.1 as
  // "0.10000000000000001". The longest result has 24 characters, so a 32-byte buffer holds any
  // value.
  const int n = std::snprintf(out, size, "%.17g", value);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

// Pushes the reply at *p as the common servers hand a reply to a script.
void PushScriptReply(lua_State* L, const char** p, const char* end) {
  // Raises a Lua error when the stack cannot grow; it runs again for each nested element.
  luaL_checkstack(L, 4, "reply too deep");
  if (*p >= end) {
    lua_pushboolean(L, 0);
    return;
  }
  const char type = **p;
  ++*p;
  int64_t n = 0;
  switch (type) {
    case '+':
    case '-': {
      const std::string_view text = ReadLine(p, end);
      lua_pushlstring(L, text.data(), text.size());
      PushTagged(L, type == '+' ? "ok" : "err");
      return;
    }
    case ':':
      (void)ReadNumberLine(p, end, &n);
      // Where lua_Number is a double, integers beyond 2^53 are rounded: 9007199254740993 arrives
      // as 9007199254740992.
      lua_pushnumber(L, static_cast<lua_Number>(n));
      return;
    case '$':
    case '=': {
      // A null bulk, "$-1", becomes false rather than nil, so an array holding it keeps its later
      // elements reachable.
      if (!ReadNumberLine(p, end, &n) || n < 0 || n > end - *p) {
        lua_pushboolean(L, 0);
        return;
      }
      const char* bytes = *p;
      *p += n + 2;
      if (type == '$') {
        lua_pushlstring(L, bytes, static_cast<size_t>(n));
        return;
      }
      // Verbatim: "fmt:text".
      lua_createtable(L, 0, 2);
      lua_pushlstring(L, bytes, n >= 3 ? 3 : static_cast<size_t>(n));
      lua_setfield(L, -2, "format");
      // Skips the format and colon: "txt:hello" has n = 9, leaving 5 bytes from offset 4.
      lua_pushlstring(L, n >= 4 ? bytes + 4 : bytes,
                      n >= 4 ? static_cast<size_t>(n - 4) : 0);
      lua_setfield(L, -2, "string");
      PushTagged(L, "verbatim_string");
      return;
    }
    case '*':
    case '~':
    case '%': {
      if (!ReadNumberLine(p, end, &n) || n < 0) {
        lua_pushboolean(L, 0);
        return;
      }
      // The count only presizes the table: the array part for '*', the hash part for sets and
      // maps, whose entries are keyed by member or key.
      lua_createtable(L, type == '*' ? static_cast<int>(n) : 0,
                      type == '*' ? 0 : static_cast<int>(n));
      for (int64_t i = 0; i < n; ++i) {
        PushScriptReply(L, p, end);
        if (type == '*') {
          lua_rawseti(L, -2, static_cast<int>(i + 1));
        } else if (type == '~') {
          lua_pushboolean(L, 1);
          lua_rawset(L, -3);
        } else {
          // For a map n counts pairs, so a second element is read as the value. The key already
          // lies beneath it, as lua_rawset expects.
          PushScriptReply(L, p, end);
          lua_rawset(L, -3);
        }
      }
      if (type != '*') PushTagged(L, type == '~' ? "set" : "map");
      return;
    }
    case '_':
      (void)ReadLine(p, end);
      // Stored in an array, this nil leaves a hole, where WriteTable would end the array.
      lua_pushnil(L);
      return;
    case '#': {
      const std::string_view text = ReadLine(p, end);
      lua_pushboolean(L, text == "t");
      return;
    }
    case ',': {
      const std::string_view text = ReadLine(p, end);
      // The view is not NUL-terminated, which strtod needs, hence the copy.
      lua_pushnumber(L, std::strtod(std::string(text).c_str(), nullptr));
      PushTagged(L, "double");
      return;
    }
    case '(': {
      const std::string_view text = ReadLine(p, end);
      lua_pushlstring(L, text.data(), text.size());
      PushTagged(L, "big_number");
      return;
    }
    default:
      *p = end;
      // The length of an unknown type cannot be told, so the rest of the input is given up;
      // elements an enclosing aggregate still expects then read as false.
      lua_pushboolean(L, 0);
  }
}

// For a table, index must be absolute, since the field lookups push onto the stack before they use
// it.
void WriteScriptValue(lua_State* L, int index, int protocol, int resp,
                      std::string* out) {
  WriteValue(L, index, protocol, resp, out, 0);
}

}  // namespace brindled
