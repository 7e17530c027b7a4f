// The handlers run on a context of their own, without an executor: the
// reply they leave, the records they stage and the connection state they
// change.
#include "commands/command_context.h"

#include <memory>
#include <string>

#include "commands/handlers.h"
#include "commands/replies.h"
#include "tests/commands/executor_fixture.h"

using brindled::RespArray;

namespace commands_test {
namespace {

TEST(CommandReplyTest, HoldsTextOrBulk) {
  brindled::CommandReply reply;
  reply.Set(brindled::reply::kOk);
  EXPECT_EQ(reply.view(), "+OK\r\n");
  reply.SetInteger(-42);
  EXPECT_EQ(reply.view(), ":-42\r\n");
  // The length is passed along because the value holds a zero byte. The reply has 4 bytes of
  // header, 3 of value and 2 of line end, which makes 9.
  reply.SetBulk("a\0b", 3);
  EXPECT_EQ(reply.view(), std::string("$3\r\na\0b\r\n", 9));
  // Text set after a bulk is the reply again.
  reply.Set(brindled::reply::kNil);
  EXPECT_EQ(reply.view(), "$-1\r\n");
  reply.text().append("+x\r\n");
  EXPECT_EQ(reply.view(), "$-1\r\n+x\r\n");
}

// The context and the connection state last for a whole test, so what one handler changes is there
// for the next.
class CommandContextTest : public ExecutorTest {
 protected:
  // Runs handler on the context as the executor would, once the table's
  // checks passed; returns the reply.
  std::string Handle(brindled::CommandHandler handler, const Words& words) {
    const std::unique_ptr<RespArray> request = MakeRequest(words);
    context_.StartRequest(brindled::reply::kUnknownError, &state_);
    // The key points into the request, which therefore has to live until the handler returns. It
    // is null when there is no second word or when that word is nil.
    const char* key =
        words.size() > 1 && words[1] ? request->BulkItem(1)->data() : nullptr;
    handler(context_, *request, key);
    return std::string(context_.reply.view());
  }

  brindled::CommandContext context_{Services().services()};
  brindled::ConnectionState state_;
};

TEST_F(CommandContextTest, HandlersLeaveTheirReplyAndRecords) {
  EXPECT_EQ(Handle(brindled::HandleSet, {"SET", "k", "v"}), "+OK\r\n");
  EXPECT_TRUE(context_.touchedLog());
  EXPECT_EQ(TakeLog(), std::vector<std::string>{Encoded({"SET", "k", "v"})});
  EXPECT_EQ(Handle(brindled::HandleGet, {"GET", "k"}), "$1\r\nv\r\n");
  // The flag speaks of the latest request alone: the SET before had raised it.
  EXPECT_FALSE(context_.touchedLog());
  // A key named twice counts twice, so k, nope, k gives 2.
  EXPECT_EQ(Handle(brindled::HandleExists, {"EXISTS", "k", "nope", "k"}),
            ":2\r\n");
  EXPECT_TRUE(TakeLog().empty());
}

TEST_F(CommandContextTest, HeldRecordsWaitForRelease) {
  context_.HoldRecords();
  EXPECT_EQ(Handle(brindled::HandleSet, {"SET", "a", "1"}), "+OK\r\n");
  EXPECT_EQ(Handle(brindled::HandleDel, {"DEL", "a"}), ":1\r\n");
  EXPECT_TRUE(TakeLog().empty());
  context_.ReleaseRecords();
  // Both records arrive as one entry, in the order the commands ran, although each reply was given
  // at once.
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{Encoded({"SET", "a", "1"}) +
                                                 Encoded({"DEL", "a"})}));

  context_.HoldRecords();
  EXPECT_EQ(Handle(brindled::HandleSet, {"SET", "b", "2"}), "+OK\r\n");
  // Dropping empties what is held, so the release that follows has nothing to pass on, even though
  // the SET was answered with +OK.
  context_.DropRecords();
  context_.ReleaseRecords();
  EXPECT_TRUE(TakeLog().empty());
}

TEST_F(CommandContextTest, ConnectionCommandsChangeTheContext) {
  EXPECT_EQ(Handle(brindled::HandleSelect, {"SELECT", "3"}), "+OK\r\n");
  EXPECT_EQ(context_.selectedDb, 3);
  EXPECT_EQ(Handle(brindled::HandleClient, {"CLIENT", "GETNAME"}), "$-1\r\n");
  EXPECT_EQ(Handle(brindled::HandleHello, {"HELLO", "3"}).substr(0, 4),
            "%7\r\n");
  // The same missing name is now the null of protocol 3, because HELLO changed the context that
  // this handler answers from.
  EXPECT_EQ(Handle(brindled::HandleClient, {"CLIENT", "GETNAME"}), "_\r\n");
  EXPECT_FALSE(state_.closeRequested);
  (void)Handle(brindled::HandleQuit, {"QUIT"});
  EXPECT_TRUE(state_.closeRequested);
}

}  // namespace
}  // namespace commands_test
