#include "net/channel_callbacks.h"

#include "app/app_context.h"
#include "app/cache_server.h"
#include "net/client_session.h"

namespace {

ClientSession* SessionOf(Channel* channel) {
  return static_cast<ClientSession*>(channel->GetUserData());
}

}  // namespace

void OnChannelConnect(Channel* channel) {
  AppContext& app = AppContext::Instance();
  try {
    auto session = std::make_unique<ClientSession>(channel);
    channel->SetRecvTimeout(app.TimeOutRecv);
    channel->SetSendTimeout(app.TimeOutSend);
    session->peerAddress = channel->GetPeerAddress();
    session->peerPort = channel->GetPeerPort();
    app.LogConsole("Client(%s:%d) connected......\r\n",
                   session->peerAddress.c_str(), session->peerPort);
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
  return 1;
}

void OnChannelWriteComplete(Channel*, int* more) {
  // Every reply is written when it is produced; nothing waits in a session.
  *more = 0;
}

void OnChannelDisconnect(Channel* channel) {
  ClientSession* session = SessionOf(channel);
  if (session == nullptr) return;
  channel->SetUserData(nullptr);
  AppContext::Instance().LogConsole("Client(%s:%d) disconnected.\r\n",
                                    session->peerAddress.c_str(),
                                    session->peerPort);
  delete session;
}

int OnChannelTimeout(Channel* channel, int, int readFlag) {
  ClientSession* session = SessionOf(channel);
  if (session == nullptr) return 0;
  AppContext& app = AppContext::Instance();
  if (readFlag != 0) {
    if (session->partialRequest != 1) return 1;
    app.LogFile("Read timeout(%s:%d)\r\n", session->peerAddress.c_str(),
                session->peerPort);
    return 0;
  }
  if (session->replyWritten != 1) return 1;
  app.LogFile("Write timeout(%s:%d)\r\n", session->peerAddress.c_str(),
              session->peerPort);
  return 0;
}

void OnServerStatus(int kind, int a, int b) {
  if (kind == 1 || kind == 2) {
    AppContext::Instance().GetServer()->SetStatusValues(a, b);
  }
}

void OnIoIdle() {}
