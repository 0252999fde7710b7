/*
 * Transfers files over a relay connection or a direct peer stream, as JSON lines with each file's
 * raw bytes following its descriptor line. On the relay path dialAndHandshake sends a hello and
 * waits for the "accepted" and "ready" frames; then the files go in list order and both sides wait
 * for the relay's final frame. On the peer path the sender writes that final frame itself. Lines
 * and file bytes share one BufferedReader per connection, which must be kept throughout because it
 * may already hold bytes of the next part.
 */
#include "backend/velkapi/filerelay/filerelay.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/digest.h"
#include "core/files.h"
#include "core/goformat.h"
#include "core/paths.h"
#include "core/strings.h"
#include "core/unique_fd.h"
#include "platform/net/tcp.h"

namespace kx::velkapi::filerelay {

using strings::EqualFold;
using strings::ToLower;
using strings::TrimSpace;

namespace {

// Large enough that a gigabyte costs few system calls; one per transfer.
constexpr size_t kCopyChunk = size_t{1} << 20;

// The wanted digest comes from a descriptor, so upper-case hex and surrounding white space are
// accepted.
bool digestMatches(std::string_view got, std::string_view want) { return EqualFold(got, TrimSpace(want)); }

// Progress is optional: an empty callback is skipped.
void report(const ProgressFn& p, const std::string& channel, const std::string& status, const std::string& file,
            std::int64_t transferred, std::int64_t total, const std::string& reason) {
  if (p) p(channel, status, file, transferred, total, reason);
}

void reportFrame(const ProgressFn& p, const ControlFrame& f) {
  report(p, TrimSpace(f.channel_id), normalizeStatus(f.type, f.status), TrimSpace(f.current_file),
         f.transferred_bytes, f.total_bytes, TrimSpace(f.reason));
}

std::string frameType(const ControlFrame& f) { return ToLower(TrimSpace(f.type)); }

// Sends the descriptor line, then the file's bytes with no further framing. The receiver counts
// bytes by the descriptor's size, so after an error here the two sides may be out of step and the
// stream cannot carry another file.
Status sendOneFile(net::Conn& c, const std::string& root, const ProgressFn& progress, const std::string& channel,
                   const FileDescriptor& d, const Timings& t, std::vector<char>& buf) {
  const std::string path = KX_TRY(SafeJoin(root, d.path));
  KX_CHECK(writeJSONLine(&c, d, t.writeLine));
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(PathError("open", path, errno));
  (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  Sha256Stream h;
  std::int64_t copied = 0;
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    // A signal interrupted the read before any data came; nothing is lost by trying again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(PathError("read", path, errno));
    if (n == 0) break;
    h.Update(buf.data(), static_cast<size_t>(n));
    KX_TRY(c.Write(buf.data(), static_cast<size_t>(n)));
    copied += n;
  }
  fd.reset();
  // The file is hashed while it is sent, so a change since it was described shows only now. A file
  // described as 100 bytes that has grown to 120 fails here, before the next descriptor goes out.
  if (copied != d.size) return Fail(Sprintf("size mismatch for %s: got=%d want=%d", d.path, copied, d.size));
  if (!digestMatches(h.HexDigest(), d.sha256)) return Fail(Sprintf("sha256 mismatch for %s", d.path));
  report(progress, channel, "transferring", d.path, d.size, d.size, "");
  return Ok();
}

// Paths are compared without surrounding white space and digests without regard to case, but sizes
// must be equal.
bool sameDescriptor(const FileDescriptor& got, const FileDescriptor& want) {
  return TrimSpace(got.path) == TrimSpace(want.path) && got.size == want.size &&
         EqualFold(TrimSpace(got.sha256), TrimSpace(want.sha256));
}

// Exactly size bytes from r into fd, hashed on the way.
Status copyExactly(BufferedReader& r, int fd, const std::string& part, std::int64_t size, Sha256Stream& h,
                   std::int64_t& stored, std::vector<char>& buf) {
  while (stored < size) {
    // Never asks for more than the file has left, so the next JSON line stays in the reader. With
    // full reads, 2,500,000 bytes are taken as 1,048,576, 1,048,576 and 402,848.
    const size_t want = static_cast<size_t>(std::min<std::int64_t>(size - stored, buf.size()));
    auto n = r.Read(buf.data(), want);
    // The stream ended inside a file. Reporting an unexpected end keeps this apart from an
    // ordinary end of stream.
    if (!n) return Fail(Is(n.error(), ErrEOF()) ? ErrUnexpectedEOF() : n.error());
    h.Update(buf.data(), *n);
    KX_CHECK(WriteAll(fd, std::string_view(buf.data(), *n), part));
    stored += static_cast<std::int64_t>(*n);
  }
  return Ok();
}

// Takes the next file, which must be the one the caller expects at this position. The bytes go to
// a ".part" file that replaces the target only after size and digest agree, so a failed transfer
// leaves an existing target as it was.
Status receiveOneFile(net::Conn& c, BufferedReader& r, const std::string& root, const ProgressFn& progress,
                      const std::string& channel, const FileDescriptor& want, const Timings& t,
                      std::vector<char>& buf) {
  FileDescriptor got;
  KX_CHECK(readJSONLine(&c, &r, t.frame, got));
  if (!sameDescriptor(got, want))
    return Fail(Sprintf("unexpected file descriptor: got=%q want=%q", got.path, want.path));
  // A path that SafeJoin refuses ends the transfer before a directory or file is created for it.
  const std::string target = KX_TRY(SafeJoin(root, got.path));
  KX_CHECK(MkdirAll(DirName(target), 0755));
  const std::string part = target + ".part";
  // O_TRUNC discards what an earlier run left in the part file; a transfer starts from the first
  // byte, never from the middle.
  UniqueFd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return Fail(PathError("open", part, errno));
  Sha256Stream h;
  std::int64_t stored = 0;
  Status st = copyExactly(r, fd.get(), part, got.size, h, stored, buf);
  // close can report a write error that came late, so its result counts. An earlier error takes
  // precedence, and release() stops UniqueFd from closing the descriptor a second time.
  if (::close(fd.release()) != 0 && st) st = Fail(PathError("close", part, errno));
  auto drop = [&] { (void)::unlink(part.c_str()); };
  if (!st) {
    drop();
    return st;
  }
  // Reached with a negative size: for -5 the copy loop does not run, stored stays 0, and 0 != -5
  // rejects the file.
  if (stored != got.size) {
    drop();
    return Fail(Sprintf("size mismatch for %s", got.path));
  }
  if (!digestMatches(h.HexDigest(), got.sha256)) {
    drop();
    return Fail(Sprintf("sha256 mismatch for %s", got.path));
  }
  // The part file lies beside its target, so this is a rename within one directory that replaces
  // an existing file in one step.
  if (::rename(part.c_str(), target.c_str()) != 0) {
    // unlink in drop() may overwrite errno, so it is saved first.
    const int err = errno;
    drop();
    return Fail(LinkError("rename", part, target, err));
  }
  report(progress, channel, "transferring", got.path, got.size, got.size, "");
  return Ok();
}

// One buffer serves all files in turn. The first failure ends the transfer.
Status sendAll(net::Conn& c, const std::string& root, const ProgressFn& progress, const SenderHello& hello,
               const Timings& t) {
  std::vector<char> buf(kCopyChunk);
  for (const auto& d : hello.files) KX_CHECK(sendOneFile(c, root, progress, hello.channel_id, d, t, buf));
  return Ok();
}

// Files already renamed into place stay there when a later one fails. An empty list reads nothing
// from the stream.
Status receiveAll(net::Conn& c, BufferedReader& r, const std::string& root, const ProgressFn& progress,
                  const std::string& channel, const std::vector<FileDescriptor>& expected, const Timings& t) {
  std::vector<char> buf(kCopyChunk);
  for (const auto& want : expected) KX_CHECK(receiveOneFile(c, r, root, progress, channel, want, t, buf));
  return Ok();
}

Status terminalError(const ControlFrame& f) {
  return Fail(Sprintf("%s: %s", TrimSpace(f.type), TrimSpace(f.reason)));
}

// Relay frames after the last file until a terminal one.
Status waitForOutcome(net::Conn& c, BufferedReader& r, const ProgressFn& progress, const Timings& t) {
  // The limit applies to each frame, not to the whole wait, so a relay that keeps sending progress
  // frames can hold the loop open. Frames of other types are reported and passed over.
  for (;;) {
    ControlFrame f;
    KX_CHECK(readJSONLine(&c, &r, t.frame, f));
    reportFrame(progress, f);
    const std::string type = frameType(f);
    if (type == "completed") return Ok();
    if (type == "failed" || type == "disconnected") return terminalError(f);
  }
}

// The reader the caller handed on, else one of the call's own.
struct readerOr {
  // Must be declared before r: members are initialised in declaration order, and r takes its
  // pointer from own.
  std::unique_ptr<BufferedReader> own;
  BufferedReader* r;
  readerOr(net::Conn& c, BufferedReader* given)
      : own(given ? nullptr : std::make_unique<BufferedReader>(c)), r(given ? given : own.get()) {}
};

}  // namespace

// ------------------------------------------------------------ reader

BufferedReader::BufferedReader(net::Reader& src, size_t size) : src_(src), buf_(std::max<size_t>(size, 16)) {}

// Returns the line with its newline and leaves what follows in the buffer for the next ReadLine or
// Read. If the source fails or ends before a newline, the partial line is dropped and the error
// returned.
Result<std::string> BufferedReader::ReadLine(size_t max) {
  std::string line;
  for (;;) {
    if (pos_ == end_) {
      pos_ = end_ = 0;
      auto n = src_.Read(buf_.data(), buf_.size());
      if (!n) return Fail(n.error());
      end_ = *n;
    }
    const char* start = buf_.data() + pos_;
    const void* nl = std::memchr(start, '\n', end_ - pos_);
    // With "ab\ncd" buffered, take is 3 and "cd" stays behind. Without a newline the whole rest is
    // taken and the loop reads more.
    const size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - start) + 1 : end_ - pos_;
    // The newline counts towards max: with max 5, "abcd\n" passes and "abcde\n" does not.
    if (line.size() + take > max) return Fail(Error("line too long"));
    line.append(start, take);
    pos_ += take;
    if (nl) return line;
  }
}

Result<size_t> BufferedReader::Read(void* buf, size_t n) {
  if (n == 0) return size_t{0};
  // Buffered bytes go first, even when fewer than n. Callers must expect short reads, as
  // copyExactly does by looping.
  if (pos_ < end_) {
    const size_t k = std::min(n, end_ - pos_);
    std::memcpy(buf, buf_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  // A large read goes straight to the caller's memory and saves a copy. This keeps the byte order
  // only because the buffer is known to be empty here.
  if (n >= buf_.size()) return src_.Read(buf, n);
  auto got = src_.Read(buf_.data(), buf_.size());
  if (!got) return got;
  pos_ = 0;
  end_ = *got;
  const size_t k = std::min(n, end_);
  std::memcpy(buf, buf_.data(), k);
  pos_ = k;
  return k;
}

// ------------------------------------------------------------ lines

void setReadDeadline(net::Conn& c, Duration limit) { (void)c.SetReadDeadline(SteadyClock::now() + limit); }
void setWriteDeadline(net::Conn& c, Duration limit) { (void)c.SetWriteDeadline(SteadyClock::now() + limit); }
// Without clearing, a limit meant for one line would also cut off the file bytes that follow it.
void clearReadDeadline(net::Conn& c) { (void)c.SetReadDeadline(std::nullopt); }
void clearWriteDeadline(net::Conn& c) { (void)c.SetWriteDeadline(std::nullopt); }

// r must read from c, since the deadline is set on c. It covers the whole line, however many reads
// that takes, and is cleared on failure too. Trimming removes the newline and a carriage return
// before it.
Status readJSONLineRaw(net::Conn* c, BufferedReader* r, Duration limit, std::string& line) {
  if (!c || !r) return Fail(Error("nil stream/reader"));
  setReadDeadline(*c, limit);
  auto got = r->ReadLine();
  clearReadDeadline(*c);
  if (!got) return Fail(got.error());
  line = TrimSpace(*got);
  return Ok();
}

Status writeJSONLineRaw(net::Conn* c, std::string_view encoded, Duration limit) {
  if (!c) return Fail(Error("nil stream"));
  // The newline is joined on so that text and terminator go out in one Write. The encoded text
  // must hold no raw newline, or the other side would see two lines.
  std::string line(encoded);
  line += '\n';
  setWriteDeadline(*c, limit);
  auto w = c->Write(line.data(), line.size());
  clearWriteDeadline(*c);
  if (!w) return Fail(Errorf("write json line: %w", w.error()));
  return Ok();
}

// Type "Completed" with an empty status gives "completed"; type "ready" with status " Waiting "
// gives "waiting".
std::string normalizeStatus(std::string_view type, std::string_view status) {
  std::string s = ToLower(TrimSpace(status));
  return s.empty() ? ToLower(TrimSpace(type)) : s;
}

// ------------------------------------------------------------ relay channel

template <class Hello>
Result<RelayConn> dialAndHandshake(const Context* ctx, std::string_view address, const Hello& hello,
                                   const ProgressFn& progress, const Timings& t) {
  // A null ctx means no cancellation from the caller. The connect limit is for the dial; the hello
  // and the two reply frames have limits of their own.
  ScopedContext dial(ctx ? *ctx : Context::Background(), t.connect);
  std::shared_ptr<net::Conn> c = KX_TRY(net::Dial(dial, "tcp", TrimSpace(address)));
  // Failures after the dial go through here so that the connection is closed. On success it passes
  // to the caller, who must close it.
  auto fail = [&](Error e) -> Result<RelayConn> {
    (void)c->Close();
    return Fail(std::move(e));
  };
  if (auto st = writeJSONLine(c.get(), hello, t.writeLine); !st) return fail(st.error());
  // The reader is returned with the connection because it may have read past the "ready" line.
  RelayConn out{c, std::make_unique<BufferedReader>(*c)};
  ControlFrame hs;
  if (auto st = readJSONLine(c.get(), out.reader.get(), t.handshake, hs); !st) return fail(st.error());
  if (frameType(hs) != "handshake" || ToLower(TrimSpace(hs.status)) != "accepted")
    return fail(Error(
        Sprintf("unexpected handshake response: type=%q status=%q reason=%q", hs.type, hs.status, hs.reason)));
  report(progress, TrimSpace(hs.channel_id), "connecting", "", 0, hs.total_bytes, "");
  ControlFrame ready;
  if (auto st = readJSONLine(c.get(), out.reader.get(), t.handshake, ready); !st) return fail(st.error());
  if (frameType(ready) != "ready" || ToLower(TrimSpace(ready.status)) != "ready")
    return fail(Error(
        Sprintf("unexpected ready response: type=%q status=%q reason=%q", ready.type, ready.status, ready.reason)));
  report(progress, TrimSpace(ready.channel_id), "waiting", "", 0, ready.total_bytes, "");
  return out;
}

// The template's body is in this source file, so other files can link only against the types
// instantiated here. A new hello type needs its own line.
template Result<RelayConn> dialAndHandshake<SenderHello>(const Context*, std::string_view, const SenderHello&,
                                                         const ProgressFn&, const Timings&);
template Result<RelayConn> dialAndHandshake<ReceiverHello>(const Context*, std::string_view, const ReceiverHello&,
                                                           const ProgressFn&, const Timings&);

// A failed handshake returns before there is a connection to close here; after that it is closed
// whatever the outcome.
Status SendFiles(const Context* ctx, std::string_view address, const std::string& root, const ProgressFn& progress,
                 std::string_view secret, std::string_view channelID, const std::vector<FileDescriptor>& files,
                 const Timings& t) {
  SenderHello hello{std::string(secret), std::string(channelID), files};
  auto rc = KX_TRY(dialAndHandshake(ctx, address, hello, progress, t));
  Status st = SendFilesOverStream(rc.conn.get(), rc.reader.get(), root, progress, hello, t);
  (void)rc.conn->Close();
  return st;
}

Status ReceiveFiles(const Context* ctx, std::string_view address, std::string_view secret,
                    std::string_view channelID, const ProgressFn& progress,
                    const std::vector<FileDescriptor>& expected, const std::string& root, const Timings& t) {
  // Unlike the sender's hello, this one carries no file list. The receiver checks incoming
  // descriptors against expected instead.
  ReceiverHello hello{std::string(secret), std::string(channelID)};
  auto rc = KX_TRY(dialAndHandshake(ctx, address, hello, progress, t));
  Status st = ReceiveFilesOverStream(rc.conn.get(), rc.reader.get(), hello, root, expected, progress, t);
  (void)rc.conn->Close();
  return st;
}

// Expects a stream whose handshake is done, and leaves closing it to the caller. Pass the reader
// used for the handshake; null is right only if no other reader has taken bytes from the stream.
Status SendFilesOverStream(net::Conn* stream, BufferedReader* reader, const std::string& root,
                           const ProgressFn& progress, const SenderHello& hello, const Timings& t) {
  if (!stream) return Fail(Error("nil stream"));
  readerOr r(*stream, reader);
  KX_CHECK(sendAll(*stream, root, progress, hello, t));
  return waitForOutcome(*stream, *r.r, progress, t);
}

Status ReceiveFilesOverStream(net::Conn* stream, BufferedReader* reader, const ReceiverHello& hello,
                              const std::string& root, const std::vector<FileDescriptor>& expected,
                              const ProgressFn& progress, const Timings& t) {
  if (!stream) return Fail(Error("nil stream"));
  readerOr r(*stream, reader);
  // The hello is not sent here; only its channel id is used, to label progress.
  KX_CHECK(receiveAll(*stream, *r.r, root, progress, hello.channel_id, expected, t));
  return waitForOutcome(*stream, *r.r, progress, t);
}

// ------------------------------------------------------------ peer stream

Status SendFilesPeerToPeerOverStream(net::Conn* stream, BufferedReader* /*reader*/, const std::string& root,
                                     const ProgressFn& progress, const SenderHello& hello, const Timings& t) {
  if (!stream) return Fail(Error("nil stream"));
  KX_CHECK(sendAll(*stream, root, progress, hello, t));
  ControlFrame done;
  done.type = "completed";
  done.status = "completed";
  done.channel_id = TrimSpace(hello.channel_id);
  // Sizes of 100 and 250 add 350 to the total.
  for (const auto& d : hello.files) done.total_bytes += d.size;
  // No relay judges the transfer here, so the sender announces the end itself. Success means this
  // frame was written; no answer from the receiver is awaited.
  KX_CHECK(writeJSONLine(stream, done, t.writeLine));
  report(progress, hello.channel_id, "completed", "", 0, 0, "");
  return Ok();
}

// Reads exactly one frame after the last file. Where waitForOutcome passes over other frame types,
// here anything but a terminal one is an error.
Status ReceiveFilesPeerToPeerOverStream(net::Conn* stream, BufferedReader* reader, const ReceiverHello& hello,
                                        const std::string& root, const std::vector<FileDescriptor>& expected,
                                        const ProgressFn& progress, const Timings& t) {
  if (!stream) return Fail(Error("nil stream"));
  readerOr r(*stream, reader);
  KX_CHECK(receiveAll(*stream, *r.r, root, progress, hello.channel_id, expected, t));
  ControlFrame f;
  KX_CHECK(readJSONLine(stream, r.r, t.frame, f));
  reportFrame(progress, f);
  const std::string type = frameType(f);
  if (type == "completed") return Ok();
  if (type == "failed" || type == "disconnected") return terminalError(f);
  return Fail(Sprintf("unexpected final frame: %s", TrimSpace(f.type)));
}

}  // namespace kx::velkapi::filerelay
