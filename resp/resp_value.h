// In-memory RESP values: what a request is parsed into, what the command log
// re-encodes, and what array replies are built from.
//
// Parse results follow the parser's convention: 1 complete, 0 malformed,
// -1 incomplete (more bytes may still make it complete). The grammar itself
// lives in resp_parser.cc; the encodings in resp_value.cc.
#ifndef BRINDLED_RESP_RESP_VALUE_H_
#define BRINDLED_RESP_RESP_VALUE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "resp/resp_limits.h"

namespace brindled {

// Value kinds, in the order of the type markers '+', '-', ':', '$', '*'.
enum class RespKind : int32_t {
  SimpleString = 1,
  Error = 2,
  Integer = 3,
  BulkString = 4,
  Array = 5,
};

// Abstract base of the value classes.
// Threading: caller serializes (a value is used by one thread at a time).
// Ownership: values are heap objects owned by whoever created them; an array
// owns its elements and destroys them with itself.
class RespValue {
 public:
  virtual ~RespValue() = default;
  RespValue(const RespValue&) = delete;
  RespValue& operator=(const RespValue&) = delete;

  // Resets the value and parses it from bytes[0, available). The first byte
  // must be this kind's marker, else 0. On 1, *consumed is the number of bytes
  // the value occupies (possibly less than available); on 0 and -1 *consumed
  // is 0 and the content must not be used. Never reads beyond available; no
  // bytes at all give 0. A payload block that cannot be allocated gives 0.
  [[nodiscard]] virtual int Parse(const char* bytes, size_t available,
                                  size_t* consumed) = 0;

  // Writes the canonical encoding, exactly encodedLength() bytes, to out,
  // which must have room for them. Returns 1, or 0 when the value has nothing
  // to encode (a simple string or integer never filled); out is then partly
  // written and must be ignored.
  [[nodiscard]] virtual int EncodeTo(char* out) const = 0;

  // A new block of encodedLength() + 1 bytes: the encoding and a zero byte.
  // Null when EncodeTo gives 0.
  [[nodiscard]] virtual std::unique_ptr<char[]> Encode() const;

  RespKind kind() const { return kind_; }
  // Size of the canonical encoding: decimal lengths without sign or leading
  // zeros, every line ended by CR LF. Equals the consumed count for input
  // written that way.
  int32_t encodedLength() const { return encodedLength_; }

 protected:
  RespValue(RespKind kind, int32_t encodedLength)
      : kind_(kind), encodedLength_(encodedLength) {}

  RespKind kind_;
  int32_t encodedLength_;

 private:
  template <bool kBuild>
  friend class RespWalker;
};

// A simple string ('+', kind SimpleString) or an error ('-', kind Error): a
// line of at most 4096 bytes other than CR.
// Threading: caller serializes. Ownership: holds its text by value.
class RespSimpleString final : public RespValue {
 public:
  explicit RespSimpleString(RespKind kind = RespKind::SimpleString)
      : RespValue(kind, 0) {}

  [[nodiscard]] int Parse(const char* bytes, size_t available,
                          size_t* consumed) override;
  [[nodiscard]] int EncodeTo(char* out) const override;

  const std::string& text() const { return text_; }
  // kind must be SimpleString or Error. The text must not hold CR.
  void Set(RespKind kind, std::string_view text);

 private:
  template <bool kBuild>
  friend class RespWalker;

  std::string text_;
};

// An integer (':'), signed 64-bit.
// Threading: caller serializes. Ownership: plain value.
class RespInteger final : public RespValue {
 public:
  RespInteger() : RespValue(RespKind::Integer, 0) {}

  [[nodiscard]] int Parse(const char* bytes, size_t available,
                          size_t* consumed) override;
  [[nodiscard]] int EncodeTo(char* out) const override;

  int64_t value() const { return value_; }

 private:
  template <bool kBuild>
  friend class RespWalker;

  int64_t value_ = 0;
};

// A bulk string ('$'): a binary-safe payload of length() bytes, or nil
// (length() -1, no data). A parsed payload sits in a block of length() + 1
// bytes with a zero byte after it, so keys and values also serve as
// zero-terminated text; a parsed empty string has a one-byte block.
// Threading: caller serializes. Ownership: owns its block; data() is valid
// until the next Parse, SetBytes or destruction.
class RespBulkString final : public RespValue {
 public:
  RespBulkString() : RespValue(RespKind::BulkString, 0) {}

  [[nodiscard]] int Parse(const char* bytes, size_t available,
                          size_t* consumed) override;
  [[nodiscard]] int EncodeTo(char* out) const override;

  // Null for nil, and for an empty string made by SetBytes.
  const char* data() const { return data_.get(); }
  int32_t length() const { return length_; }
  bool IsNil() const { return length_ < 0; }
  std::string_view view() const {
    return length_ > 0
               ? std::string_view(data_.get(), static_cast<size_t>(length_))
               : std::string_view();
  }

  // Drops the old content. A negative length, or no bytes with a positive
  // length, makes the value nil; 0 makes it empty (no block); a positive
  // length copies the bytes into a new block (with a zero byte after them).
  void SetBytes(const char* bytes, int32_t length);

 private:
  template <bool kBuild>
  friend class RespWalker;

  std::unique_ptr<char[]> data_;
  int32_t length_ = -1;
};

// An array ('*') of owned elements. A request is an array of at least one
// bulk string; element 0 is the command name.
// Threading: caller serializes. Ownership: owns its elements; Item() pointers
// are valid until the next Parse, Clear or destruction.
class RespArray final : public RespValue {
 public:
  RespArray() : RespValue(RespKind::Array, 4) {}

  [[nodiscard]] int Parse(const char* bytes, size_t available,
                          size_t* consumed) override;
  // The same, with the bounds of limits applied. When a bound is passed the
  // result is 0 and *limitExceeded is true (the parse stops at the announcing
  // length line, however few of the announced bytes are there); otherwise
  // *limitExceeded is false.
  [[nodiscard]] int Parse(const char* bytes, size_t available, size_t* consumed,
                          const RespLimits& limits, bool* limitExceeded);
  [[nodiscard]] int EncodeTo(char* out) const override;

  int Count() const { return static_cast<int>(elements_.size()); }
  // Element i, or null when i is negative or not below Count().
  RespValue* Item(int i) const {
    return i >= 0 && i < Count() ? elements_[static_cast<size_t>(i)].get()
                                 : nullptr;
  }
  // The element as a bulk string, or null when it is missing or another kind.
  RespBulkString* BulkItem(int i) const;
  // True when this is a request: at least one element, all bulk strings.
  bool IsRequest() const;

  // Deletes every element; encodedLength() back to 4 ("*0\r\n").
  void Clear();
  // Appends a bulk string made with SetBytes(bytes, length).
  void AddBulk(const char* bytes, int32_t length);
  void AddBulk(std::string_view bytes) {
    AddBulk(bytes.data(), static_cast<int32_t>(bytes.size()));
  }
  // Appends any value (its encodedLength must not change afterwards).
  void Add(std::unique_ptr<RespValue> value);

 private:
  template <bool kBuild>
  friend class RespWalker;

  std::vector<std::unique_ptr<RespValue>> elements_;
};

// Number of decimal digits of value (1 for 0).
int DecimalDigits(uint64_t value);
// Writes value in decimal (a '-' before negatives) and returns the count.
size_t WriteDecimal(int64_t value, char* out);

}  // namespace brindled

#endif  // BRINDLED_RESP_RESP_VALUE_H_
