// The callbacks the server registers with the networking library: the only
// entry points through which connections reach the program.
//
// Threading: called on the library's I/O threads; one channel's callbacks
// never run at the same time. No exception leaves them.
#ifndef BRINDLED_NET_CHANNEL_CALLBACKS_H_
#define BRINDLED_NET_CHANNEL_CALLBACKS_H_

#include "netloom/netloom.h"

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
void OnServerStatus(int kind, int a, int b);
void OnIoIdle();

}  // extern "C"

#endif  // BRINDLED_NET_CHANNEL_CALLBACKS_H_
