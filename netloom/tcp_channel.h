// TcpChannel: the library's Channel, one accepted connection (plain or TLS).
#ifndef BRINDLED_NETLOOM_TCP_CHANNEL_H_
#define BRINDLED_NETLOOM_TCP_CHANNEL_H_

#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "netloom/io_handler.h"
#include "netloom/netloom.h"
#include "netloom/output_buffer.h"
#include "netloom/park_timer.h"
#include "netloom/park_waker.h"
#include "netloom/timer_wheel.h"

namespace netloom {

class EventLoop;

// One connection on one loop for life. Reads go straight from the socket
// (or the TLS session) into the loop's shared buffer and on to the receive
// callback; the library keeps no input of its own. Output is queued while a
// callback runs and sent once it returns, so a pipelined batch leaves in one
// send; what the socket does not take waits for EPOLLOUT.
// Threading: loop thread only, including every Channel operation (the
// host calls them from this channel's callbacks).
// Ownership: owned by its EventLoop, which deletes it after the event batch
// in which it closed. Owns its socket and its SSL session; shares its
// waker with the host, and detaches it when it closes.
class TcpChannel final : public Channel, public IoHandler {
 public:
  // Takes ownership of fd and ssl (null for plain TCP).
  TcpChannel(EventLoop* loop, int fd, const sockaddr_storage& peer, SSL* ssl);
  ~TcpChannel();
  TcpChannel(const TcpChannel&) = delete;
  TcpChannel& operator=(const TcpChannel&) = delete;

  // Channel.
  void SetUserData(void* data) override { user_data_ = data; }
  void* GetUserData() override { return user_data_; }
  int Write(const void* bytes, int count) override;
  int GetState() override { return static_cast<int>(state_); }
  void Close() override;
  void SetRecvTimeout(int seconds) override;
  void SetSendTimeout(int seconds) override;
  const char* GetPeerAddress() override { return peer_address_; }
  uint16_t GetPeerPort() override { return peer_port_; }
  size_t GetOutputSize() override { return output_.size(); }
  void PauseReading(size_t resume_at) override;
  void ContinueLater() override;
  void SetRecvDeadline(int milliseconds) override;
  const char* GetLocalAddress() override { return local_address_; }
  uint16_t GetLocalPort() override { return local_port_; }
  int GetDescriptor() override { return fd_; }
  void Park(int milliseconds) override;
  std::shared_ptr<ChannelWaker> GetWaker() override { return waker_; }

  // IoHandler.
  void HandleEvents(uint32_t events) override;

  // Loop side. Start registers the socket and runs the connect callback;
  // false when the socket could not be registered (the channel is closed).
  bool Start();
  // Output or a Close that came from outside this channel's callbacks.
  void FlushDirty();
  // Resumes reading that PauseReading stopped, and reads what TLS still
  // holds after the previous read stopped early.
  void ReadAgain();
  // The loop is shutting down: one last try to send, then close.
  void Shutdown();
  // The waker's task: ends a park if a wake is there to take.
  void OnWake();
  // The park's deadline passed; its timer entry is already gone.
  void ParkDeadlinePassed();

  // Index in the loop's channel table.
  size_t slot = 0;

 private:
  enum class SendResult { kDone, kPending, kError };

  void OnReadable();
  void OnWritable();
  void ReadPlain();
  void ReadTls();
  // False while the handshake is still under way or failed.
  bool Handshake();
  void Deliver(const char* bytes, size_t count);
  // Sends queued output and finishes a close; run after every callback.
  void AfterCallback();
  void Flush();
  SendResult SendPlain(bool* progress);
  SendResult SendTls(bool* progress);
  void UpdateInterest();
  // Ends a pause once the output has drained to its mark; the host hears of
  // it after the event batch, never from inside another callback.
  void CheckResume();
  // Ends a park: the turn after the batch runs the write-complete callback,
  // reading stays held until then.
  void Unpark();
  // Leaves the park timer, if there.
  void Unlist();
  // Reading stops for PauseReading, for a turn ContinueLater asked for and
  // while parked.
  bool Held() const { return read_paused_ || turn_pending_ || parked_; }
  bool Reading() const { return state_ == kNetloomStateOpen && !Held(); }
  // The receive time-out from now, or none.
  void ArmRecvTimer();
  void ArmSendTimer();
  void MarkDirty();
  // Closes the socket, runs the disconnect callback, hands itself back to
  // the loop. Idempotent.
  void Finalize();
  static void OnRecvTimer(TimerNode* node);
  static void OnSendTimer(TimerNode* node);

  EventLoop* loop_;
  int fd_;
  SSL* ssl_;
  NetloomChannelState state_ = kNetloomStateOpen;
  void* user_data_ = nullptr;
  bool in_callback_ = false;
  bool dirty_ = false;
  bool read_again_ = false;
  bool handshake_done_;
  // TLS must write before it can go on reading (or handshaking).
  bool tls_wants_write_ = false;
  // The peer ended the session: skip close_notify.
  bool peer_gone_ = false;
  // Drop queued output at close: its send has already timed out.
  bool hard_close_ = false;
  // PauseReading: no reads until the output falls to resume_at_ bytes.
  bool read_paused_ = false;
  // Reading resumed; the write-complete callback is still to run.
  bool resume_pending_ = false;
  size_t resume_at_ = 0;
  // ContinueLater: the write-complete callback runs on the loop's next
  // turn; no reads until then.
  bool turn_pending_ = false;
  // Park: waits for a wake, a deadline or a hang-up; no reads.
  bool parked_ = false;
  // park_entry_ is in the loop's ParkTimer.
  bool park_listed_ = false;
  ParkTimer::Entry park_entry_{};
  std::shared_ptr<ParkWaker> waker_;
  // The host set a receive deadline: reads do not restart recv_timer_.
  bool recv_deadline_ = false;
  uint32_t registered_events_ = 0;
  int64_t recv_timeout_ticks_ = 0;
  int64_t send_timeout_ticks_ = 0;
  TimerNode recv_timer_;
  TimerNode send_timer_;
  OutputBuffer output_;
  uint16_t peer_port_ = 0;
  char peer_address_[INET6_ADDRSTRLEN] = "";
  uint16_t local_port_ = 0;
  char local_address_[INET6_ADDRSTRLEN] = "";
};

}  // namespace netloom

#endif  // BRINDLED_NETLOOM_TCP_CHANNEL_H_
