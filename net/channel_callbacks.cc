#include "net/channel_callbacks.h"

#include <cstring>

#include "base/server_log.h"
#include "net/client_session.h"
#include "net/loopback_address.h"

using brindled::ClientSession;

namespace {

// Set before the network starts, read by the I/O threads afterwards.
const brindled::ServerServices* channelServices = nullptr;

// The one reply of a connection protected mode refuses; it names both ways
// to be served.
constexpr char kProtectedModeReply[] =
    "-ERR protected mode: no password is set, so only loopback clients are "
    "served; set password in brindled.ini, or ProtectedMode=0 to serve every "
    "address.\r\n";

// With no password, protected mode serves loopback clients only.
bool RefusedByProtectedMode(const brindled::ServerSettings& settings,
                            const char* peerAddress) {
  // A password or protectedMode 0 settles the answer before the address is looked at.
  return settings.protectedMode != 0 && settings.password.empty() &&
         !brindled::IsLoopbackAddress(peerAddress);
}

ClientSession* SessionOf(Channel* channel) {
  return static_cast<ClientSession*>(channel->GetUserData());
}

}  // namespace

namespace brindled {

void SetChannelServices(const ServerServices* services) {
  channelServices = services;
}

}  // namespace brindled

void OnChannelConnect(Channel* channel) {
  const brindled::ServerServices& services = *channelServices;
  if (RefusedByProtectedMode(*services.settings, channel->GetPeerAddress())) {
    // No session: the reply is sent, then the channel closes.
    channel->SetUserData(nullptr);
    services.log->LogConsole("Client(%s:%d) refused by protected mode.\r\n",
                             channel->GetPeerAddress(), channel->GetPeerPort());
    (void)channel->Write(kProtectedModeReply,
                         static_cast<int>(strlen(kProtectedModeReply)));
    channel->Close();
    return;
  }
  try {
    auto session = std::make_unique<ClientSession>(channel, services);
    channel->SetRecvTimeout(services.settings->receiveTimeout);
    channel->SetSendTimeout(services.settings->sendTimeout);
    // The session keeps its own copy of the address for the log lines written on timeout and
    // disconnect.
    session->peerAddress = channel->GetPeerAddress();
    session->peerPort = channel->GetPeerPort();
    services.log->LogConsole("Client(%s:%d) connected......\r\n",
                             session->peerAddress.c_str(), session->peerPort);
    // Ownership passes to the channel last: if a step above throws, the unique_ptr still frees the
    // session.
    channel->SetUserData(session.release());
  } catch (...) {
    // Without a session the first receive closes the channel.
    channel->SetUserData(nullptr);
  }
}

int OnChannelReceive(Channel* channel, const char* bytes, int count,
                     int* partial) {
  ClientSession* session = SessionOf(channel);
  int keep = 0;
  if (session != nullptr && count >= 0) {
    try {
      keep = session->HandleReceive(bytes, static_cast<uint32_t>(count));
    } catch (...) {
      keep = 0;
    }
  }
  if (keep == 0) {
    channel->Close();
    return 0;
  }
  *partial = session->partialRequest;
  session->UpdateRequestDeadline();
  return 1;
}

void OnChannelWriteComplete(Channel* channel, int* more) {
  *more = 0;
  // The output drained: requests the session held back run now.
  ClientSession* session = SessionOf(channel);
  if (session == nullptr) return;
  int keep = 0;
  try {
    keep = session->HandleDrained();
  } catch (...) {
    keep = 0;
  }
  if (keep == 0) {
    channel->Close();
    return;
  }
  session->UpdateRequestDeadline();
}

void OnChannelDisconnect(Channel* channel) {
  ClientSession* session = SessionOf(channel);
  if (session == nullptr) return;
  // Cleared before the delete, so that SessionOf cannot return a dangling pointer.
  channel->SetUserData(nullptr);
  channelServices->log->LogConsole("Client(%s:%d) disconnected.\r\n",
                                   session->peerAddress.c_str(),
                                   session->peerPort);
  delete session;
}

// Returns 1 for a session that is merely idle and 0 for one stuck midway or a channel without a
// session. A client silent between requests has partialRequest 0 and gets 1; one that sent half a
// request gets 0 and a log line.
int OnChannelTimeout(Channel* channel, int, int readFlag) {
  ClientSession* session = SessionOf(channel);
  if (session == nullptr) return 0;
  brindled::ServerLog& log = *channelServices->log;
  if (readFlag != 0) {
    // Silence or a late request (the session's deadline): the same line.
    if (session->partialRequest != 1) return 1;
    log.LogFile("Read timeout(%s:%d)\r\n", session->peerAddress.c_str(),
                session->peerPort);
    return 0;
  }
  // AfterWrite sets replyWritten, so before the first write no reply can be stuck.
  if (session->replyWritten != 1) return 1;
  log.LogFile("Write timeout(%s:%d)\r\n", session->peerAddress.c_str(),
              session->peerPort);
  return 0;
}

void OnIoIdle() {}
