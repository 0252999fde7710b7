/*
 * Plays the signalling between two peers in one process: offer and answer pass by direct calls,
 * candidates through tasks in the pair's group. What the stack's callbacks deliver returns to the
 * waiting test through shared inboxes. Candidate handlers are set before any description, because
 * setting a local one starts gathering.
 */
#include "channel_pair.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/json.h"
#include "platform/webrtc/native.h"

namespace kx::p2p::testing {

std::shared_ptr<webrtc::Factory> LoopbackFactory() {
  webrtc::FactoryOptions o;
  o.AllowLoopback = true;
  auto f = webrtc::NewFactory(o);
  EXPECT_TRUE(f) << f.error().message();
  return *f;
}

void CrossCandidates(webrtc::PeerConnection& from, const std::shared_ptr<webrtc::PeerConnection>& to,
                     const OwnedTasks& adds) {
  // Held weakly because the handlers are crossed both ways: strong references would let each
  // connection keep the other alive.
  std::weak_ptr<webrtc::PeerConnection> weak = to;
  std::weak_ptr<TaskGroup> tasks = adds.group;
  from.OnICECandidate([weak, tasks](const std::optional<webrtc::ICECandidateInit>& c) {
    auto group = tasks.lock();
    if (!c || !group) return;
    auto back = json::Parse<webrtc::ICECandidateInit>(json::Marshal(*c));
    EXPECT_TRUE(back) << back.error().message();
    if (!back) return;
    // The task holds the peer only while it adds: the holder of adds
    // releases it after the group has stopped.
    (void)group->Go([weak, cand = *back](const Context&) {
      if (auto peer = weak.lock()) (void)peer->AddICECandidate(cand);
    });
  });
}

bool WaitChannelOpen(webrtc::DataChannel& dc) {
  auto opened = std::make_shared<Inbox<bool>>();
  dc.OnOpen([opened] { opened->Put(true); });
  // The handler is set before the state is read, so a channel opening between the two steps is
  // still noticed.
  bool ok = dc.ReadyState() == "open" || opened->Take().has_value();
  dc.OnOpen(nullptr);
  return ok;
}

ChannelPair ConnectChannelPair(std::string_view label, bool waitOpen) {
  ChannelPair p;
  p.fa = LoopbackFactory();
  p.fb = LoopbackFactory();
  p.a = *p.fa->NewPeerConnection({});
  p.b = *p.fb->NewPeerConnection({});
  CrossCandidates(*p.a, p.b, p.adds);
  CrossCandidates(*p.b, p.a, p.adds);
  auto got = std::make_shared<Inbox<std::shared_ptr<webrtc::DataChannel>>>();
  p.b->OnDataChannel([got](std::shared_ptr<webrtc::DataChannel> dc) { got->Put(std::move(dc)); });
  // Created before the offer, which would otherwise have no data section to negotiate.
  p.ca = *p.a->CreateDataChannel(label);
  auto offer = *p.a->CreateOffer();
  EXPECT_TRUE(p.a->SetLocalDescription(offer));
  EXPECT_TRUE(p.b->SetRemoteDescription(offer));
  auto answer = *p.b->CreateAnswer();
  EXPECT_TRUE(p.b->SetLocalDescription(answer));
  EXPECT_TRUE(p.a->SetRemoteDescription(answer));
  auto cb = got->Take();
  EXPECT_TRUE(cb) << "b never saw the channel";
  // If nothing arrived, p.cb stays null and the open waits are skipped.
  if (cb) p.cb = *cb;
  if (waitOpen && p.cb) {
    EXPECT_TRUE(WaitChannelOpen(*p.ca));
    EXPECT_TRUE(WaitChannelOpen(*p.cb));
  }
  return p;
}

std::shared_ptr<std::promise<void>> HoldNetwork(webrtc::Factory& f) {
  auto release = std::make_shared<std::promise<void>>();
  auto held = std::make_shared<std::promise<void>>();
  auto heldF = held->get_future();
  // The task signals before it blocks, so the thread is already held on return. Dropping the last
  // copy of the returned promise also ends the wait.
  webrtc::NetworkThread(f)->PostTask([fut = release->get_future().share(), held] {
    held->set_value();
    fut.wait();
  });
  heldF.wait();
  return release;
}

}  // namespace kx::p2p::testing
