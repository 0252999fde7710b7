#pragma once
// One received video frame at a time into the containers the page's media
// player takes: WebM (EBML) for VP8 and VP9, fragmented MP4 for H.264. An
// init segment describes the one track; every media segment carries
// exactly one frame. Times are milliseconds. Pure functions: no state, no
// errors.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kx::rtcbridge {

// Appends one EBML element: its ID in 1 to 4 bytes, an 8-byte size, the
// payload.
void ebmlElem(std::string& buf, std::uint32_t id, std::string_view payload);
void ebmlUint(std::string& buf, std::uint32_t id, std::uint64_t v);
void ebmlInt(std::string& buf, std::uint32_t id, std::int64_t v);

// codecID is "V_VP8" or "V_VP9"; a width or height below 1 is written as 1.
std::string webmInit(std::string_view codecID, int width, int height);

// Bytes webmCluster gives for a frame of n bytes.
size_t webmClusterSize(std::uint32_t timeMS, std::uint32_t durMS, bool key, size_t n);
void appendWebmCluster(std::string& out, std::uint32_t timeMS, std::uint32_t durMS, bool key,
                       std::string_view frame);
std::string webmCluster(std::uint32_t timeMS, std::uint32_t durMS, bool key, std::string_view frame);

// The transformation matrix of mvhd and tkhd, made once and shared.
extern const std::array<std::uint32_t, 9> unityMatrix;

// sps must be at least 4 bytes (the avcC takes bytes 1 to 3 of it).
std::string fmp4Init(std::string_view sps, std::string_view pps, int width, int height);

// A moof with one sample is always this long (data offset 108).
inline constexpr size_t kMoofSize = 100;
// Appends moof and the mdat header for one sample of sampleSize bytes; the
// caller appends the sample itself (4-byte length-prefixed NAL units).
void appendFmp4SegmentHead(std::string& out, std::uint32_t seq, std::uint32_t timeMS, std::uint32_t durMS,
                           bool key, size_t sampleSize);
std::string fmp4Segment(std::uint32_t seq, std::uint32_t timeMS, std::uint32_t durMS, bool key,
                        std::string_view sample);

}  // namespace kx::rtcbridge
