// RespWriter: builds a reply of nested values in a connection's protocol.
// Maps, sets and verbatim text are protocol 3's own types; in protocol 2
// they are written as the common RESP servers write them there: a map as a
// flat array of its keys and values, a set as an array, verbatim text as a
// bulk string.
//
// Threading: caller serializes. Ownership: out is the caller's and must
// outlive the writer.
#ifndef BRINDLED_COMMANDS_RESP_WRITER_H_
#define BRINDLED_COMMANDS_RESP_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace brindled {

class RespWriter {
 public:
  RespWriter(int protocol, std::string* out)
      : resp3_(protocol == 3), out_(out) {}

  void Array(size_t count) { Header('*', count); }
  // A map of pairs keys, each followed by its value.
  void Map(size_t pairs) {
    if (resp3_) {
      Header('%', pairs);
    } else {
      Header('*', pairs * 2);
    }
  }
  void Set(size_t count) { Header(resp3_ ? '~' : '*', count); }
  void Bulk(std::string_view bytes) {
    Header('$', bytes.size());
    out_->append(bytes);
    out_->append("\r\n");
  }
  // A simple string; text holds no CR or LF.
  void Status(std::string_view text) {
    out_->push_back('+');
    out_->append(text);
    out_->append("\r\n");
  }
  void Integer(int64_t value) {
    out_->push_back(':');
    out_->append(std::to_string(value));
    out_->append("\r\n");
  }
  // A missing value.
  void Null() { out_->append(resp3_ ? "_\r\n" : "$-1\r\n"); }
  // Plain text to show as it is (CLIENT LIST).
  void Verbatim(std::string_view text) {
    if (!resp3_) {
      Bulk(text);
      return;
    }
    Header('=', text.size() + 4);
    out_->append("txt:");
    out_->append(text);
    out_->append("\r\n");
  }

 private:
  void Header(char type, size_t count) {
    out_->push_back(type);
    out_->append(std::to_string(count));
    out_->append("\r\n");
  }

  const bool resp3_;
  std::string* const out_;
};

}  // namespace brindled

#endif  // BRINDLED_COMMANDS_RESP_WRITER_H_
