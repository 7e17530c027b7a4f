// Which peer addresses count as this machine's own: the ones protected mode
// still serves when no password is set.
//
// Threading: safe from any thread.
#ifndef BRINDLED_NET_LOOPBACK_ADDRESS_H_
#define BRINDLED_NET_LOOPBACK_ADDRESS_H_

#include <string_view>

namespace brindled {

// True for a loopback address in text form: IPv4 127.0.0.0/8, IPv6 ::1, and
// 127.0.0.0/8 mapped into IPv6 (::ffff:127.x.y.z). Anything else, text that
// is not an address among it, is false.
bool IsLoopbackAddress(std::string_view address);

}  // namespace brindled

#endif  // BRINDLED_NET_LOOPBACK_ADDRESS_H_
