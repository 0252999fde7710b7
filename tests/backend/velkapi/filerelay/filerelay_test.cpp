// The file stream protocol in both dialects: through a loopback fake of a
// relay file channel (pairs sender and receiver by channel id and secret,
// passes the sender's bytes through, adds its own frames), and on a peer
// stream over TCP and over a connection without deadlines.
#include "backend/velkapi/filerelay/filerelay.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include "core/json.h"
#include "core/strings.h"
#include "platform/net/tcp.h"
#include "support/digest.h"
#include "support/tempdir.h"

namespace kx::velkapi::filerelay {
namespace {

namespace fs = std::filesystem;
using kx::testing::Sha256Hex;
using kx::testing::TempDir;
using namespace std::chrono_literals;

// Size and digest come from the content given here, not from the disk, so a test can describe a
// file that differs from the one it wrote.
FileDescriptor Desc(const std::string& path, const std::string& content) {
  return {path, static_cast<std::int64_t>(content.size()), Sha256Hex(content)};
}

std::string Read(const std::string& p) { return kx::testing::Slurp(p); }

// Lists temporary files left anywhere below the root. A root that was never created counts as
// having none, because the directory iterator would throw on it.
std::vector<std::string> PartFiles(const std::string& root) {
  std::vector<std::string> out;
  if (!fs::exists(root)) return out;
  for (auto& e : fs::recursive_directory_iterator(root))
    if (e.path().extension() == ".part") out.push_back(e.path().string());
  return out;
}

// Records what a transfer reports. The callback keeps a pointer to this object, which must
// therefore outlive the transfer; the tests read the lists without the lock, after the transfer
// has returned.
struct Progress {
  std::mutex mu;
  std::vector<std::string> statuses;
  std::vector<std::string> files;
  ProgressFn fn() {
    return [this](const std::string&, const std::string& status, const std::string& file, std::int64_t,
                  std::int64_t, const std::string&) {
      std::lock_guard lk(mu);
      statuses.push_back(status);
      // Reports about the whole transfer have no file name and are skipped here, so the length of
      // files counts the per-file reports.
      if (!file.empty()) files.push_back(file);
    };
  }
};

// A connection that refuses deadlines, as a WebRTC tunnel does.
class NoDeadlines final : public net::Conn {
 public:
  explicit NoDeadlines(std::shared_ptr<net::Conn> c) : c_(std::move(c)) {}
  Result<size_t> Read(void* b, size_t n) override { return c_->Read(b, n); }
  Result<size_t> Write(const void* b, size_t n) override { return c_->Write(b, n); }
  Status Close() override { return c_->Close(); }
  Status CloseWrite() override { return c_->CloseWrite(); }
  // Only the deadline setters fail; reads and writes still pass through. A transfer has to treat
  // this failure as "no time limit" and carry on.
  Status SetDeadline(net::Deadline) override { return Fail(Error("deadline not supported")); }
  Status SetReadDeadline(net::Deadline) override { return Fail(Error("deadline not supported")); }
  Status SetWriteDeadline(net::Deadline) override { return Fail(Error("deadline not supported")); }
  std::string LocalAddr() const override { return c_->LocalAddr(); }
  std::string RemoteAddr() const override { return c_->RemoteAddr(); }

 private:
  std::shared_ptr<net::Conn> c_;
};

// The dialled end is a and the accepted end is b.
struct Pair {
  std::shared_ptr<net::Conn> a, b;
};
// Port 0 lets the system choose a free port, so tests can run side by side. The accept task refers
// to the local listener, hence fut.get() comes before the listener is closed and goes out of
// scope.
Pair TCPPair() {
  auto ln = net::Listen("tcp", "127.0.0.1:0");
  EXPECT_TRUE(ln);
  auto fut = std::async(std::launch::async, [&] { return (*ln)->Accept(); });
  auto a = net::Dial(Context::Background(), "tcp", (*ln)->Addr());
  EXPECT_TRUE(a);
  auto b = fut.get();
  EXPECT_TRUE(b);
  (void)(*ln)->Close();
  return {*a, *b};
}

// A failed ASSERT returns from this helper only. The test is marked as failed, but its caller
// continues with the next statement.
void WriteRaw(net::Conn& c, std::string_view s) { ASSERT_TRUE(c.Write(s.data(), s.size())); }

// ------------------------------------------------------------ peer stream

struct PeerCase {
  std::string name;
  std::vector<std::pair<std::string, std::string>> files;  // path, content
};

class PeerStream : public ::testing::TestWithParam<bool> {};

TEST_P(PeerStream, FilesArriveVerifiedAndTheSenderClosesWithCompleted) {
  const bool withoutDeadlines = GetParam();
  // An empty list still has to end with a completed frame on both sides, and a zero-length file
  // has to exist afterwards although no content bytes travel for it.
  const std::vector<PeerCase> cases = {
      {"empty list", {}},
      {"zero-length and ordinary", {{"config/empty.txt", ""}, {"mods/a.jar", std::string(100000, 'x')}}},
      {"many small", {{"a/1", "1"}, {"a/2", "22"}, {"b/c/3", "333"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir src, dst;
    std::vector<FileDescriptor> list;
    for (const auto& [p, body] : c.files) {
      src.Write(p, body);
      list.push_back(Desc(p, body));
    }
    auto [x, y] = TCPPair();
    std::shared_ptr<net::Conn> tx = x, rx = y;
    if (withoutDeadlines) {
      tx = std::make_shared<NoDeadlines>(x);
      rx = std::make_shared<NoDeadlines>(y);
    }
    Progress sp, rp;
    // Both ends run at once, since 100000 bytes need not fit the socket buffers while nobody
    // reads. The task refers to the locals above it; the future of std::async waits in its
    // destructor, so they stay valid even when an assertion leaves early.
    auto sender = std::async(std::launch::async, [&] {
      // The sender's id has blanks around it and the receiver's has none; the transfer must
      // succeed all the same.
      return SendFilesPeerToPeerOverStream(tx.get(), nullptr, src.path(), sp.fn(), {"", " sess-1 ", list});
    });
    Status got = ReceiveFilesPeerToPeerOverStream(rx.get(), nullptr, {"", "sess-1"}, dst.path(), list, rp.fn());
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_TRUE(sender.get());
    for (const auto& [p, body] : c.files) EXPECT_EQ(Read(dst / p), body) << p;
    EXPECT_EQ(sp.statuses.back(), "completed");
    EXPECT_EQ(rp.statuses.back(), "completed");
    // Each file is named in exactly one report on the receiving side, so the empty list gives
    // none.
    EXPECT_EQ(rp.files.size(), c.files.size());
    EXPECT_TRUE(PartFiles(dst.path()).empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, PeerStream, ::testing::Values(false, true),
                         [](const auto& i) { return i.param ? "WithoutDeadlines" : "TCP"; });

TEST(PeerStream, ClosingFrameCarriesTheTotalAndLeavesItOutForAnEmptyList) {
  TempDir src;
  src.Write("a", "abc");
  // A total of zero drops the total_bytes key altogether, and "abc" gives 3. The order of the keys
  // is part of the check.
  for (auto [files, want] : std::vector<std::pair<std::vector<FileDescriptor>, std::string>>{
           {{}, R"({"type":"completed","status":"completed","channel_id":"s"})"},
           {{Desc("a", "abc")}, R"({"type":"completed","status":"completed","channel_id":"s","total_bytes":3})"}}) {
    auto [x, y] = TCPPair();
    // The sender finishes before anyone reads, which shows that it waits for no answer from the
    // receiver. This works on one thread because the few bytes fit the socket buffer.
    ASSERT_TRUE(SendFilesPeerToPeerOverStream(x.get(), nullptr, src.path(), nullptr, {"", "s", files}));
    (void)x->Close();
    BufferedReader r(*y);
    for (size_t i = 0; i < files.size(); ++i) {
      // Each file is one descriptor line followed directly by its raw bytes. Both must be read
      // through the same BufferedReader, which may already hold content that arrived along with
      // the line.
      ASSERT_TRUE(r.ReadLine());
      char buf[3];
      ASSERT_TRUE(net::ReadFull(r, buf, 3));
    }
    auto line = r.ReadLine();
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, want + "\n");
  }
}

// The receiver's side of the edge cases, with a hand-written sender.
struct ReceiverCase {
  std::string name;
  // The list given to the receiver. It is kept apart from the wire so that the two can disagree.
  std::vector<FileDescriptor> expected;
  std::string wire;          // what the sender writes, all at once
  bool closeAfter = true;    // the sender hangs up after the wire
  std::string wantError;     // empty: success
  std::map<std::string, std::string> wantFiles;
};

TEST(PeerStreamReceiver, EdgeCases) {
  const std::string body = "hello world";
  const FileDescriptor d = Desc("mods/a.jar", body);
  auto line = [](const FileDescriptor& f) { return json::Marshal(f) + "\n"; };
  FileDescriptor upper = d;
  // The digest is compared without regard to case or surrounding blanks, so this form must still
  // match.
  upper.sha256 = "  " + strings::ToUpper(d.sha256) + " ";
  FileDescriptor padded = d;
  padded.path = " mods/a.jar ";
  FileDescriptor caseDiff = d;
  // Paths lose their surrounding blanks before comparison but keep their case, so this one is
  // refused.
  caseDiff.path = "MODS/a.jar";
  // Here and for the absolute path, the expected list contains the same bad path as the wire. The
  // comparison passes, and it is the joining with the root that must refuse.
  FileDescriptor climbing = Desc("../evil.txt", body);
  FileDescriptor absolute = Desc("/tmp/evil.txt", body);
  FileDescriptor wrongHash = d;
  // The list and the line agree on this wrong digest, so the mismatch can only show once the
  // content has been received and hashed.
  wrongHash.sha256 = Sha256Hex("other");
  // Carries no channel id, and the receiver, which was given "s", must accept it.
  const std::string done = R"({"type":"completed","status":"completed"})" "\n";
  // The cut stream delivers 4 of 11 bytes and must not pass for a short file. A failure frame
  // without a reason still yields the text "failed: ", with nothing after the colon.
  const std::vector<ReceiverCase> cases = {
      {"line and content in one read", {d}, line(d) + body + done, true, "", {{"mods/a.jar", body}}},
      {"sha256 in upper case with blanks", {d}, line(upper) + body + done, true, "", {{"mods/a.jar", body}}},
      {"path with surrounding blanks matches", {d}, line(padded) + body + done, true, "", {{"mods/a.jar", body}}},
      {"path differing in case", {d}, line(caseDiff) + body + done, true,
       R"(unexpected file descriptor: got="MODS/a.jar" want="mods/a.jar")", {}},
      {"climbing path", {climbing}, line(climbing) + body + done, true, "safejoin: path escapes base", {}},
      {"absolute path", {absolute}, line(absolute) + body + done, true, "safejoin: absolute path not allowed", {}},
      {"content not matching its digest", {wrongHash}, line(wrongHash) + body + done, true,
       "sha256 mismatch for mods/a.jar", {}},
      {"stream cut inside the content", {d}, line(d) + body.substr(0, 4), true, "unexpected EOF", {}},
      {"failed without reason", {}, R"({"type":"failed"})" "\n", true, "failed: ", {}},
      {"disconnected with reason", {}, R"({"type":"disconnected","reason":"peer left"})" "\n", true,
       "disconnected: peer left", {}},
      {"progress in place of the final frame", {}, R"({"type":"progress"})" "\n", true,
       "unexpected final frame: progress", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dst;
    auto [x, y] = TCPPair();
    // The whole wire is written before the receiver starts, so no second thread is needed as long
    // as a case stays small enough for the socket buffer. Line and content may then arrive in one
    // read.
    WriteRaw(*x, c.wire);
    if (c.closeAfter) (void)x->Close();
    // The root does not exist yet, so the receiver has to create it. It lies one level below dst
    // so that "../evil.txt" would land inside the temporary directory, where the check at the end
    // can find it.
    Status st = ReceiveFilesPeerToPeerOverStream(y.get(), nullptr, {"", "s"}, dst / "root", c.expected, nullptr);
    if (c.wantError.empty()) {
      ASSERT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().message().find(c.wantError), std::string::npos) << st.error().message();
    }
    for (const auto& [p, want] : c.wantFiles) EXPECT_EQ(Read(dst / ("root/" + p)), want);
    EXPECT_TRUE(PartFiles(dst.path()).empty());
    EXPECT_FALSE(fs::exists(dst / "evil.txt"));
  }
}

TEST(PeerStreamReceiver, StaleTemporaryFileIsTruncatedAndAnExistingTargetReplacedOnlyWhenVerified) {
  TempDir dst;
  const std::string body = "new content";
  const FileDescriptor d = Desc("a.txt", body);
  dst.Write("a.txt", "old");
  // The leftover is much longer than the new content. If it were reused without truncation, the 11
  // new bytes would be followed by 4989 old ones.
  dst.Write("a.txt.part", std::string(5000, 'z'));
  {
    FileDescriptor bad = d;
    // The same descriptor goes on the wire and into the expected list, so the receiver takes in
    // the whole content before it can refuse it. The old target must survive that, and the
    // temporary file must not.
    bad.sha256 = Sha256Hex("something else");
    auto [x, y] = TCPPair();
    WriteRaw(*x, json::Marshal(bad) + "\n" + body);
    (void)x->Close();
    ASSERT_FALSE(ReceiveFilesPeerToPeerOverStream(y.get(), nullptr, {}, dst.path(), {bad}, nullptr));
    EXPECT_EQ(Read(dst / "a.txt"), "old");
    EXPECT_FALSE(fs::exists(dst / "a.txt.part"));
  }
  // The failed attempt removed the temporary file, so it is planted again for the attempt that
  // succeeds.
  dst.Write("a.txt.part", std::string(5000, 'z'));
  auto [x, y] = TCPPair();
  // The sending end stays open here: the receiver has to finish on the completed frame and not on
  // the end of the stream.
  WriteRaw(*x, json::Marshal(d) + "\n" + body + R"({"type":"completed"})" "\n");
  ASSERT_TRUE(ReceiveFilesPeerToPeerOverStream(y.get(), nullptr, {}, dst.path(), {d}, nullptr));
  EXPECT_EQ(Read(dst / "a.txt"), body);
}

TEST(PeerStreamSender, AFileChangedOnDiskIsSentAsItIsAndThenFails) {
  TempDir src;
  src.Write("a.txt", "12345");
  // The file on disk holds 5 bytes. The first descriptor is wrong in size, the second has the
  // right size but another digest, so each check is reached by itself.
  for (auto [desc, want] : std::vector<std::pair<FileDescriptor, std::string>>{
           {Desc("a.txt", "1234"), "size mismatch for a.txt: got=5 want=4"},
           {Desc("a.txt", "54321"), "sha256 mismatch for a.txt"}}) {
    auto [x, y] = TCPPair();
    // The mismatch is known only after the content has been read and sent, so the sender returns
    // an error although the bytes are already out.
    Status st = SendFilesPeerToPeerOverStream(x.get(), nullptr, src.path(), nullptr, {"", "s", {desc}});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), want);
    (void)x->Close();
    BufferedReader r(*y);
    ASSERT_TRUE(r.ReadLine());
    char buf[5];
    ASSERT_TRUE(net::ReadFull(r, buf, 5));  // what is on disk went out
    EXPECT_EQ(std::string(buf, 5), "12345");
  }
}

TEST(PeerStreamReceiver, SilenceEndsTheWaitOnTCPButNotWithoutDeadlines) {
  Timings t;
  t.frame = 200ms;
  {
    auto [x, y] = TCPPair();
    const auto start = SteadyClock::now();
    // The list is empty, so the receiver goes straight to waiting for the final frame and needs no
    // usable root.
    Status st = ReceiveFilesPeerToPeerOverStream(y.get(), nullptr, {}, "/nonexistent", {}, nullptr, t);
    ASSERT_FALSE(st);
    EXPECT_TRUE(net::IsTimeout(st.error())) << st.error().message();
    // Only the lower bound is checked, as a busy machine may take longer. It shows that the
    // receiver waited for the limit and did not fail at once.
    EXPECT_GE(SteadyClock::now() - start, 200ms);
  }
  // Without deadlines the receiver waits until the stream closes.
  auto [x, y] = TCPPair();
  NoDeadlines rx(y);
  std::promise<Status> done;
  auto fut = done.get_future();
  std::thread th([&] { done.set_value(ReceiveFilesPeerToPeerOverStream(&rx, nullptr, {}, "/x", {}, nullptr, t)); });
  // EXPECT and not ASSERT: returning here would destroy a thread that was never joined, which ends
  // the whole program. Closing x below is what lets the receiver return, so it has to come before
  // the join.
  EXPECT_EQ(fut.wait_for(2s), std::future_status::timeout);  // 10x the frame limit
  (void)x->Close();
  th.join();
  Status st = fut.get();
  ASSERT_FALSE(st);
  // The error now comes from the closed stream and must not look like a timeout.
  EXPECT_FALSE(net::IsTimeout(st.error()));
}

TEST(Lines, NilArgumentsAndLongLines) {
  std::string line;
  // Null arguments come back as errors before anything is read or written.
  EXPECT_EQ(readJSONLineRaw(nullptr, nullptr, 1s, line).error().message(), "nil stream/reader");
  EXPECT_EQ(writeJSONLineRaw(nullptr, "{}", 1s).error().message(), "nil stream");
  auto [x, y] = TCPPair();
  // 100003 bytes with the quotes and the newline; the line must come back whole. It is written
  // before anyone reads, so a larger size could block on the socket buffers.
  const std::string big = "\"" + std::string(100000, 'a') + "\"\n";
  WriteRaw(*x, big);
  BufferedReader r(*y);
  auto got = r.ReadLine();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, big);
  WriteRaw(*x, "not json\n");
  ControlFrame f;
  // Takes the reader used above, not a new one, because bytes it has already buffered would be
  // lost to any other. The newline ends the line, so bad JSON fails in parsing and not by timeout.
  auto st = readJSONLine(y.get(), &r, 1s, f);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("parse json line: "));
}

TEST(Status, NormalizeStatus) {
  // The second argument, the status, wins when it is not blank; the frame type only stands in for
  // a missing one. The result is trimmed and in lower case.
  EXPECT_EQ(normalizeStatus("progress", " Transferring "), "transferring");
  EXPECT_EQ(normalizeStatus(" Completed ", ""), "completed");
  EXPECT_EQ(normalizeStatus("", ""), "");
}

// ------------------------------------------------------------ relay channel

// Pairs a sender and a receiver by channel id and secret; then passes the
// sender's descriptor lines and bytes through and ends with its outcome.
class FakeRelay {
 public:
  // RefuseHello rejects the first hello and stops; NotReady accepts both sides but sends the wrong
  // frame type. The other three move all the content and differ in the last frame, which Silent
  // never sends.
  enum class Outcome { Completed, Failed, Silent, RefuseHello, NotReady };
  FakeRelay(std::string channel, std::string secret, Outcome o)
      : channel_(std::move(channel)), secret_(std::move(secret)), outcome_(o) {
    // Listening starts before the thread does, so addr() is valid and a client can connect as soon
    // as the constructor returns.
    ln_ = *net::Listen("tcp", "127.0.0.1:0");
    th_ = std::thread([this] { run(); });
  }
  // The thread may be blocked in Accept or in the wait at the end of run(). Closing the listener
  // frees the first and the promise frees the second, so both have to come before the join.
  ~FakeRelay() {
    (void)ln_->Close();
    stop_.set_value();
    th_.join();
  }
  std::string addr() const { return ln_->Addr(); }

 private:
  struct Side {
    std::shared_ptr<net::Conn> c;
    // Kept with the connection for the whole session: bytes that arrived right behind the hello
    // line may already sit in this buffer.
    std::unique_ptr<BufferedReader> r;
    // Filled for the sender alone, and used to know how many content bytes follow each descriptor
    // line.
    std::vector<FileDescriptor> files;
  };
  // Write errors are ignored, since a client under test may already have hung up.
  void frame(net::Conn& c, const ControlFrame& f) { (void)writeJSONLine(&c, f, 5s); }

  void run() {
    std::optional<Side> sender, receiver;
    // The two sides may connect in either order. A hello with the wrong secret or channel is
    // turned away and the relay keeps waiting for a proper one.
    while (!sender || !receiver) {
      auto c = ln_->Accept();
      // Accept fails once the destructor closes the listener, which ends the thread when a side
      // never came.
      if (!c) return;
      Side s{*c, std::make_unique<BufferedReader>(**c), {}};
      auto line = s.r->ReadLine();
      if (!line) continue;
      auto v = json::Value::parse(*line);
      if (outcome_ == Outcome::RefuseHello || v.value("secret_message", "") != secret_ ||
          v.value("channel_id", "") != channel_) {
        frame(*s.c, {"handshake", "rejected", channel_, 0, 0, "", "bad secret"});
        (void)s.c->Close();
        // No second hello is read after this, which is why the refusal case runs a sender and no
        // receiver.
        if (outcome_ == Outcome::RefuseHello) return;
        continue;
      }
      frame(*s.c, {"handshake", "accepted", channel_, 0, 0, "", ""});
      // The files key is what marks the sender. It has to be present even for an empty list, or
      // the sender would be taken for the receiver and the pair would never be complete.
      if (v.contains("files")) {
        (void)json::Unmarshal(v["files"].dump(), s.files);
        sender = std::move(s);
      } else {
        receiver = std::move(s);
      }
    }
    // For NotReady only the type is changed and the status still says "ready", so a client that
    // looked at the status alone would wrongly go on.
    for (Side* s : {&*sender, &*receiver})
      frame(*s->c, {outcome_ == Outcome::NotReady ? "waiting" : "ready", "ready", channel_, 0, 0, "", ""});
    if (outcome_ == Outcome::NotReady) return;
    std::int64_t moved = 0;
    std::vector<char> buf(65536);
    for (const auto& want : sender->files) {
      auto line = sender->r->ReadLine();
      if (!line) return;
      WriteRaw(*receiver->c, *line);
      for (std::int64_t left = want.size; left > 0;) {
        // Never asks for more than the current file still has, so the next descriptor line is not
        // taken as content. For 70000 bytes a full first read of 65536 leaves at most 4464 for the
        // next; a zero-length file skips the loop.
        auto n = sender->r->Read(buf.data(), std::min<std::int64_t>(left, buf.size()));
        if (!n) return;
        WriteRaw(*receiver->c, std::string_view(buf.data(), *n));
        left -= *n;
        moved += *n;
      }
      // The receiver's stream is the sender's, untouched, until the end.
      frame(*sender->c, {"progress", "transferring", channel_, 0, moved, want.path, ""});
    }
    // Both sides get one summary progress frame and then the outcome. Failed has neither status
    // nor reason, and Silent stops after the progress frame, leaving the clients to their own time
    // limit.
    for (Side* s : {&*sender, &*receiver}) {
      frame(*s->c, {"progress", "transferring", channel_, moved, moved, "", ""});
      if (outcome_ == Outcome::Completed) frame(*s->c, {"completed", "completed", channel_, moved, moved, "", ""});
      if (outcome_ == Outcome::Failed) frame(*s->c, {"failed", "", channel_, 0, 0, "", ""});
    }
    // Silent: hold both ends open until the test ends.
    stop_.get_future().wait();
    (void)sender->c->Close();
    (void)receiver->c->Close();
  }

  std::string channel_, secret_;
  Outcome outcome_;
  std::shared_ptr<net::Listener> ln_;
  std::promise<void> stop_;
  std::thread th_;
};

TEST(RelayChannel, SenderAndReceiverMeetThroughTheRelay) {
  struct Case {
    std::string name;
    FakeRelay::Outcome outcome;
    std::vector<std::pair<std::string, std::string>> files;
    std::string wantError;
  };
  Timings t;
  // Short so that the silent case ends quickly, but it also limits the waits of the successful
  // cases, so it needs some slack for a slow machine.
  t.frame = 300ms;
  const std::vector<Case> cases = {
      {"completed", FakeRelay::Outcome::Completed, {{"mods/a.jar", std::string(70000, 'a')}, {"e", ""}}, ""},
      {"empty list", FakeRelay::Outcome::Completed, {}, ""},
      {"failed without reason", FakeRelay::Outcome::Failed, {{"x", "1"}}, "failed: "},
      {"silence", FakeRelay::Outcome::Silent, {{"x", "1"}}, "i/o timeout"},
      {"refused hello", FakeRelay::Outcome::RefuseHello, {},
       R"(unexpected handshake response: type="handshake" status="rejected" reason="bad secret")"},
      {"not ready", FakeRelay::Outcome::NotReady, {},
       R"(unexpected ready response: type="waiting" status="ready" reason="")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir src, dst;
    std::vector<FileDescriptor> list;
    for (const auto& [p, body] : c.files) {
      src.Write(p, body);
      list.push_back(Desc(p, body));
    }
    // Declared before the sender's future, so that when an assertion leaves the loop early the
    // sender is waited for first and the relay is destroyed after it.
    FakeRelay relay("ch-1", "s3cret", c.outcome);
    Progress sp, rp;
    auto sender = std::async(std::launch::async, [&] {
      // The address has blanks around it on this side only, and the connection must still be made.
      return SendFiles(nullptr, " " + relay.addr() + " ", src.path(), sp.fn(), "s3cret", "ch-1", list, t);
    });
    // The receiver runs on this thread while the sender runs on its own, because neither gets past
    // the ready frame without the other. After a refused hello the relay is gone, so a plain
    // success stands in for the receiver.
    Status rs = c.outcome == FakeRelay::Outcome::RefuseHello
                    ? Status(Ok())
                    : ReceiveFiles(nullptr, relay.addr(), "s3cret", "ch-1", rp.fn(), list, dst.path(), t);
    Status ss = sender.get();
    if (c.wantError.empty()) {
      ASSERT_TRUE(ss) << ss.error().message();
      ASSERT_TRUE(rs) << rs.error().message();
      for (const auto& [p, body] : c.files) EXPECT_EQ(Read(dst / p), body);
      EXPECT_EQ(sp.statuses.front(), "connecting");
      EXPECT_EQ(sp.statuses[1], "waiting");
      EXPECT_EQ(rp.statuses.back(), "completed");
      // Its own report per file, then the relay's progress frame.
      EXPECT_EQ(std::count(rp.statuses.begin(), rp.statuses.end(), "transferring"),
                static_cast<long>(c.files.size() + 1));
    } else {
      ASSERT_FALSE(ss);
      EXPECT_NE(ss.error().message().find(c.wantError), std::string::npos) << ss.error().message();
      // A failure, a silence or a wrong ready frame reaches both sides, so both must report the
      // same error.
      if (c.outcome != FakeRelay::Outcome::RefuseHello) {
        ASSERT_FALSE(rs);
        EXPECT_NE(rs.error().message().find(c.wantError), std::string::npos) << rs.error().message();
      }
    }
  }
}

TEST(RelayChannel, ConnectFailureIsReturned) {
  // Binding and closing at once gives an address on which nothing listens any more, so the
  // connection is refused immediately.
  auto ln = *net::Listen("tcp", "127.0.0.1:0");
  const std::string addr = ln->Addr();
  (void)ln->Close();
  Status st = SendFiles(nullptr, addr, "/", nullptr, "s", "c", {});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("connection refused"), std::string::npos) << st.error().message();
}

}  // namespace
}  // namespace kx::velkapi::filerelay
