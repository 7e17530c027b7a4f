// The rule for what a connection may call itself, shared by CLIENT SETNAME,
// CLIENT SETINFO and HELLO's SETNAME.
//
// Threading: pure function, safe from any thread.
#ifndef BRINDLED_COMMANDS_CLIENT_COMMANDS_H_
#define BRINDLED_COMMANDS_CLIENT_COMMANDS_H_

#include <cstdint>

namespace brindled {

// True when every byte is printable ASCII other than the space ('!' to '~'),
// so a name stays one word on any line that shows it. The empty name is
// valid: it clears the name.
bool IsValidClientName(const char* bytes, int64_t length);

}  // namespace brindled

#endif  // BRINDLED_COMMANDS_CLIENT_COMMANDS_H_
