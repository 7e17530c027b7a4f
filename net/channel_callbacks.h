// The callbacks the server registers with the networking library: the only
// entry points through which connections reach the program.
//
// Threading: called on the library's I/O threads; one channel's callbacks
// never run at the same time. No exception leaves them.
//
// The library's callbacks carry no context of ours, so the services every
// session is handed sit in one pointer here: the server sets it with
// SetChannelServices when it registers the callbacks, before the network
// starts, and it is only read while the network runs.
#ifndef BRINDLED_NET_CHANNEL_CALLBACKS_H_
#define BRINDLED_NET_CHANNEL_CALLBACKS_H_

#include "commands/server_services.h"
#include "netloom/netloom.h"

namespace brindled {

// The services of every session the connect callback creates. Not while the
// network runs; they must outlive it.
void SetChannelServices(const ServerServices* services);

}  // namespace brindled

extern "C" {

// Creates the channel's ClientSession and attaches it as user data.
void OnChannelConnect(Channel* channel);
// Hands the bytes to the session; closes the channel when it says so.
int OnChannelReceive(Channel* channel, const char* bytes, int count,
                     int* partial);
void OnChannelWriteComplete(Channel* channel, int* more);
// Destroys the channel's session.
void OnChannelDisconnect(Channel* channel);
int OnChannelTimeout(Channel* channel, int reserved, int readFlag);
void OnIoIdle();

}  // extern "C"

#endif  // BRINDLED_NET_CHANNEL_CALLBACKS_H_
