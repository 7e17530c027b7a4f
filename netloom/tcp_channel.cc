#include "netloom/tcp_channel.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "netloom/event_loop.h"

namespace netloom {

namespace {

// Reads per readiness before other channels get their turn.
constexpr int kMaxReadsPerEvent = 8;
// A TLS handshake that has not finished by then is dropped.
constexpr int64_t kHandshakeTicks = 30 * TimerWheel::kTicksPerSecond;
// Bound on sending what Close left queued when no send time-out is set.
constexpr int64_t kDefaultLingerTicks = 30 * TimerWheel::kTicksPerSecond;

// Zero and negative settings both become 0, which the rest of the code reads as no time-out. At
// four ticks a second, 10 seconds is 40 ticks.
int64_t SecondsToTicks(int seconds) {
  return seconds > 0 ? int64_t{seconds} * TimerWheel::kTicksPerSecond : 0;
}

void FormatAddress(const sockaddr_storage& peer, char* text, size_t size,
                   uint16_t* port) {
  if (peer.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&peer);
    *port = ntohs(in6->sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      // A v4 client on the dual-stack socket is shown as plain IPv4.
      inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], text,
                static_cast<socklen_t>(size));
    } else {
      inet_ntop(AF_INET6, &in6->sin6_addr, text, static_cast<socklen_t>(size));
    }
  } else if (peer.ss_family == AF_INET) {
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(&peer);
    *port = ntohs(in4->sin_port);
    inet_ntop(AF_INET, &in4->sin_addr, text, static_cast<socklen_t>(size));
  }
}

}  // namespace

TcpChannel::TcpChannel(EventLoop* loop, int fd, const sockaddr_storage& peer,
                       SSL* ssl)
    : loop_(loop),
      fd_(fd),
      ssl_(ssl),
      handshake_done_(ssl == nullptr),
      waker_(std::make_shared<ParkWaker>(loop, this)) {
  FormatAddress(peer, peer_address_, sizeof(peer_address_), &peer_port_);
  // Once per connection: the host shows it beside the peer's.
  sockaddr_storage local{};
  socklen_t length = sizeof(local);
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
    FormatAddress(local, local_address_, sizeof(local_address_), &local_port_);
  }
  recv_timer_.owner = this;
  recv_timer_.fire = &TcpChannel::OnRecvTimer;
  send_timer_.owner = this;
  send_timer_.fire = &TcpChannel::OnSendTimer;
}

TcpChannel::~TcpChannel() {
  Unlist();
  waker_->Detach();
  if (fd_ >= 0) close(fd_);
  if (ssl_) SSL_free(ssl_);
}

// On failure the socket is closed and no callback has run or will run, nor is the connection count
// touched. True means registered, not still open: the connect callback may have closed the channel
// already.
bool TcpChannel::Start() {
  int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  registered_events_ = EPOLLIN;
  if (!loop_->Add(fd_, registered_events_, this)) {
    close(fd_);
    fd_ = -1;
    state_ = kNetloomStateClosed;
    return false;
  }
  if (ssl_) {
    // The receive timer doubles as the handshake deadline; OnRecvTimer tells the two uses apart by
    // handshake_done_.
    loop_->wheel().Schedule(&recv_timer_,
                            loop_->wheel().now() + kHandshakeTicks);
  }
  OnChannelConnectFunc on_connect =
      loop_->context()->on_connect.load(std::memory_order_acquire);
  if (on_connect) {
    in_callback_ = true;
    on_connect(this);
    in_callback_ = false;
  }
  AfterCallback();
  return true;
}

int TcpChannel::Write(const void* bytes, int count) {
  if (state_ != kNetloomStateOpen) return kNetloomWriteClosed;
  if (count <= 0) return kNetloomWriteOk;
  // Tests what is already queued, not the sum. With a cap of 100 and 100 bytes queued, a write of
  // 50 is taken and leaves 150; the next is refused.
  if (output_.size() > loop_->context()->output_cap) {
    return kNetloomWriteOverflow;
  }
  if (!output_.Append(bytes, static_cast<size_t>(count))) {
    return kNetloomWriteOverflow;
  }
  // Inside a callback the AfterCallback that follows does the sending. Elsewhere nothing would, so
  // the loop is asked to flush after the batch.
  if (!in_callback_) MarkDirty();
  return kNetloomWriteOk;
}

void TcpChannel::Close() {
  if (state_ != kNetloomStateOpen) return;
  // Only the state changes here. The disconnect callback must not run inside the callback that
  // called Close, so AfterCallback finishes the job.
  state_ = kNetloomStateClosing;
  if (!in_callback_) MarkDirty();
}

void TcpChannel::PauseReading(size_t resume_at) {
  if (state_ != kNetloomStateOpen) return;
  read_paused_ = true;
  resume_pending_ = false;
  recv_deadline_ = false;
  resume_at_ = resume_at;
  // The peer cannot be blamed for silence while it is not being read.
  if (handshake_done_) TimerWheel::Cancel(&recv_timer_);
  if (!in_callback_) MarkDirty();
}

void TcpChannel::ContinueLater() {
  if (state_ != kNetloomStateOpen) return;
  turn_pending_ = true;
  // As while paused: no clock runs against the peer until the turn.
  recv_deadline_ = false;
  if (handshake_done_) TimerWheel::Cancel(&recv_timer_);
  // The loop runs the read-again list after its batch and then polls
  // without waiting, so the channels that are ready go first.
  if (!read_again_) {
    read_again_ = true;
    loop_->MarkReadAgain(this);
  }
  if (!in_callback_) MarkDirty();
}

void TcpChannel::CheckResume() {
  if (!read_paused_ || output_.size() > resume_at_) return;
  read_paused_ = false;
  if (state_ != kNetloomStateOpen) return;
  if (handshake_done_ && !Held()) ArmRecvTimer();
  resume_pending_ = true;
  if (!read_again_) {
    read_again_ = true;
    loop_->MarkReadAgain(this);
  }
}

void TcpChannel::Park(int milliseconds) {
  if (state_ != kNetloomStateOpen) return;
  parked_ = true;
  // As for a turn: no clock runs against the peer while it is not read.
  recv_deadline_ = false;
  if (handshake_done_) TimerWheel::Cancel(&recv_timer_);
  Unlist();
  // Taken even when the park ends anyway, so that it ends only one.
  const bool woken = waker_->TakeWake();
  if (woken || milliseconds == 0) {
    Unpark();
  } else if (milliseconds > 0) {
    park_entry_ = loop_->park_timer().Add(
        ParkTimer::NowNs() + int64_t{milliseconds} * 1000000, this);
    park_listed_ = true;
  }
  if (!in_callback_) MarkDirty();
}

void TcpChannel::Unpark() {
  if (!parked_) return;
  parked_ = false;
  Unlist();
  if (state_ != kNetloomStateOpen) return;
  // The turn runs the write-complete callback after the batch (ReadAgain)
  // and keeps reading held until then.
  turn_pending_ = true;
  if (!read_again_) {
    read_again_ = true;
    loop_->MarkReadAgain(this);
  }
  // From a callback, AfterCallback follows; from the waker's task or the
  // timer nothing else drops the hang-up interest.
  if (!in_callback_) UpdateInterest();
}

void TcpChannel::Unlist() {
  if (!park_listed_) return;
  park_listed_ = false;
  loop_->park_timer().Remove(park_entry_);
}

void TcpChannel::OnWake() {
  if (parked_ && waker_->TakeWake()) Unpark();
}

void TcpChannel::ParkDeadlinePassed() {
  park_listed_ = false;
  Unpark();
}

void TcpChannel::SetRecvTimeout(int seconds) {
  recv_timeout_ticks_ = SecondsToTicks(seconds);
  // During the handshake the handshake bound rules; the setting applies
  // once it is done.
  if (!handshake_done_ || state_ != kNetloomStateOpen || Held()) return;
  // A deadline the host set stays in charge until it drops it.
  if (!recv_deadline_) ArmRecvTimer();
}

void TcpChannel::SetRecvDeadline(int milliseconds) {
  const bool settable =
      handshake_done_ && state_ == kNetloomStateOpen && !Held();
  if (milliseconds < 0) {
    if (!recv_deadline_) return;
    recv_deadline_ = false;
    if (settable) ArmRecvTimer();
    return;
  }
  if (!settable) return;
  recv_deadline_ = true;
  // Rounded up, plus the tick already under way: never early.
  const int64_t ticks =
      (int64_t{milliseconds} + TimerWheel::kTickMs - 1) / TimerWheel::kTickMs;
  loop_->wheel().Schedule(&recv_timer_, loop_->wheel().now() + ticks + 1);
}

void TcpChannel::ArmRecvTimer() {
  if (recv_timeout_ticks_ > 0) {
    loop_->wheel().Schedule(&recv_timer_,
                            loop_->wheel().now() + recv_timeout_ticks_ + 1);
  } else {
    TimerWheel::Cancel(&recv_timer_);
  }
}

void TcpChannel::SetSendTimeout(int seconds) {
  send_timeout_ticks_ = SecondsToTicks(seconds);
  // Output already waiting for the socket gets the new bound from now.
  if (state_ != kNetloomStateClosed && (registered_events_ & EPOLLOUT) &&
      !output_.empty()) {
    ArmSendTimer();
  }
}

void TcpChannel::ArmSendTimer() {
  int64_t ticks = send_timeout_ticks_;
  if (ticks <= 0) {
    // An open channel may wait for ever when no send time-out is set, but a closing one gets the
    // default bound, or a stalled peer would hold it open.
    if (state_ == kNetloomStateOpen) {
      TimerWheel::Cancel(&send_timer_);
      return;
    }
    ticks = kDefaultLingerTicks;
  }
  // The current tick is already partly over, so one extra tick keeps the timer from firing early:
  // 40 ticks set at tick 100 are due at 141.
  loop_->wheel().Schedule(&send_timer_, loop_->wheel().now() + ticks + 1);
}

void TcpChannel::MarkDirty() {
  if (dirty_) return;
  dirty_ = true;
  loop_->MarkDirty(this);
}

void TcpChannel::FlushDirty() {
  // Cleared first, so that work done during the flush can mark the channel again.
  dirty_ = false;
  AfterCallback();
}

void TcpChannel::HandleEvents(uint32_t events) {
  if (state_ == kNetloomStateClosed) return;
  if (events & EPOLLERR) {
    peer_gone_ = true;
    Finalize();
    return;
  }
  bool readable = (events & (EPOLLIN | EPOLLHUP | EPOLLRDHUP)) != 0;
  if (events & EPOLLOUT) {
    if (ssl_ && (!handshake_done_ || (tls_wants_write_ && !Held()))) {
      readable = true;  // the read path drives the handshake and TLS reads
    } else {
      OnWritable();
      if (state_ == kNetloomStateClosed) return;
    }
  }
  if (!readable) return;
  if (Held() && handshake_done_ && state_ == kNetloomStateOpen) {
    // Not reading: only a hang-up matters, and then nobody takes the output.
    if (events & EPOLLHUP) {
      peer_gone_ = true;
      Finalize();
    } else if (parked_ && (events & EPOLLRDHUP)) {
      // A parked waiter's peer went away: as a read of 0 would, close
      // after what is queued has gone out.
      parked_ = false;
      Unlist();
      state_ = kNetloomStateClosing;
      AfterCallback();
    }
    return;
  }
  if (state_ == kNetloomStateOpen || !handshake_done_ || tls_wants_write_) {
    OnReadable();
  } else if (events & EPOLLHUP) {
    peer_gone_ = true;
    Finalize();
  }
}

void TcpChannel::OnReadable() {
  if (ssl_) {
    ReadTls();
  } else {
    ReadPlain();
  }
}

void TcpChannel::ReadAgain() {
  read_again_ = false;
  // A resume or a turn asked for while parked waits for the park's turn,
  // which gives the one callback for them all.
  if (parked_) return;
  const bool turn = turn_pending_;
  if (turn) {
    turn_pending_ = false;
    if (!read_paused_ && handshake_done_) ArmRecvTimer();
  }
  if (resume_pending_ || turn) {
    resume_pending_ = false;
    OnChannelWriteCompleteFunc on_write_complete =
        loop_->context()->on_write_complete.load(std::memory_order_acquire);
    if (on_write_complete && state_ == kNetloomStateOpen) {
      int more = 0;
      in_callback_ = true;
      on_write_complete(this, &more);
      in_callback_ = false;
      AfterCallback();
    }
  }
  if (Reading()) OnReadable();
}

void TcpChannel::ReadPlain() {
  char* buffer = loop_->read_buffer();
  // Caps one turn at 8 reads of 128 KiB, or 1 MiB. Bytes left in the socket are reported again by
  // level-triggered epoll, so no reminder is needed here.
  for (int i = 0; i < kMaxReadsPerEvent; ++i) {
    ssize_t n = read(fd_, buffer, EventLoop::kReadBufferSize);
    if (n > 0) {
      Deliver(buffer, static_cast<size_t>(n));
      // A short read means the socket is drained; level-triggered epoll
      // reports whatever arrives next.
      if (!Reading() || static_cast<size_t>(n) < EventLoop::kReadBufferSize) {
        break;
      }
      continue;
    }
    if (n == 0) {
      // Peer hang-up: what is queued still goes out, then close.
      if (state_ == kNetloomStateOpen) state_ = kNetloomStateClosing;
      break;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    peer_gone_ = true;
    Finalize();
    return;
  }
  AfterCallback();
}

bool TcpChannel::Handshake() {
  ERR_clear_error();
  int result = SSL_do_handshake(ssl_);
  if (result == 1) {
    handshake_done_ = true;
    tls_wants_write_ = false;
    // A channel held from its connect callback gets its clock when
    // reading resumes.
    if (Held()) {
      TimerWheel::Cancel(&recv_timer_);
    } else {
      ArmRecvTimer();
    }
    UpdateInterest();
    return true;
  }
  switch (SSL_get_error(ssl_, result)) {
    case SSL_ERROR_WANT_READ:
      tls_wants_write_ = false;
      UpdateInterest();
      return false;
    case SSL_ERROR_WANT_WRITE:
      tls_wants_write_ = true;
      UpdateInterest();
      return false;
    default:
      ERR_clear_error();
      peer_gone_ = true;
      Finalize();
      return false;
  }
}

void TcpChannel::ReadTls() {
  if (!handshake_done_) {
    if (!Handshake()) {
      // Either the handshake is still waiting or it failed and finalized the channel. In the first
      // case a Close requested meanwhile is carried out now.
      if (state_ != kNetloomStateClosed) AfterCallback();
      return;
    }
  }
  char* buffer = loop_->read_buffer();
  int reads = 0;
  while (Reading()) {
    // The ninth pass stops the turn. Unlike the plain path it must list the channel for another
    // read, as epoll knows nothing of bytes inside OpenSSL.
    if (++reads > kMaxReadsPerEvent) {
      // OpenSSL may hold decrypted bytes the socket no longer signals.
      if (!read_again_) {
        read_again_ = true;
        loop_->MarkReadAgain(this);
      }
      break;
    }
    int n =
        SSL_read(ssl_, buffer, static_cast<int>(EventLoop::kReadBufferSize));
    if (n > 0) {
      if (tls_wants_write_) {
        tls_wants_write_ = false;
        UpdateInterest();
      }
      Deliver(buffer, static_cast<size_t>(n));
      continue;
    }
    int error = SSL_get_error(ssl_, n);
    if (error == SSL_ERROR_WANT_READ) {
      if (tls_wants_write_) {
        tls_wants_write_ = false;
        UpdateInterest();
      }
      break;
    }
    if (error == SSL_ERROR_WANT_WRITE) {
      tls_wants_write_ = true;
      UpdateInterest();
      break;
    }
    ERR_clear_error();
    if (error == SSL_ERROR_ZERO_RETURN) {
      peer_gone_ = true;
      // The peer ended its TLS stream in order, so queued output is still tried. peer_gone_ just
      // suppresses the closing message in Finalize.
      state_ = kNetloomStateClosing;
      break;
    }
    peer_gone_ = true;
    Finalize();
    return;
  }
  AfterCallback();
}

void TcpChannel::Deliver(const char* bytes, size_t count) {
  if (recv_timeout_ticks_ > 0 && !recv_deadline_) {
    loop_->wheel().Schedule(&recv_timer_,
                            loop_->wheel().now() + recv_timeout_ticks_ + 1);
  }
  OnChannelReceiveFunc on_receive =
      loop_->context()->on_receive.load(std::memory_order_acquire);
  if (on_receive == nullptr) return;
  int partial = 0;
  in_callback_ = true;
  int keep = on_receive(this, bytes, static_cast<int>(count), &partial);
  in_callback_ = false;
  if (keep == 0) Close();
}

void TcpChannel::OnWritable() {
  bool had_output = !output_.empty();
  Flush();
  if (state_ == kNetloomStateClosed) return;
  // While parked, the park's end is the one callback.
  if (had_output && output_.empty() && state_ == kNetloomStateOpen &&
      !parked_) {
    OnChannelWriteCompleteFunc on_write_complete =
        loop_->context()->on_write_complete.load(std::memory_order_acquire);
    if (on_write_complete) {
      int more = 0;
      in_callback_ = true;
      on_write_complete(this, &more);
      in_callback_ = false;
    }
  }
  AfterCallback();
}

// Common last step after host code or I/O has run. It may finalize the channel, so callers must
// expect the closed state afterwards.
void TcpChannel::AfterCallback() {
  // A channel can be finalized while still on the dirty list; its later FlushDirty ends here.
  if (state_ == kNetloomStateClosed) return;
  // With EPOLLOUT registered the queue waits for that event, and another send now would most
  // likely find the socket still full.
  bool waiting = !output_.empty() && (registered_events_ & EPOLLOUT);
  if (!output_.empty() && !waiting && !hard_close_) Flush();
  if (state_ == kNetloomStateOpen) {
    // Goes before UpdateInterest, so that a lifted pause puts EPOLLIN back in the same step.
    CheckResume();
    UpdateInterest();
    return;
  }
  // Flush may have hit an error and finalized the channel already.
  if (state_ != kNetloomStateClosing) return;
  // Output queued before the handshake ended cannot be sent, so closing at that stage drops it.
  if (output_.empty() || hard_close_ || !handshake_done_) {
    Finalize();
    return;
  }
  // Closing with output left: stop reading, let EPOLLOUT finish the job
  // within the send time-out (or the default linger bound).
  TimerWheel::Cancel(&recv_timer_);
  // A timer already running keeps its deadline, so Close gives a stalled peer no extra time.
  if (!send_timer_.linked()) ArmSendTimer();
  UpdateInterest();
}

void TcpChannel::Flush() {
  if (!handshake_done_ || output_.empty()) return;
  bool progress = false;
  SendResult result = ssl_ ? SendTls(&progress) : SendPlain(&progress);
  if (result == SendResult::kError) {
    peer_gone_ = true;
    Finalize();
    return;
  }
  if (output_.empty()) {
    TimerWheel::Cancel(&send_timer_);
  } else if (progress || !send_timer_.linked()) {
    ArmSendTimer();
  }
  UpdateInterest();
}

TcpChannel::SendResult TcpChannel::SendPlain(bool* progress) {
  while (!output_.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error result instead of a SIGPIPE that
    // could end the process.
    ssize_t n =
        send(fd_, output_.data(), output_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      size_t sent = static_cast<size_t>(n);
      if (sent > 0) *progress = true;
      bool short_write = sent < output_.size();
      output_.Consume(sent);
      // A short write means the socket is full; skip the EAGAIN round.
      if (short_write) return SendResult::kPending;
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return SendResult::kPending;
    return SendResult::kError;
  }
  return SendResult::kDone;
}

TcpChannel::SendResult TcpChannel::SendTls(bool* progress) {
  while (!output_.empty()) {
    // SSL_write takes an int length, so a larger queue is offered in pieces of at most INT_MAX
    // bytes.
    size_t chunk = output_.size() < INT_MAX ? output_.size() : INT_MAX;
    ERR_clear_error();
    int n = SSL_write(ssl_, output_.data(), static_cast<int>(chunk));
    if (n > 0) {
      *progress = true;
      output_.Consume(static_cast<size_t>(n));
      continue;
    }
    switch (SSL_get_error(ssl_, n)) {
      case SSL_ERROR_WANT_WRITE:
      case SSL_ERROR_WANT_READ:
        return SendResult::kPending;
      default:
        ERR_clear_error();
        return SendResult::kError;
    }
  }
  return SendResult::kDone;
}

void TcpChannel::UpdateInterest() {
  if (state_ == kNetloomStateClosed) return;
  uint32_t events = 0;
  if (Reading() || !handshake_done_) {
    events |= EPOLLIN;
  } else if (parked_ && state_ == kNetloomStateOpen) {
    // Not reading, but a waiter whose peer has gone must not wait on.
    events |= EPOLLRDHUP;
  }
  // What TLS wants to write serves its reads (or the handshake): a held
  // channel would only spin on it.
  if (!output_.empty() ||
      (tls_wants_write_ && (Reading() || !handshake_done_))) {
    events |= EPOLLOUT;
  }
  if (events == registered_events_) return;
  if (loop_->Modify(fd_, events, this)) registered_events_ = events;
}

void TcpChannel::Shutdown() {
  if (state_ == kNetloomStateClosed) return;
  // One last non-blocking try; a stopping server does not wait for peers.
  if (state_ == kNetloomStateOpen) state_ = kNetloomStateClosing;
  // The send result is ignored, since Finalize follows either way and whatever did not fit is
  // dropped.
  if (!output_.empty() && handshake_done_) {
    bool progress = false;
    if (ssl_) {
      (void)SendTls(&progress);
    } else {
      (void)SendPlain(&progress);
    }
  }
  Finalize();
}

void TcpChannel::Finalize() {
  if (state_ == kNetloomStateClosed) return;
  state_ = kNetloomStateClosed;
  TimerWheel::Cancel(&recv_timer_);
  TimerWheel::Cancel(&send_timer_);
  // Neither the park timer nor a wake task may reach it from now on.
  parked_ = false;
  Unlist();
  waker_->Detach();
  if (ssl_ && handshake_done_ && !peer_gone_) {
    // close_notify, best effort: the socket is non-blocking.
    ERR_clear_error();
    SSL_shutdown(ssl_);
    ERR_clear_error();
  }
  // Off the epoll set before the close: a forked child may still hold the
  // descriptor, and then closing it alone would leave it registered, with
  // events arriving for a channel that is gone.
  loop_->Remove(fd_);
  close(fd_);
  fd_ = -1;
  ServerContext* context = loop_->context();
  OnChannelDisconnectFunc on_disconnect =
      context->on_disconnect.load(std::memory_order_acquire);
  if (on_disconnect) {
    in_callback_ = true;
    on_disconnect(this);
    in_callback_ = false;
  }
  user_data_ = nullptr;
  int open =
      context->open_connections.fetch_sub(1, std::memory_order_acq_rel) - 1;
  context->ReportConnections(open);
  loop_->Retire(this);
}

void TcpChannel::OnRecvTimer(TimerNode* node) {
  auto* channel = static_cast<TcpChannel*>(node->owner);
  if (channel->state_ != kNetloomStateOpen) return;
  if (!channel->handshake_done_) {
    channel->Finalize();
    return;
  }
  const bool deadline = channel->recv_deadline_;
  channel->recv_deadline_ = false;
  if (!deadline && channel->recv_timeout_ticks_ <= 0) return;
  OnChannelTimeoutFunc on_timeout =
      channel->loop_->context()->on_timeout.load(std::memory_order_acquire);
  int keep = 0;
  if (on_timeout) {
    channel->in_callback_ = true;
    keep = on_timeout(channel, 0, 1);
    channel->in_callback_ = false;
  }
  if (keep == 0) {
    channel->Close();
  } else if (channel->state_ == kNetloomStateOpen && !channel->Held() &&
             !channel->recv_deadline_) {
    // Unless the callback set a new deadline.
    channel->ArmRecvTimer();
  }
  channel->AfterCallback();
}

void TcpChannel::OnSendTimer(TimerNode* node) {
  auto* channel = static_cast<TcpChannel*>(node->owner);
  if (channel->state_ == kNetloomStateClosed) return;
  if (channel->state_ == kNetloomStateClosing) {
    // Close could not deliver in time.
    channel->hard_close_ = true;
    channel->Finalize();
    return;
  }
  if (channel->output_.empty()) return;
  OnChannelTimeoutFunc on_timeout =
      channel->loop_->context()->on_timeout.load(std::memory_order_acquire);
  int keep = 0;
  if (on_timeout) {
    channel->in_callback_ = true;
    keep = on_timeout(channel, 0, 0);
    channel->in_callback_ = false;
  }
  if (keep == 0) {
    // The output is stuck; closing must not wait for it a second time.
    channel->Close();
    // Makes AfterCallback skip both the flush and the linger wait, so the channel is finalized now
    // with its output dropped.
    channel->hard_close_ = true;
  } else if (channel->state_ == kNetloomStateOpen) {
    channel->ArmSendTimer();
  }
  channel->AfterCallback();
}

}  // namespace netloom
