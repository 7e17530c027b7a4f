/*
 * Runs RESP bytes through a state machine that resumes where the previous call stopped. Each state
 * takes one byte, except the bulk body, which skips as much payload as the call holds. Length
 * digits gather in number_, and the line feed after them moves it to elements_left_ or remaining_.
 * A request is counted when its last bulk string's line feed brings elements_left_ to zero.
 */
#include "bench/pong/request_framer.h"

// The limit is checked after each digit, so number_ stays below about ten times kMaxLength and
// cannot overflow.
bool RequestFramer::AddDigit(char c) {
  if (c < '0' || c > '9') return false;
  number_ = number_ * 10 + (c - '0');
  has_digit_ = true;
  return number_ <= kMaxLength;
}

int RequestFramer::Feed(const char* bytes, int count) {
  int completed = 0;
  int i = 0;
  while (i < count) {
    const char c = bytes[i];
    switch (state_) {
      case State::kArrayStart:
        if (c != '*') return state_ = State::kBroken, -1;
        state_ = State::kArrayLen;
        number_ = 0;
        has_digit_ = false;
        ++i;
        break;
      case State::kArrayLen:
      case State::kBulkLen:
        if (c == '\r') {
          if (!has_digit_) return state_ = State::kBroken, -1;
          state_ = state_ == State::kArrayLen ? State::kArrayLenLf
                                              : State::kBulkLenLf;
        } else if (!AddDigit(c)) {
          return state_ = State::kBroken, -1;
        }
        ++i;
        break;
      case State::kArrayLenLf:
        if (c != '\n') return state_ = State::kBroken, -1;
        ++i;
        // An empty array is a request with nothing to answer.
        elements_left_ = number_;
        state_ = elements_left_ == 0 ? State::kArrayStart : State::kBulkStart;
        break;
      case State::kBulkStart:
        if (c != '$') return state_ = State::kBroken, -1;
        state_ = State::kBulkLen;
        number_ = 0;
        has_digit_ = false;
        ++i;
        break;
      case State::kBulkLenLf:
        if (c != '\n') return state_ = State::kBroken, -1;
        ++i;
        remaining_ = number_;
        // A zero-length bulk string has no body, so its closing "\r\n" follows at once.
        state_ = remaining_ == 0 ? State::kBulkCr : State::kBulkBody;
        break;
      case State::kBulkBody: {
        // With 10 bytes remaining and 4 in this call, it takes 4 and leaves 6 for the next.
        const int64_t take =
            remaining_ < count - i ? remaining_ : int64_t{count - i};
        i += static_cast<int>(take);
        remaining_ -= take;
        if (remaining_ == 0) state_ = State::kBulkCr;
        break;
      }
      case State::kBulkCr:
        if (c != '\r') return state_ = State::kBroken, -1;
        state_ = State::kBulkLf;
        ++i;
        break;
      case State::kBulkLf:
        if (c != '\n') return state_ = State::kBroken, -1;
        ++i;
        if (--elements_left_ == 0) {
          ++completed;
          state_ = State::kArrayStart;
        } else {
          state_ = State::kBulkStart;
        }
        break;
      case State::kBroken:
        return -1;
    }
  }
  return completed;
}
