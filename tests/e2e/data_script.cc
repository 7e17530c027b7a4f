/*
 * Runs tables of scripted exchanges against a live server. The parameterised test at the end walks
 * a script's steps in order: it sleeps for a pause, otherwise it builds the request bytes, sends
 * them, reads one reply and hands it to the step's Expect. Times in a request stay as offsets
 * until that moment, because the tables are built before the server starts. An Expect pairs a
 * predicate with a description, and the description is what a failure message shows as the
 * expected reply.
 */
#include "tests/e2e/data_script.h"

#include <time.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "tests/support/resp_reply.h"

namespace brindled::testing {

int64_t WallClockMs() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // The cast comes before the multiplication so that the product is computed in 64 bits even where
  // time_t is narrower. Parts of a millisecond are dropped.
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Keeps the offset alone. Reading the clock here would fix the time when the table is built, which
// can be long before the step is sent.
Arg Arg::MsFromNow(int64_t offset_ms) {
  Arg arg;
  arg.kind_ = Kind::kMs;
  arg.offset_ = offset_ms;
  return arg;
}

Arg Arg::SecondsFromNow(int64_t offset_s) {
  Arg arg;
  arg.kind_ = Kind::kSeconds;
  arg.offset_ = offset_s;
  return arg;
}

std::string Arg::Resolve() const {
  switch (kind_) {
    case Kind::kMs:
      return std::to_string(WallClockMs() + offset_);
    case Kind::kSeconds:
      // The division drops the part of the second already gone. At 1000900 ms with an offset of
      // 100 the result is 1100, which is 99.1 seconds away, not 100, so a TTL check after it needs
      // room below.
      return std::to_string(WallClockMs() / 1000 + offset_);
    case Kind::kLiteral:
      break;
  }
  return text_;
}

Expect::Expect(std::string bytes)
    : description_(Printable(bytes)),
      matches_([bytes](const std::string& reply) { return reply == bytes; }) {}

Expect Expect::AnyOf(std::vector<std::string> replies) {
  Expect expect;
  for (const std::string& reply : replies) {
    // The failure message puts quotes around the whole description, so the joiner closes one quote
    // and opens the next: ":99\r\n" or ":100\r\n".
    if (!expect.description_.empty()) expect.description_ += "\" or \"";
    expect.description_ += Printable(reply);
  }
  expect.matches_ = [replies](const std::string& reply) {
    for (const std::string& candidate : replies) {
      if (reply == candidate) return true;
    }
    return false;
  };
  return expect;
}

Expect Expect::StartsWith(std::string bytes) {
  Expect expect;
  expect.description_ = "a reply beginning " + Printable(bytes);
  expect.matches_ = [bytes](const std::string& reply) {
    // A reply shorter than the prefix compares unequal, so it needs no length check of its own.
    return reply.compare(0, bytes.size(), bytes) == 0;
  };
  return expect;
}

Expect Expect::IntegerIn(int64_t lo, int64_t hi) {
  Expect expect;
  expect.description_ =
      ":n\\r\\n with " + std::to_string(lo) + " <= n <= " + std::to_string(hi);
  expect.matches_ = [lo, hi](const std::string& reply) {
    // The shortest integer reply, ":0\r\n", has 4 bytes. Testing the size first also keeps
    // reply.size() - 2 from wrapping round on a shorter reply.
    if (reply.size() < 4 || reply[0] != ':' ||
        reply.compare(reply.size() - 2, 2, "\r\n") != 0) {
      return false;
    }
    // Drops the colon and the final CRLF: ":99\r\n" has 5 bytes, so this takes 2 from position 1.
    std::string digits = reply.substr(1, reply.size() - 3);
    char* end = nullptr;
    long long n = std::strtoll(digits.c_str(), &end, 10);
    // The two end checks refuse text with no digits and text with something after them, such as
    // "9x".
    return end != digits.c_str() && *end == '\0' && n >= lo && n <= hi;
  };
  return expect;
}

// Parses the reply as a RESP array, eating it from the front, and compares the keys as a set.
// Binary keys work because lengths decide where a key ends, not its bytes.
Expect Expect::KeysInAnyOrder(std::set<std::string> keys) {
  Expect expect;
  expect.description_ = "an array of " + std::to_string(keys.size()) + " keys:";
  for (const std::string& key : keys) expect.description_ += " " + key;
  expect.matches_ = [keys](const std::string& reply) {
    std::string_view rest(reply);
    // "<marker><n>\r\n" off the front of rest; -1 when it is not there.
    auto header = [&rest](char marker) -> long long {
      size_t end = rest.find("\r\n");
      if (rest.empty() || rest[0] != marker || end == std::string_view::npos) {
        return -1;
      }
      // For "$3\r\n" end is 2, so digits is "3" and 4 bytes are removed, leaving rest at the
      // payload. The marker test above ensures that end is at least 1.
      std::string digits(rest.substr(1, end - 1));
      rest.remove_prefix(end + 2);
      char* stop = nullptr;
      long long n = std::strtoll(digits.c_str(), &stop, 10);
      // A nil element, "$-1\r\n", also yields -1, so the caller refuses it just like a malformed
      // header.
      return stop != digits.c_str() && *stop == '\0' ? n : -1;
    };
    if (header('*') != static_cast<long long>(keys.size())) return false;
    std::set<std::string> listed;
    for (size_t i = 0; i < keys.size(); ++i) {
      long long length = header('$');
      // The order matters: a negative length must be refused before the casts, and the size check
      // must pass before substr, which throws when its start lies past the end.
      if (length < 0 || rest.size() < static_cast<size_t>(length) + 2 ||
          rest.substr(static_cast<size_t>(length), 2) != "\r\n") {
        return false;
      }
      listed.emplace(rest.substr(0, static_cast<size_t>(length)));
      rest.remove_prefix(static_cast<size_t>(length) + 2);
    }
    // A repeated key is caught here: for keys a and b, a reply of a and a has the right count but
    // leaves one entry in listed. Bytes after the last element fail too.
    return rest.empty() && listed == keys;
  };
  return expect;
}

Step::Step(std::initializer_list<Arg> request_args, Expect reply_expected)
    : request(request_args), reply(std::move(reply_expected)) {}

Step Step::Raw(std::string bytes, Expect reply_expected) {
  Step step(std::move(reply_expected));
  // The runner takes an empty raw to mean that request should be encoded, so bytes must not be
  // empty.
  step.raw = std::move(bytes);
  return step;
}

Step Step::Pause(int ms) {
  // The runner moves on before it looks at reply, so this Expect is a filler for a member that
  // needs a value. ms must be above zero, or the runner treats the step as an exchange.
  Step step(Expect(""));
  step.pause_ms = ms;
  return step;
}

Step Step::Other(std::initializer_list<Arg> request_args,
                 Expect reply_expected) {
  Step step(request_args, std::move(reply_expected));
  step.client = 1;
  return step;
}

// GoogleTest finds this by its name and argument type and uses it to show the parameter, so a
// failure names the script instead of dumping the struct's bytes.
void PrintTo(const Script& script, std::ostream* os) { *os << script.name; }

std::string Bulk(std::string_view bytes) { return EncodeBulk(bytes); }

ServerOptions DataScriptTest::Options() {
  ServerOptions options;
  options.Set("IntervalDelExpire", "0");
  return options;
}

TEST_P(DataScriptTest, RepliesExactly) {
  // A fatal failure inside StartServer returns from that function alone; the wrapper ends the test
  // as well.
  ASSERT_NO_FATAL_FAILURE(StartServer(Options()));
  RawClient& first = Connect();
  RawClient* other = nullptr;
  const std::vector<Step>& steps = GetParam().steps;
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    // The second connection is opened at the first step that names it. first is still used
    // afterwards, so its reference has to survive this Connect call.
    if (step.client == 1 && other == nullptr) other = &Connect();
    RawClient& client = step.client == 1 ? *other : first;
    if (step.pause_ms > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(step.pause_ms));
      continue;
    }
    std::string request = step.raw;
    if (request.empty()) {
      std::vector<std::string> elements;
      for (const Arg& arg : step.request) elements.push_back(arg.Resolve());
      request = EncodeRequest(elements);
    }
    // A failed send ends the script, while a wrong reply below is recorded and the later steps
    // still run.
    ASSERT_TRUE(client.Send(request)) << "step " << i << ": send failed";
    std::string reply = ReadReply(client);
    EXPECT_TRUE(step.reply.Matches(reply))
        << "step " << i << ", request \"" << Printable(request, 300)
        << "\": expected \"" << step.reply.description() << "\", got \""
        << Printable(reply) << "\""
        << (client.peer_closed() ? " and the connection closed" : "");
    // Once a connection is closed the remaining steps and the final ping are skipped, so a step
    // that expects a close belongs at the end of its script.
    if (client.peer_closed()) return;
  }
  // Nothing more came, and the connection still serves.
  EXPECT_TRUE(Replies(first, kPing, kPong));
}

}  // namespace brindled::testing
