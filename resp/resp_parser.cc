// The RESP grammar, written once as a walker over the bytes. The building
// instantiation fills value objects; the scanning one only checks framing and
// limits, so both give the same verdict on every input by construction.

#include "resp/resp_parser.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "resp/decimal.h"

namespace brindled {

namespace {

constexpr size_t kMaxSimpleText = 4096;
constexpr size_t kMaxIntegerText = 20;
// Longest length line: "-9999999" or "99999999".
constexpr size_t kMaxLengthChars = 8;
// A short array is grown at once; a long announced count is never trusted.
constexpr int64_t kInitialElements = 8;

bool IsLengthChar(char c) {
  return (c >= '0' && c <= '9') || c == '+' || c == '-';
}

// Canonical bytes of a signed number's line after the marker: digits, sign,
// CR LF.
int64_t NumberLine(int64_t value) {
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value)
                                 : static_cast<uint64_t>(value);
  return (value < 0 ? 1 : 0) + DecimalDigits(magnitude) + 2;
}

}  // namespace

// Walks one value at bytes[0, available). With kBuild it fills the root
// object given to Walk and creates the elements below it; without, it builds
// nothing. Nesting is kept on a fixed stack of kRespMaxDepth frames, so the
// walk never recurses.
// Threading: one walk per object; the walker holds no shared state.
// Ownership: borrows bytes and limits for the duration of Walk.
template <bool kBuild>
class RespWalker {
 public:
  RespWalker(const char* bytes, size_t available, const RespLimits& limits)
      : bytes_(bytes), available_(available), limits_(limits) {}

  // root: the object to fill, its kind matching bytes[0] (null when scanning).
  // resume (scanning only, may be null): where an earlier walk of the same
  // bytes stopped; updated on return.
  int Walk(RespValue* root, size_t* consumed, bool* limitExceeded,
           RespScanState* resume = nullptr);

 private:
  struct Frame {
    RespArray* array;   // null when scanning
    int64_t remaining;  // elements still to come
    int64_t encoded;    // canonical length so far
  };

  // Reads the length line starting at pos (just behind its marker).
  int LengthLine(size_t pos, int64_t* value, size_t* next) const;
  // Reads a text line of at most maxText bytes starting at pos; *end is the
  // offset of its CR.
  int TextLine(size_t pos, size_t maxText, size_t* end, size_t* next) const;

  // The object for the value starting now: the root at depth 0, else a new
  // element appended to the innermost open array.
  template <typename T>
  T* Target(RespValue* root, Frame* stack, int depth) const {
    if (depth == 0) return static_cast<T*>(root);
    auto element = std::make_unique<T>();
    T* raw = element.get();
    stack[depth - 1].array->elements_.push_back(std::move(element));
    return raw;
  }

  const char* bytes_;
  size_t available_;
  const RespLimits& limits_;
};

template <bool kBuild>
int RespWalker<kBuild>::LengthLine(size_t pos, int64_t* value,
                                   size_t* next) const {
  size_t i = pos;
  for (;;) {
    if (i >= available_) return -1;
    const char c = bytes_[i];
    if (c == '\r') break;
    if (!IsLengthChar(c)) return 0;
    if (i - pos == kMaxLengthChars) return 0;
    ++i;
  }
  if (i + 1 >= available_) return -1;
  if (bytes_[i + 1] != '\n') return 0;
  *value = ParseDecimal(bytes_ + pos, i - pos);
  *next = i + 2;
  return 1;
}

template <bool kBuild>
int RespWalker<kBuild>::TextLine(size_t pos, size_t maxText, size_t* end,
                                 size_t* next) const {
  const size_t room = available_ - pos;
  const void* cr = std::memchr(bytes_ + pos, '\r', std::min(room, maxText + 1));
  if (cr == nullptr) {
    // A text at its greatest length that is not ended right there can never
    // become valid, whether or not the next byte has arrived.
    return room >= maxText ? 0 : -1;
  }
  const size_t at = static_cast<size_t>(static_cast<const char*>(cr) - bytes_);
  if (at + 1 >= available_) return -1;
  if (bytes_[at + 1] != '\n') return 0;
  *end = at;
  *next = at + 2;
  return 1;
}

template <bool kBuild>
int RespWalker<kBuild>::Walk(RespValue* root, size_t* consumed,
                             bool* limitExceeded, RespScanState* resume) {
  *consumed = 0;
  *limitExceeded = false;
  Frame stack[kRespMaxDepth];
  int depth = 0;
  size_t pos = 0;
  // Bulk payload bytes before pos, and inside the bulk string it stops in.
  size_t payloadDone = 0;
  size_t payloadPartial = 0;
  if constexpr (!kBuild) {
    if (resume != nullptr && resume->offset_ > 0) {
      // Everything before the stop was walked with the same bytes.
      pos = resume->offset_;
      payloadDone = resume->payloadDone_;
      depth = resume->depth_;
      for (int i = 0; i < depth; ++i) {
        stack[i] = Frame{nullptr, resume->levels_[i].remaining,
                         resume->levels_[i].encoded};
      }
    }
  }
  // On -1 the walk stops at the start of the value it waits for; the state
  // keeps that value's position and the arrays around it.
  auto incomplete = [&](size_t at) {
    if constexpr (!kBuild) {
      if (resume != nullptr) {
        resume->offset_ = at;
        resume->payloadDone_ = payloadDone;
        resume->payloadPartial_ = payloadPartial;
        resume->depth_ = depth;
        for (int i = 0; i < depth; ++i) {
          resume->levels_[i] = {stack[i].remaining, stack[i].encoded};
        }
      }
    }
    return -1;
  };
  if (resume != nullptr) {
    resume->offset_ = 0;
    resume->payloadDone_ = resume->payloadPartial_ = 0;
  }
  if (bytes_ == nullptr || available_ == 0) return 0;
  auto exceeded = [limitExceeded] {
    *limitExceeded = true;
    return 0;
  };

  for (;;) {
    // A value starts at pos; at depth 0 pos is 0 and a byte is there.
    if (pos >= available_) return incomplete(pos);
    int64_t encoded = 0;  // canonical length of the value completed below
    const char marker = bytes_[pos];
    switch (marker) {
      case '$': {
        int64_t length = 0;
        size_t next = 0;
        const int line = LengthLine(pos + 1, &length, &next);
        if (line != 1) return line < 0 ? incomplete(pos) : 0;
        if (length < -1) return 0;
        if (length == -1) {
          if (next > limits_.maxTotalBytes) return exceeded();
          if constexpr (kBuild) {
            RespBulkString* bulk = Target<RespBulkString>(root, stack, depth);
            bulk->data_.reset();
            bulk->length_ = -1;
            bulk->encodedLength_ = 5;
          }
          encoded = 5;
          pos = next;
          break;
        }
        const size_t payload = static_cast<size_t>(length);
        if (payload > limits_.maxBulkLength ||
            next + payload + 2 > limits_.maxTotalBytes) {
          return exceeded();
        }
        // The whole payload and its two closing bytes (never checked) must be
        // there before anything is copied.
        if (available_ - next < payload + 2) {
          payloadPartial = std::min(available_ - next, payload);
          return incomplete(pos);
        }
        payloadDone += payload;
        encoded = 1 + NumberLine(length) + length + 2;
        if constexpr (kBuild) {
          RespBulkString* bulk = Target<RespBulkString>(root, stack, depth);
          bulk->data_ = std::make_unique_for_overwrite<char[]>(payload + 1);
          std::memcpy(bulk->data_.get(), bytes_ + next, payload);
          bulk->data_[payload] = '\0';
          bulk->length_ = static_cast<int32_t>(length);
          bulk->encodedLength_ = static_cast<int32_t>(encoded);
        }
        pos = next + payload + 2;
        break;
      }
      case '*': {
        if (depth == kRespMaxDepth) return 0;
        int64_t count = 0;
        size_t next = 0;
        const int line = LengthLine(pos + 1, &count, &next);
        if (line != 1) return line < 0 ? incomplete(pos) : 0;
        if ((count > 0 && static_cast<uint64_t>(count) > limits_.maxElements) ||
            next > limits_.maxTotalBytes) {
          return exceeded();
        }
        RespArray* array = nullptr;
        if constexpr (kBuild) {
          array = Target<RespArray>(root, stack, depth);
          array->elements_.clear();
          array->encodedLength_ = 4;
        }
        pos = next;
        if (count <= 0) {
          encoded = 4;
          break;
        }
        if constexpr (kBuild) {
          array->elements_.reserve(
              static_cast<size_t>(std::min(count, kInitialElements)));
        }
        stack[depth++] = Frame{array, count, 1 + NumberLine(count)};
        continue;
      }
      case '+':
      case '-':
      case ':': {
        const bool integer = marker == ':';
        size_t end = 0;
        size_t next = 0;
        const int line = TextLine(
            pos + 1, integer ? kMaxIntegerText : kMaxSimpleText, &end, &next);
        if (line != 1) return line < 0 ? incomplete(pos) : 0;
        if (next > limits_.maxTotalBytes) return exceeded();
        const char* text = bytes_ + pos + 1;
        const size_t textLength = end - pos - 1;
        if (integer) {
          const int64_t value = ParseDecimal(text, textLength);
          encoded = 1 + NumberLine(value);
          if constexpr (kBuild) {
            RespInteger* number = Target<RespInteger>(root, stack, depth);
            number->value_ = value;
            number->encodedLength_ = static_cast<int32_t>(encoded);
          }
        } else {
          encoded = 1 + static_cast<int64_t>(textLength) + 2;
          if constexpr (kBuild) {
            RespSimpleString* simple =
                Target<RespSimpleString>(root, stack, depth);
            simple->kind_ =
                marker == '-' ? RespKind::Error : RespKind::SimpleString;
            simple->text_.assign(text, textLength);
            simple->encodedLength_ = static_cast<int32_t>(encoded);
          }
        }
        pos = next;
        break;
      }
      default:
        return 0;
    }

    // A value of `encoded` bytes ended at pos: close every array it completes.
    for (;;) {
      if (depth == 0) {
        *consumed = pos;
        return 1;
      }
      Frame& top = stack[depth - 1];
      top.encoded += encoded;
      // The length must fit its 32-bit field (only ever reached without a
      // total limit, by more than a GiB of input).
      if (top.encoded > INT32_MAX) return 0;
      if (--top.remaining > 0) break;
      encoded = top.encoded;
      if constexpr (kBuild) {
        top.array->encodedLength_ = static_cast<int32_t>(encoded);
      }
      --depth;
    }
  }
}

namespace {

// Fills root from bytes; allocation failure reads as malformed, since no
// exception may leave the parser.
int Build(RespValue* root, const char* bytes, size_t available,
          const RespLimits& limits, size_t* consumed, bool* limitExceeded) {
  try {
    int result = RespWalker<true>(bytes, available, limits)
                     .Walk(root, consumed, limitExceeded);
    if (result != 1) *consumed = 0;
    return result;
  } catch (const std::bad_alloc&) {
    *consumed = 0;
    *limitExceeded = false;
    return 0;
  }
}

bool Starts(const char* bytes, size_t available, char marker) {
  return bytes != nullptr && available > 0 && bytes[0] == marker;
}

}  // namespace

int ScanRespValue(const char* bytes, size_t available, const RespLimits& limits,
                  size_t* consumed, bool* limitExceeded) {
  int result = RespWalker<false>(bytes, available, limits)
                   .Walk(nullptr, consumed, limitExceeded);
  if (result != 1) *consumed = 0;
  return result;
}

int ScanRespValue(const char* bytes, size_t available, const RespLimits& limits,
                  RespScanState* state, size_t* consumed, bool* limitExceeded) {
  int result = RespWalker<false>(bytes, available, limits)
                   .Walk(nullptr, consumed, limitExceeded, state);
  if (result != 1) *consumed = 0;
  return result;
}

int ParseRespValue(const char* bytes, size_t available,
                   const RespLimits& limits, size_t* consumed,
                   bool* limitExceeded, std::unique_ptr<RespValue>* value) {
  value->reset();
  *consumed = 0;
  *limitExceeded = false;
  if (bytes == nullptr || available == 0) return 0;
  std::unique_ptr<RespValue> created;
  try {
    switch (bytes[0]) {
      case '+':
      case '-':
        created = std::make_unique<RespSimpleString>();
        break;
      case ':':
        created = std::make_unique<RespInteger>();
        break;
      case '$':
        created = std::make_unique<RespBulkString>();
        break;
      case '*':
        created = std::make_unique<RespArray>();
        break;
      default:
        return 0;
    }
  } catch (const std::bad_alloc&) {
    return 0;
  }
  int result =
      Build(created.get(), bytes, available, limits, consumed, limitExceeded);
  if (result == 1) *value = std::move(created);
  return result;
}

int RespSimpleString::Parse(const char* bytes, size_t available,
                            size_t* consumed) {
  text_.clear();
  encodedLength_ = 0;
  bool limitExceeded = false;
  if (!Starts(bytes, available, '+') && !Starts(bytes, available, '-')) {
    *consumed = 0;
    return 0;
  }
  return Build(this, bytes, available, RespLimits::Unlimited(), consumed,
               &limitExceeded);
}

int RespInteger::Parse(const char* bytes, size_t available, size_t* consumed) {
  value_ = 0;
  encodedLength_ = 0;
  bool limitExceeded = false;
  if (!Starts(bytes, available, ':')) {
    *consumed = 0;
    return 0;
  }
  return Build(this, bytes, available, RespLimits::Unlimited(), consumed,
               &limitExceeded);
}

int RespBulkString::Parse(const char* bytes, size_t available,
                          size_t* consumed) {
  data_.reset();
  length_ = -1;
  encodedLength_ = 0;
  bool limitExceeded = false;
  if (!Starts(bytes, available, '$')) {
    *consumed = 0;
    return 0;
  }
  return Build(this, bytes, available, RespLimits::Unlimited(), consumed,
               &limitExceeded);
}

int RespArray::Parse(const char* bytes, size_t available, size_t* consumed) {
  bool limitExceeded = false;
  return Parse(bytes, available, consumed, RespLimits::Unlimited(),
               &limitExceeded);
}

int RespArray::Parse(const char* bytes, size_t available, size_t* consumed,
                     const RespLimits& limits, bool* limitExceeded) {
  Clear();
  *limitExceeded = false;
  if (!Starts(bytes, available, '*')) {
    *consumed = 0;
    return 0;
  }
  return Build(this, bytes, available, limits, consumed, limitExceeded);
}

}  // namespace brindled
