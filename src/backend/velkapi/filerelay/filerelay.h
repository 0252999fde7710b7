#pragma once
// The byte stream by which one launcher hands pack files to another: JSON
// control lines interleaved with raw file bytes. It runs through a file
// channel of the maker's relay (the relay pairs both launchers by channel
// id and secret, then adds its own control frames), or over a stream the
// caller has already opened to the peer and handshaken on (a direct TCP
// connection or a WebRTC tunnel of a transfer session).
//
// Files go in list order, each announced by its descriptor line and
// followed by exactly its size in raw bytes; the receiver writes each to
// "<target>.part", checks size and SHA-256 and only then renames it into
// place. Nothing here starts a task: every call blocks its caller.
//
// Streams are net::Conn. A stream whose Set*Deadline refuses (a WebRTC
// tunnel) has no deadlines: its steps wait until data comes or it closes.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/velkapi/filechannel.h"
#include "core/context.h"
#include "core/error.h"
#include "core/goformat.h"
#include "core/json.h"
#include "platform/net/conn.h"

namespace kx::velkapi::filerelay {

using velkapi::FileDescriptor;

// secret_message is the channel's secret: passed on unchanged, never logged.
struct SenderHello {
  std::string secret_message;
  std::string channel_id;
  std::vector<FileDescriptor> files;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using H = SenderHello;
    return fields(field("secret_message", &H::secret_message), field("channel_id", &H::channel_id),
                  field("files", &H::files));
  }
};

struct ReceiverHello {
  std::string secret_message;
  std::string channel_id;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using H = ReceiverHello;
    return fields(field("secret_message", &H::secret_message), field("channel_id", &H::channel_id));
  }
};

struct ControlFrame {
  std::string type;
  std::string status;
  std::string channel_id;
  std::int64_t total_bytes = 0;
  std::int64_t transferred_bytes = 0;
  std::string current_file;
  std::string reason;
  bool operator==(const ControlFrame&) const = default;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using F = ControlFrame;
    return fields(field("type", &F::type, omitempty), field("status", &F::status, omitempty),
                  field("channel_id", &F::channel_id, omitempty), field("total_bytes", &F::total_bytes, omitempty),
                  field("transferred_bytes", &F::transferred_bytes, omitempty),
                  field("current_file", &F::current_file, omitempty), field("reason", &F::reason, omitempty));
  }
};

// channel id, status, current file, transferred bytes, total bytes, reason.
// Called on the transfer's task between files and frames, never during a
// raw copy.
using ProgressFn = std::function<void(const std::string& channelID, const std::string& status,
                                      const std::string& currentFile, std::int64_t transferred,
                                      std::int64_t total, const std::string& reason)>;

// The protocol's limits; the process uses the defaults, tests shrink them.
struct Timings {
  Duration connect = std::chrono::seconds(10);
  Duration writeLine = std::chrono::seconds(10);
  Duration handshake = std::chrono::seconds(20);
  Duration frame = std::chrono::seconds(30);
};

// A hello lists every file of a pack, thousands of them: lines are capped
// well above that, only to keep a broken peer from filling memory.
inline constexpr size_t kMaxLineBytes = size_t{16} << 20;
inline constexpr size_t kLineReaderSize = 4096;

// Go's bufio.Reader over a stream, in the two shapes the protocol needs:
// whole lines, and raw bytes that may already sit in the buffer behind a
// line. Hand the same reader on to every later step on the stream.
class BufferedReader final : public net::Reader {
 public:
  explicit BufferedReader(net::Reader& src, size_t size = kLineReaderSize);
  // Up to and including the next line feed. A line longer than max fails
  // with "line too long"; an end of stream before the line feed is the
  // stream's error (bytes read so far are dropped).
  Result<std::string> ReadLine(size_t max = kMaxLineBytes);
  // Buffered bytes first; reads past the buffer go straight to the
  // stream, so a large read costs no extra copy.
  Result<size_t> Read(void* buf, size_t n) override;
  size_t Buffered() const { return end_ - pos_; }

 private:
  net::Reader& src_;
  std::vector<char> buf_;
  size_t pos_ = 0, end_ = 0;
};

// Deadlines are set right before a step and cleared right after it; a
// stream that refuses them gets none.
void setReadDeadline(net::Conn& c, Duration limit);
void setWriteDeadline(net::Conn& c, Duration limit);
void clearReadDeadline(net::Conn& c);
void clearWriteDeadline(net::Conn& c);

// One JSON line within limit. Reading needs stream and reader ("nil
// stream/reader"); a bad line is "parse json line: %w".
template <class T>
Status readJSONLine(net::Conn* c, BufferedReader* r, Duration limit, T& out);
Status readJSONLineRaw(net::Conn* c, BufferedReader* r, Duration limit, std::string& line);
Status writeJSONLineRaw(net::Conn* c, std::string_view encoded, Duration limit);
template <class T>
Status writeJSONLine(net::Conn* c, const T& v, Duration limit) {
  return writeJSONLineRaw(c, json::Marshal(v), limit);
}

template <class T>
Status readJSONLine(net::Conn* c, BufferedReader* r, Duration limit, T& out) {
  std::string line;
  KX_CHECK(readJSONLineRaw(c, r, limit, line));
  if (auto st = json::Unmarshal(line, out); !st) return Fail(Errorf("parse json line: %w", st.error()));
  return Ok();
}

// The frame's status, stripped and lowered, else its type.
std::string normalizeStatus(std::string_view type, std::string_view status);

// A relay connection after hello, "handshake"/"accepted" and "ready"/"ready".
struct RelayConn {
  std::shared_ptr<net::Conn> conn;
  std::unique_ptr<BufferedReader> reader;
};
template <class Hello>
Result<RelayConn> dialAndHandshake(const Context* ctx, std::string_view address, const Hello& hello,
                                   const ProgressFn& progress, const Timings& t = {});

// Relay file channel: both own and close their connection. ctx bounds only
// the connect (nullptr: background). Dialled TCP carries keep-alive probes
// (15 s idle, every 15 s, 9 lost end it), so a vanished relay ends even a
// raw copy.
Status SendFiles(const Context* ctx, std::string_view address, const std::string& root, const ProgressFn& progress,
                 std::string_view secret, std::string_view channelID, const std::vector<FileDescriptor>& files,
                 const Timings& t = {});
Status ReceiveFiles(const Context* ctx, std::string_view address, std::string_view secret,
                    std::string_view channelID, const ProgressFn& progress,
                    const std::vector<FileDescriptor>& expected, const std::string& root, const Timings& t = {});

// On a stream whose hello went out already (the relay's replies included).
// The stream stays open: the caller owns it. reader nullptr: one of 4096
// bytes of the call's own.
Status SendFilesOverStream(net::Conn* stream, BufferedReader* reader, const std::string& root,
                           const ProgressFn& progress, const SenderHello& hello, const Timings& t = {});
Status ReceiveFilesOverStream(net::Conn* stream, BufferedReader* reader, const ReceiverHello& hello,
                              const std::string& root, const std::vector<FileDescriptor>& expected,
                              const ProgressFn& progress, const Timings& t = {});
// Peer streams: the sender closes the exchange itself with "completed";
// the receiver reads exactly that one final frame.
Status SendFilesPeerToPeerOverStream(net::Conn* stream, BufferedReader* reader, const std::string& root,
                                     const ProgressFn& progress, const SenderHello& hello, const Timings& t = {});
Status ReceiveFilesPeerToPeerOverStream(net::Conn* stream, BufferedReader* reader, const ReceiverHello& hello,
                                        const std::string& root, const std::vector<FileDescriptor>& expected,
                                        const ProgressFn& progress, const Timings& t = {});

}  // namespace kx::velkapi::filerelay
