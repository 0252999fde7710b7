#include "backend/rtcbridge/mux.h"

namespace kx::rtcbridge {

namespace {

// ---------------------------------------------------------------- EBML

int idLen(std::uint32_t id) {
  if (id >= 0x1000000) return 4;
  if (id >= 0x10000) return 3;
  if (id >= 0x100) return 2;
  return 1;
}

void putID(std::string& b, std::uint32_t id) {
  for (int k = idLen(id) - 1; k >= 0; --k) b += static_cast<char>(id >> (8 * k));
}

// Sizes are always written in the 8-byte form: 01 and 7 bytes of length.
void putSize(std::string& b, std::uint64_t n) {
  b += '\x01';
  for (int k = 6; k >= 0; --k) b += static_cast<char>(n >> (8 * k));
}

size_t uintLen(std::uint64_t v) {
  size_t n = 1;
  while (v >>= 8) ++n;
  return n;
}

size_t intLen(std::int64_t v) {
  size_t n = 8;
  while (n > 1) {
    const auto top = static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * (n - 1)));
    const auto next = static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * (n - 2)));
    if ((top == 0x00 && !(next & 0x80)) || (top == 0xff && (next & 0x80))) {
      --n;
    } else {
      break;
    }
  }
  return n;
}

void putBE(std::string& b, std::uint64_t v, size_t n) {
  for (size_t k = n; k-- > 0;) b += static_cast<char>(v >> (8 * k));
}

constexpr size_t kHead = 8;  // the size field
size_t elemLen(std::uint32_t id, size_t payload) { return idLen(id) + kHead + payload; }

void ebmlString(std::string& b, std::uint32_t id, std::string_view s) { ebmlElem(b, id, s); }

// ---------------------------------------------------------------- ISO BMFF

void put32(std::string& b, std::uint32_t v) { putBE(b, v, 4); }
void put16(std::string& b, std::uint16_t v) { putBE(b, v, 2); }
void zeros(std::string& b, size_t n) { b.append(n, '\0'); }

// Boxes are written in place: the size word is patched when the box ends.
size_t openBox(std::string& b, const char (&type)[5]) {
  const size_t at = b.size();
  put32(b, 0);
  b.append(type, 4);
  return at;
}
size_t openFull(std::string& b, const char (&type)[5], std::uint8_t version, std::uint32_t flags) {
  const size_t at = openBox(b, type);
  b += static_cast<char>(version);
  putBE(b, flags, 3);
  return at;
}
void closeBox(std::string& b, size_t at) {
  const auto n = static_cast<std::uint32_t>(b.size() - at);
  for (int k = 0; k < 4; ++k) b[at + k] = static_cast<char>(n >> (8 * (3 - k)));
}

void putMatrix(std::string& b) {
  for (auto v : unityMatrix) put32(b, v);
}

}  // namespace

const std::array<std::uint32_t, 9> unityMatrix = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};

void ebmlElem(std::string& buf, std::uint32_t id, std::string_view payload) {
  putID(buf, id);
  putSize(buf, payload.size());
  buf += payload;
}

void ebmlUint(std::string& buf, std::uint32_t id, std::uint64_t v) {
  const size_t n = uintLen(v);
  putID(buf, id);
  putSize(buf, n);
  putBE(buf, v, n);
}

void ebmlInt(std::string& buf, std::uint32_t id, std::int64_t v) {
  const size_t n = intLen(v);
  putID(buf, id);
  putSize(buf, n);
  putBE(buf, static_cast<std::uint64_t>(v), n);
}

std::string webmInit(std::string_view codecID, int width, int height) {
  std::string head;
  ebmlUint(head, 0x4286, 1);   // EBMLVersion
  ebmlUint(head, 0x42F7, 1);   // EBMLReadVersion
  ebmlUint(head, 0x42F2, 4);   // EBMLMaxIDLength
  ebmlUint(head, 0x42F3, 8);   // EBMLMaxSizeLength
  ebmlString(head, 0x4282, "webm");
  ebmlUint(head, 0x4287, 4);   // DocTypeVersion
  ebmlUint(head, 0x4285, 2);   // DocTypeReadVersion

  std::string info;
  ebmlUint(info, 0x2AD7B1, 1000000);  // TimecodeScale: timecodes count milliseconds
  ebmlString(info, 0x4D80, "kestrova-rtcbridge");
  ebmlString(info, 0x5741, "kestrova-rtcbridge");

  std::string video;
  ebmlUint(video, 0xB0, static_cast<std::uint64_t>(width < 1 ? 1 : width));
  ebmlUint(video, 0xBA, static_cast<std::uint64_t>(height < 1 ? 1 : height));
  std::string entry;
  ebmlUint(entry, 0xD7, 1);    // TrackNumber
  ebmlUint(entry, 0x73C5, 1);  // TrackUID
  ebmlUint(entry, 0x83, 1);    // TrackType: video
  ebmlUint(entry, 0x9C, 0);    // FlagLacing
  ebmlString(entry, 0x86, codecID);
  ebmlUint(entry, 0x23E383, 33333333);  // DefaultDuration, ns
  ebmlElem(entry, 0xE0, video);
  std::string tracks;
  ebmlElem(tracks, 0xAE, entry);

  std::string out;
  out.reserve(elemLen(0x1A45DFA3, head.size()) + 12 + elemLen(0x1549A966, info.size()) +
              elemLen(0x1654AE6B, tracks.size()));
  ebmlElem(out, 0x1A45DFA3, head);
  // The Segment's size is left unknown: every later cluster is its content.
  putID(out, 0x18538067);
  out.append("\x01\xff\xff\xff\xff\xff\xff\xff", 8);
  ebmlElem(out, 0x1549A966, info);
  ebmlElem(out, 0x1654AE6B, tracks);
  return out;
}

namespace {

struct ClusterLayout {
  std::uint32_t dur;  // as written: never 0
  size_t block, group, cluster;
};

ClusterLayout clusterLayout(std::uint32_t timeMS, std::uint32_t durMS, bool key, size_t n) {
  ClusterLayout l;
  l.dur = durMS == 0 ? 1 : durMS;
  l.block = 4 + n;
  l.group = elemLen(0xA1, l.block) + elemLen(0x9B, uintLen(l.dur));
  if (!key) l.group += elemLen(0xFB, intLen(-std::int64_t{l.dur}));
  l.cluster = elemLen(0xE7, uintLen(timeMS)) + elemLen(0xA0, l.group);
  return l;
}

}  // namespace

size_t webmClusterSize(std::uint32_t timeMS, std::uint32_t durMS, bool key, size_t n) {
  return elemLen(0x1F43B675, clusterLayout(timeMS, durMS, key, n).cluster);
}

void appendWebmCluster(std::string& out, std::uint32_t timeMS, std::uint32_t durMS, bool key,
                       std::string_view frame) {
  const ClusterLayout l = clusterLayout(timeMS, durMS, key, frame.size());
  putID(out, 0x1F43B675);
  putSize(out, l.cluster);
  ebmlUint(out, 0xE7, timeMS);
  putID(out, 0xA0);
  putSize(out, l.group);
  // Block: track 1, relative timecode 0, no flags; a keyframe is told only
  // by the missing ReferenceBlock.
  putID(out, 0xA1);
  putSize(out, l.block);
  out.append("\x81\x00\x00\x00", 4);
  out += frame;
  ebmlUint(out, 0x9B, l.dur);
  if (!key) ebmlInt(out, 0xFB, -std::int64_t{l.dur});
}

std::string webmCluster(std::uint32_t timeMS, std::uint32_t durMS, bool key, std::string_view frame) {
  std::string out;
  out.reserve(webmClusterSize(timeMS, durMS, key, frame.size()));
  appendWebmCluster(out, timeMS, durMS, key, frame);
  return out;
}

std::string fmp4Init(std::string_view sps, std::string_view pps, int width, int height) {
  std::string b;
  b.reserve(634 + sps.size() + pps.size());
  {
    const size_t ftyp = openBox(b, "ftyp");
    b += "isom";
    put32(b, 0x00000200);
    b += "isomiso6avc1mp41";
    closeBox(b, ftyp);
  }
  const size_t moov = openBox(b, "moov");
  {
    const size_t mvhd = openFull(b, "mvhd", 0, 0);
    put32(b, 0), put32(b, 0), put32(b, 1000), put32(b, 0);
    put32(b, 0x00010000);
    put16(b, 0x0100);
    zeros(b, 10);
    putMatrix(b);
    zeros(b, 24);
    put32(b, 2);
    closeBox(b, mvhd);
  }
  const size_t trak = openBox(b, "trak");
  {
    const size_t tkhd = openFull(b, "tkhd", 0, 0x000003);
    put32(b, 0), put32(b, 0), put32(b, 1), put32(b, 0), put32(b, 0);
    zeros(b, 8);
    put16(b, 0), put16(b, 0), put16(b, 0), put16(b, 0);
    putMatrix(b);
    put32(b, static_cast<std::uint32_t>(width) << 16);
    put32(b, static_cast<std::uint32_t>(height) << 16);
    closeBox(b, tkhd);
  }
  const size_t mdia = openBox(b, "mdia");
  {
    const size_t mdhd = openFull(b, "mdhd", 0, 0);
    put32(b, 0), put32(b, 0), put32(b, 1000), put32(b, 0);
    put16(b, 0x55C4);  // "und"
    put16(b, 0);
    closeBox(b, mdhd);
    const size_t hdlr = openFull(b, "hdlr", 0, 0);
    put32(b, 0);
    b += "vide";
    zeros(b, 12);
    b.append("VideoHandler\0", 13);
    closeBox(b, hdlr);
  }
  const size_t minf = openBox(b, "minf");
  {
    const size_t vmhd = openFull(b, "vmhd", 0, 0x000001);
    put16(b, 0);
    zeros(b, 6);
    closeBox(b, vmhd);
    const size_t dinf = openBox(b, "dinf");
    const size_t dref = openFull(b, "dref", 0, 0);
    put32(b, 1);
    closeBox(b, openFull(b, "url ", 0, 0x000001));
    closeBox(b, dref);
    closeBox(b, dinf);
  }
  const size_t stbl = openBox(b, "stbl");
  {
    const size_t stsd = openFull(b, "stsd", 0, 0);
    put32(b, 1);
    const size_t avc1 = openBox(b, "avc1");
    zeros(b, 6);
    put16(b, 1);
    zeros(b, 16);
    put16(b, static_cast<std::uint16_t>(width));
    put16(b, static_cast<std::uint16_t>(height));
    put32(b, 0x00480000), put32(b, 0x00480000), put32(b, 0);
    put16(b, 1);
    zeros(b, 32);
    put16(b, 0x0018);
    put16(b, 0xFFFF);
    const size_t avcC = openBox(b, "avcC");
    b += '\x01';
    b.append(sps.substr(1, 3));
    b += '\xff';  // 4-byte sample lengths
    b += '\xe1';  // one SPS
    put16(b, static_cast<std::uint16_t>(sps.size()));
    b += sps;
    b += '\x01';
    put16(b, static_cast<std::uint16_t>(pps.size()));
    b += pps;
    closeBox(b, avcC);
    closeBox(b, avc1);
    closeBox(b, stsd);
    // Fragmented: the sample tables stay empty, samples come in fragments.
    const size_t stts = openFull(b, "stts", 0, 0);
    put32(b, 0);
    closeBox(b, stts);
    const size_t stsc = openFull(b, "stsc", 0, 0);
    put32(b, 0);
    closeBox(b, stsc);
    const size_t stsz = openFull(b, "stsz", 0, 0);
    put32(b, 0), put32(b, 0);
    closeBox(b, stsz);
    const size_t stco = openFull(b, "stco", 0, 0);
    put32(b, 0);
    closeBox(b, stco);
  }
  closeBox(b, stbl);
  closeBox(b, minf);
  closeBox(b, mdia);
  closeBox(b, trak);
  {
    const size_t mvex = openBox(b, "mvex");
    const size_t trex = openFull(b, "trex", 0, 0);
    put32(b, 1), put32(b, 1), put32(b, 0), put32(b, 0), put32(b, 0);
    closeBox(b, trex);
    closeBox(b, mvex);
  }
  closeBox(b, moov);
  return b;
}

void appendFmp4SegmentHead(std::string& out, std::uint32_t seq, std::uint32_t timeMS, std::uint32_t durMS,
                           bool key, size_t sampleSize) {
  const size_t moof = openBox(out, "moof");
  const size_t mfhd = openFull(out, "mfhd", 0, 0);
  put32(out, seq);
  closeBox(out, mfhd);
  const size_t traf = openBox(out, "traf");
  const size_t tfhd = openFull(out, "tfhd", 0, 0x020000);  // default-base-is-moof
  put32(out, 1);
  closeBox(out, tfhd);
  const size_t tfdt = openFull(out, "tfdt", 1, 0);
  putBE(out, timeMS, 8);
  closeBox(out, tfdt);
  const size_t trun = openFull(out, "trun", 0, 0x000701);
  put32(out, 1);
  const size_t dataOffset = out.size();
  put32(out, 0);  // patched once the moof's size is known
  put32(out, durMS == 0 ? 1 : durMS);
  put32(out, static_cast<std::uint32_t>(sampleSize));
  put32(out, key ? 0x02000000 : 0x01010000);
  closeBox(out, trun);
  closeBox(out, traf);
  closeBox(out, moof);
  // The sample starts behind the mdat header, counted from the moof.
  const auto off = static_cast<std::uint32_t>(out.size() - moof + 8);
  for (int k = 0; k < 4; ++k) out[dataOffset + k] = static_cast<char>(off >> (8 * (3 - k)));
  put32(out, static_cast<std::uint32_t>(8 + sampleSize));
  out += "mdat";
}

std::string fmp4Segment(std::uint32_t seq, std::uint32_t timeMS, std::uint32_t durMS, bool key,
                        std::string_view sample) {
  std::string out;
  out.reserve(kMoofSize + 8 + sample.size());
  appendFmp4SegmentHead(out, seq, timeMS, durMS, key, sample.size());
  out += sample;
  return out;
}

}  // namespace kx::rtcbridge
