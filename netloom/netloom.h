// netloom: the networking library that Brindled loads at run time.
//
// This is the one header shared by the library (libnetloom.so) and the
// server. The server never touches sockets: it starts a listening server
// through the C entry points below and is called back on the library's I/O
// threads with a Channel per connection.
//
// Threading: every I/O thread runs one epoll loop. A connection stays on one
// loop for its whole life, so all callbacks of one Channel run one at a time
// on one thread; different channels run in parallel on different threads.
// Channel operations may be called only from inside that channel's own
// callbacks (that is, on its loop thread); a ChannelWaker is the one object
// that any thread may use.
//
// Ownership: the library owns every Channel. A Channel pointer is valid from
// OnChannelConnect until OnChannelDisconnect returns; the user data set on it
// is the caller's and is never touched by the library.
//
// No C++ exception crosses this interface in either direction.
#ifndef BRINDLED_NETLOOM_NETLOOM_H_
#define BRINDLED_NETLOOM_NETLOOM_H_

#include <cstddef>
#include <cstdint>
#include <memory>

// Results of Channel::Write.
enum NetloomWriteResult : int {
  kNetloomWriteOk = 0,
  // The channel is closing or closed; the bytes were dropped.
  kNetloomWriteClosed = 1,
  // More than the output cap is already queued; the bytes were dropped.
  kNetloomWriteOverflow = 5,
};

// Channel::SetRecvDeadline: no deadline.
inline constexpr int kNetloomNoDeadline = -1;

// Values of Channel::GetState.
enum NetloomChannelState : int {
  kNetloomStateOpen = 1,
  kNetloomStateClosing = 2,
  kNetloomStateClosed = 4,
};

// Kinds passed to the status callback. It runs on the I/O thread that
// changed the value, so reports from different threads may arrive out of
// order; the last one of a quiet server is current.
enum NetloomStatusKind : int {
  // a = open connections, b = MaxConn. Sent whenever the count changes.
  kNetloomStatusConnections = 1,
  // a = connections refused because MaxConn was reached (running total),
  // b = MaxConn. Sent whenever a connection is refused.
  kNetloomStatusRefused = 2,
};

// Ends a Channel::Park from another thread.
// Threading: safe from any thread.
// Ownership: the library's; the host holds it as a shared_ptr
// (Channel::GetWaker) for as long as it likes, past the channel's
// disconnect and past StopServer. A Wake after the channel closed does
// nothing.
class ChannelWaker {
 public:
  // Any number of times: the channel's loop gives it the turn Park waits
  // for, and a burst of Wakes gives one turn. A Wake while the channel is
  // not parked is kept and ends the next Park at once (a spurious turn is
  // harmless to the host).
  virtual void Wake() = 0;

 protected:
  ~ChannelWaker() = default;
};

// The library's per-connection object. Operations in this order form the
// interface the server relies on.
class Channel {
 public:
  // Attaches an opaque pointer owned by the caller.
  virtual void SetUserData(void* data) = 0;
  virtual void* GetUserData() = 0;
  // Copies count bytes into the output queue. The queue is sent after the
  // running callback returns, so the replies to a pipelined batch leave
  // together. Returns kNetloomWriteOk, kNetloomWriteOverflow when more than
  // the cap (256 MiB) is already queued (a write into an empty queue is always
  // taken), or kNetloomWriteClosed once the channel is closing. Tests may
  // lower the cap with the environment variable NETLOOM_OUTPUT_CAP (bytes),
  // read by StartServer.
  virtual int Write(const void* bytes, int count) = 0;
  // kNetloomStateOpen, kNetloomStateClosing or kNetloomStateClosed.
  virtual int GetState() = 0;
  // Sends what Write already accepted (bounded by the send time-out, or by
  // 30 seconds when none is set), then closes. OnChannelDisconnect follows
  // exactly once, after the running callback has returned. Safe to call
  // repeatedly. Reading stops at once.
  virtual void Close() = 0;
  // Time-outs in seconds; 0 or less means none. The receive time-out runs
  // from the last bytes received (unless a receive deadline is set, below);
  // the send time-out from the last progress of output that had to wait for
  // the socket. Resolution: a quarter second.
  virtual void SetRecvTimeout(int seconds) = 0;
  virtual void SetSendTimeout(int seconds) = 0;
  // Peer address as zero-terminated text ("127.0.0.1", "::1"); never null.
  virtual const char* GetPeerAddress() = 0;
  virtual uint16_t GetPeerPort() = 0;
  // Bytes Write has accepted that the peer has not taken yet.
  virtual size_t GetOutputSize() = 0;
  // Back-pressure: stops reading from the peer until the unsent output has
  // fallen to resumeAt bytes or fewer. Then reading resumes by itself and
  // the write-complete callback runs (after the current event batch), so
  // that the caller can go on with what it held back. The receive time-out
  // does not run while reading is stopped. A later call sets a new mark.
  virtual void PauseReading(size_t resumeAt) = 0;
  // A turn for work that is not finished: stops reading and, once the loop
  // has handled the events of its other channels that are ready now, runs
  // the write-complete callback, after which reading resumes. A callback
  // that calls it again gets one more turn after the others', so long work
  // done in slices never keeps the loop from them. The receive time-out
  // does not run meanwhile, and a receive deadline is dropped. Combines
  // with PauseReading: reading resumes only when both are over.
  virtual void ContinueLater() = 0;
  // A receive deadline, for a host that measures a request under way
  // itself: milliseconds 0 or more makes the receive time-out fall due that
  // long from now (at the first quarter-second tick after it), and bytes
  // received no longer restart it; a later call moves it. Less than 0
  // (kNetloomNoDeadline) drops it, and the receive time-out, if one is set,
  // runs again from now. It works whether or not SetRecvTimeout set one.
  // When it falls due the time-out callback runs with readFlag 1 as for the
  // receive time-out, and the deadline is dropped. PauseReading drops it
  // too, as does ContinueLater, and it cannot be set while reading is
  // stopped or a TLS handshake is under way (the call does nothing).
  virtual void SetRecvDeadline(int milliseconds) = 0;
  // The local end of the connection, as GetPeerAddress and GetPeerPort give
  // the peer's: "" and 0 when the socket could not tell.
  virtual const char* GetLocalAddress() = 0;
  virtual uint16_t GetLocalPort() = 0;
  // The socket's descriptor number, for the host to show (CLIENT LIST); the
  // host must not use the descriptor itself. -1 once the channel closed.
  virtual int GetDescriptor() = 0;
  // Parks the channel for a wait that another thread or a deadline ends:
  // reading stops (as for ContinueLater: no receive time-out or deadline
  // runs meanwhile) and the write-complete callback runs once, on the loop
  // thread, after the event batch in which the first of these happened: a
  // Wake of the channel's waker (one kept from before the Park counts), or
  // milliseconds passing (less than 0: no deadline; 0: at once). The
  // deadline is precise to about a millisecond. While parked no other
  // write-complete callback runs (for output that drained meanwhile, a
  // resume after PauseReading or a turn ContinueLater asked for: the one at
  // the end stands for them). Reading resumes after that callback unless
  // the callback parks again. A Park while parked replaces the deadline.
  // A peer that hangs up while the channel is parked (end of stream or
  // reset) is noticed at once, and the channel closes as it does when a
  // read meets the hang-up: after an end of stream queued output still goes
  // out (bytes the peer sent before it are not read), then the disconnect
  // callback runs as usual, with no write-complete. Combines with
  // PauseReading: reading resumes only when both are over. Does nothing
  // once the channel is closing.
  virtual void Park(int milliseconds) = 0;
  // The channel's waker, the same object for the channel's life; never
  // null.
  virtual std::shared_ptr<ChannelWaker> GetWaker() = 0;

 protected:
  ~Channel() = default;
};

extern "C" {

// Callbacks. They run on the library's I/O threads.
// Under TLS the connect callback runs before the handshake: output written
// then waits for it, the receive time-out starts once it is done, and a
// handshake that takes longer than 30 seconds drops the connection.
typedef void (*OnChannelConnectFunc)(Channel* channel);
// bytes holds count received bytes, valid only during the call. The callee
// sets *partial to 1 when its buffered data ends inside a request; the
// library does not act on it (a host that bounds how long a request may
// take sets a receive deadline). A result of 0 closes the channel.
typedef int (*OnChannelReceiveFunc)(Channel* channel, const char* bytes,
                                    int count, int* partial);
// Called when queued output that had to wait for the socket has all been
// sent, when reading resumes after PauseReading, on the turn that
// ContinueLater asked for, and when a Park ends. The callee sets *more
// to 1 when it has more to send (unused by the library beyond that).
typedef void (*OnChannelWriteCompleteFunc)(Channel* channel, int* more);
// Exactly once per channel, after which the Channel pointer is invalid.
typedef void (*OnChannelDisconnectFunc)(Channel* channel);
// readFlag is 1 for the receive time-out or deadline, 0 for the send
// time-out; reserved is always 0. Result 0 closes the channel, 1 restarts
// the timer (the receive time-out from now; a deadline is not restarted).
typedef int (*OnChannelTimeoutFunc)(Channel* channel, int reserved,
                                    int readFlag);
typedef void (*OnServerStatusFunc)(int kind, int a, int b);
// Called by each I/O thread after it has handled a batch of events (and
// the tasks and output that came with it) and is about to wait again. It
// also runs on the quarter-second timer tick, so an idle loop calls it a
// few times a second.
typedef void (*OnIoIdleFunc)();
// A task run on an I/O loop thread by PostExternalCommand.
typedef void (*NetloomTaskFunc)(void* arg);

// Starts a listening server on port (all IPv4 and IPv6 addresses) with
// threadCount I/O threads (0: one per CPU core). With certFile non-null the
// server speaks TLS (1.2 or later); the private key comes from keyFile, or
// from certFile when keyFile is null. reserved1..3 are unused. Returns a
// handle above 0, or 0 when the port cannot be bound or the certificate or
// key cannot be loaded. maxConn 0 or less: no limit. An empty certFile is
// the same as null. Nothing is accepted before SetChannelCallbackEvent; the
// kernel's backlog holds early connections.
int StartServer(int port, int maxConn, int threadCount, const char* certFile,
                const char* keyFile, int reserved1, int reserved2,
                int reserved3);
// Register callbacks. Call right after StartServer; connections that arrive
// before registration wait in the backlog and are served once it is done.
void SetChannelCallbackEvent(int handle, OnChannelConnectFunc onConnect,
                             OnChannelReceiveFunc onReceive,
                             OnChannelWriteCompleteFunc onWriteComplete,
                             OnChannelDisconnectFunc onDisconnect,
                             OnChannelTimeoutFunc onTimeout);
void SetServerStatusNotifyFunc(int handle, OnServerStatusFunc onStatus);
void SetIoIdleCallbackFunc(int handle, OnIoIdleFunc onIdle);
// Runs task(arg) on one of the server's I/O threads (round-robin). Returns
// 1 if queued, 0 for an unknown handle or a null task. A task queued while
// StopServer runs still runs before StopServer returns.
int PostExternalCommand(int handle, NetloomTaskFunc task, void* arg);
// Nonzero when the server speaks TLS.
int IsSSLMode(int handle);
// Closes the listener and every channel (each gets its disconnect
// callback; queued output gets one last non-blocking send), joins the I/O
// threads and returns. No callback runs after it. Must not be called from
// the server's own I/O threads (such a call does nothing).
void StopServer(int handle);

}  // extern "C"

#endif  // BRINDLED_NETLOOM_NETLOOM_H_
