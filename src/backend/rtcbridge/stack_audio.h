#pragma once
// Our audio on the stack's side (native types: include only from .cpp
// files built with kx_webrtc_native). The stack gets Opus codec factories
// of ours: its per-sender encoder passes through the one packet our source
// encoded for each 20 ms frame, and its decoder produces silence for the
// few frames that reach it before a receiver's frame transformer is in
// place (see audiorecv_stack.h): received audio reaches the page through
// the hub instead. The stack keeps
// to itself each sender's RTP sequence numbers and timestamps, the
// timestamp jump and marker after a pause, and the RFC 6464 level byte.
#include <api/audio_codecs/audio_decoder_factory.h>
#include <api/audio_codecs/audio_encoder_factory.h>
#include <api/media_stream_interface.h>
#include <api/notifier.h>

#include <memory>
#include <mutex>
#include <set>

#include "backend/rtcbridge/audio.h"

namespace kx::rtcbridge {

rtc::scoped_refptr<::webrtc::AudioEncoderFactory> passThroughEncoderFactory();
rtc::scoped_refptr<::webrtc::AudioDecoderFactory> silentDecoderFactory();

// The local audio source of one sender: hands the stack each page frame as
// two 10 ms blocks, tagged so that the pass-through encoder finds the
// frame's packet.
class pageAudioSource : public ::webrtc::Notifier<::webrtc::AudioSourceInterface> {
 public:
  explicit pageAudioSource(std::shared_ptr<audioSource> src);
  ~pageAudioSource() override;
  SourceState state() const override { return kLive; }
  bool remote() const override { return false; }
  void AddSink(::webrtc::AudioTrackSinkInterface* sink) override;
  void RemoveSink(::webrtc::AudioTrackSinkInterface* sink) override;
  void push(const audioFrame& f);

 private:
  std::uint16_t tag_;
  std::mutex mu_;
  std::set<::webrtc::AudioTrackSinkInterface*> sinks_;
};

}  // namespace kx::rtcbridge
