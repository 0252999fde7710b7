#include "backend/p2p/session/voice.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "backend/p2p/session/trace.h"

namespace kx::p2p::session {

namespace {

// The host side of one voice channel. The three channel handlers share
// it; the bridge itself is used outside the lock.
struct hostAttachment {
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<udpbridge::Host> host;
  bool stop = false;    // the refresh task of the current host ends
  bool closed = false;  // the channel has closed: a late host is closed at once
  bool started = false;
};

// Closes and releases a bridge host off the stack's signalling thread: its
// reply readers send through the channel, which waits for that thread,
// and releasing the host joins them.
void closeHostAsync(std::shared_ptr<udpbridge::Host> host) {
  if (!host) return;
  std::thread([h = std::move(host)]() mutable {
    h->Close();
    h.reset();
  }).detach();
}

}  // namespace

std::optional<std::pair<std::uint16_t, std::string_view>> voiceFrameFrom(std::string_view msg) {
  if (msg.size() < 2) return std::nullopt;
  auto port =
      static_cast<std::uint16_t>((static_cast<unsigned char>(msg[0]) << 8) | static_cast<unsigned char>(msg[1]));
  return std::pair{port, msg.substr(2)};
}

udpbridge::FrameSender voiceFrameSender(std::shared_ptr<webrtc::DataChannel> dc) {
  return [dc = std::move(dc)](std::uint16_t port, std::string_view payload) -> Status {
    std::string msg;
    msg.reserve(2 + payload.size());
    msg.push_back(static_cast<char>(port >> 8));
    msg.push_back(static_cast<char>(port & 0xff));
    msg.append(payload);
    return dc->Send(msg);
  };
}

void createGuestUDPChannel(webrtc::PeerConnection* pc, const std::shared_ptr<udpbridge::Guest>& guest) {
  if (!pc || !guest) return;
  webrtc::DataChannelInit init;
  init.Ordered = false;
  init.MaxRetransmits = 0;
  auto dc = pc->CreateDataChannel(kVoiceChannelLabel, init);
  if (!dc) {
    p2pTracef("udpbridge_guest_channel_fail err=%v", dc.error());
    return;
  }
  // The guest belongs to the caller; the channel only borrows it.
  std::weak_ptr<udpbridge::Guest> weak = guest;
  std::weak_ptr<webrtc::DataChannel> weakDC = *dc;
  (*dc)->OnOpen([weak, weakDC] {
    auto g = weak.lock();
    auto ch = weakDC.lock();
    if (g && ch) g->SetSender(voiceFrameSender(ch));
  });
  (*dc)->OnMessage([weak](std::string_view msg, bool) {
    auto frame = voiceFrameFrom(msg);
    if (!frame) return;
    if (auto g = weak.lock()) g->HandleFrame(frame->first, frame->second);
  });
  // The peer connection keeps the channel alive; its handlers above hold
  // nothing that holds the connection.
}

void attachHostUDPChannel(const std::shared_ptr<webrtc::DataChannel>& dc, std::function<std::vector<int>()> ports,
                          std::chrono::milliseconds refresh, VoiceHostMaker makeHost) {
  if (!dc) return;
  if (!makeHost) {
    makeHost = [](const std::vector<int>& ports,
                  udpbridge::FrameSender send) -> Result<std::shared_ptr<udpbridge::Host>> {
      return std::shared_ptr<udpbridge::Host>(KX_TRY(udpbridge::NewHost(ports, std::move(send), kVoiceBridgeTag)));
    };
  }
  if (!ports) {
    dc->Close();
    return;
  }
  auto st = std::make_shared<hostAttachment>();
  std::weak_ptr<webrtc::DataChannel> weakDC = dc;
  auto onOpen = [st, weakDC, ports, refresh, makeHost] {
    auto ch = weakDC.lock();
    if (!ch) return;
    {
      std::lock_guard lk(st->mu);
      if (st->started || st->closed) return;
      st->started = true;
    }
    auto made = makeHost(ports(), voiceFrameSender(ch));
    if (!made) {
      p2pTracef("udpbridge_host_start_fail err=%v", made.error());
      ch->Close();
      return;
    }
    std::shared_ptr<udpbridge::Host> host = std::move(*made);
    {
      std::lock_guard lk(st->mu);
      if (!st->closed) {
        st->host = host;
        // The task holds what it needs; it ends when the channel closes.
        std::thread([st, host, ports, refresh] {
          std::unique_lock lk(st->mu);
          while (!st->cv.wait_for(lk, refresh, [&] { return st->stop; })) {
            lk.unlock();
            host->UpdatePorts(ports());
            lk.lock();
          }
        }).detach();
        return;
      }
    }
    // The channel closed while the host was being made.
    closeHostAsync(std::move(host));
  };
  dc->OnOpen(onOpen);
  dc->OnMessage([st](std::string_view msg, bool) {
    std::shared_ptr<udpbridge::Host> host;
    {
      std::lock_guard lk(st->mu);
      host = st->host;
    }
    auto frame = voiceFrameFrom(msg);
    if (host && frame) host->HandleFrame(frame->first, frame->second);
  });
  dc->OnClose([st] {
    std::shared_ptr<udpbridge::Host> host;
    {
      std::lock_guard lk(st->mu);
      st->closed = true;
      st->stop = true;
      host = std::move(st->host);
      st->cv.notify_all();
    }
    // Not waited for: the refresh task may be sending through this very
    // thread. A closed host ignores its late updates.
    closeHostAsync(std::move(host));
  });
  if (dc->ReadyState() == "open") onOpen();
}

}  // namespace kx::p2p::session
