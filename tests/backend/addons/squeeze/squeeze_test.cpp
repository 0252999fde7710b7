/*
 * Checks a compressed file container from both ends: records written by EncodeToFile are taken
 * apart with Parse, and records put together by MakeFile are given to DecodeFromFile and
 * DecodeInto. Because MakeFile takes length, checksum and payload as they come, a test can state
 * false values or imitate another writer. Shell brings in zstd and python3 as independent
 * implementations, so an error shared by encoder and decoder still shows. The fixture gives every
 * test a temporary folder of its own. The memory test needs two steps: its parent writes the
 * hostile files, then starts this same binary again as a child that decodes them under an address
 * space limit.
 */
#include "backend/addons/squeeze/squeeze.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "backend/model/modpack.h"
#include "platform/proc/process.h"
#include "support/tempdir.h"

namespace kx::squeeze {
namespace {

namespace fs = std::filesystem;
using kx::testing::Slurp;
using kx::testing::TempDir;

// Builds the same pack for the same count, which lets a child process rebuild SamplePack(2000) and
// compare it with a record its parent wrote. The name mixes Cyrillic with <, > and &, characters a
// JSON writer may escape, so a round trip covers them too.
model::Modpack SamplePack(int files) {
  model::Modpack p;
  p.Name = "Лесная <сборка> & co";
  p.PackID = "0b6f3c5e-1d2a-4c8b-9e7f-2a1b3c4d5e6f";
  p.MinecraftVersion = "1.20.1";
  p.ManifestVersion = 1;
  p.Modloader = {"fabric", "0.15.11", {}};
  for (int i = 0; i < files; ++i) {
    model::File f;
    f.Type = "mod";
    f.Name = "mod-" + std::to_string(i);
    f.Path = "mods/mod-" + std::to_string(i) + ".jar";
    // The remainder keeps the character within a to f, so the text stays valid hex: file 7 gets 64
    // times 'b'.
    f.SHA256 = std::string(64, static_cast<char>('a' + i % 6));
    f.Size = 1000 + i;
    f.URL = "https://cdn.example/mods/" + std::to_string(i);
    f.Required = i % 2 == 0;
    p.Files.push_back(f);
  }
  return p;
}

// The container's fields in file order: 4 bytes of magic, 2 of version, 1 each for flags and
// level, 4 each for length and crc, 1 for the nonce length, then the nonce and the payload. With
// the usual 8-byte nonce the payload starts at offset 25.
struct Header {
  std::string magic;
  unsigned version, flags, level;
  std::uint32_t length, crc;
  std::string nonce, payload;
};

// Reads four bytes with the lowest first: 78 56 34 12 gives 0x12345678. The cast to unsigned char
// matters where char is signed, since a byte such as 0xEE would otherwise turn negative and set
// the higher bits. The caller must make sure that off + 4 bytes exist.
std::uint32_t U32(const std::string& b, size_t off) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= std::uint32_t{static_cast<unsigned char>(b[off + i])} << (8 * i);
  return v;
}

// Expects a record with at least its 17 fixed bytes and checks nothing itself, so it is meant for
// files the encoder has just written, not for damaged ones.
Header Parse(const std::string& file) {
  Header h;
  h.magic = file.substr(0, 4);
  h.version = static_cast<unsigned char>(file[4]) | static_cast<unsigned char>(file[5]) << 8;
  h.flags = static_cast<unsigned char>(file[6]);
  h.level = static_cast<unsigned char>(file[7]);
  h.length = U32(file, 8);
  h.crc = U32(file, 12);
  size_t n = static_cast<unsigned char>(file[16]);
  h.nonce = file.substr(17, n);
  // The payload has no length field of its own: whatever follows the nonce belongs to it.
  h.payload = file.substr(17 + n);
  return h;
}

// Writes the layout that Parse reads, without computing or checking anything: length and crc go in
// as given, even when they contradict the payload. The nonce may have at most 255 bytes, because
// its size is stored in one byte and 256 would be written as 0.
std::string MakeFile(std::uint8_t flags, std::uint8_t level, std::uint32_t length, std::uint32_t crc,
                     const std::string& nonce, const std::string& payload) {
  std::string f = "KXPK";
  f += '\x01';
  // Added as a character, since the string literal "\x00" would count as empty and append nothing,
  // moving every later field.
  f += '\x00';
  f += static_cast<char>(flags);
  f += static_cast<char>(level);
  // Length comes before crc, and both go out lowest byte first to match U32.
  for (auto v : {length, crc}) {
    for (int i = 0; i < 4; ++i) f += static_cast<char>((v >> (8 * i)) & 0xff);
  }
  f += static_cast<char>(nonce.size());
  return f + nonce + payload;
}

void WriteBytes(const std::string& path, const std::string& data) {
  // The stream is a temporary that closes at the end of this statement, so the bytes are in the
  // file before a decoder opens it.
  std::ofstream(path, std::ios::binary) << data;
}

// Runs a shell pipeline and returns its standard output.
std::string Shell(const std::string& script, const std::string& input = "") {
  proc::Command c;
  c.path = "/bin/sh";
  c.args = {"-c", script};
  // Input goes through standard input and not through the script, so binary payloads with zero
  // bytes or quotes need no escaping.
  c.stdinMode = proc::Input::Bytes;
  c.stdinData = input;
  c.stdoutMode = proc::Output::Capture;
  c.stderrMode = proc::Output::Capture;
  // In a pipeline the shell reports the status of the last command. A failure further to the left
  // shows only through the output, which is why callers compare that as well.
  auto r = proc::Run(Context::Background(), c);
  EXPECT_TRUE(r) << script << ": " << r.error().message();
  return r ? r->stdoutData : "";
}

class SqueezeTest : public ::testing::Test {
 protected:
  // Must be declared before path, whose initialiser uses it. The file named by path does not exist
  // until a test writes it.
  TempDir dir;
  std::string path = dir / "meta.vekta";
};

TEST_F(SqueezeTest, WritesTheHeaderAndReadsBack) {
  const auto pack = SamplePack(20);
  const std::string json = json::Marshal(pack);
  // Level 0 selects the default, recorded in the header as 5, and the flag is 1 for the cases with
  // a key. So {0, ""} gives 5 and 0, while {6, "k"} gives 6 and 1.
  struct Case {
    Options opts;
    unsigned level, flags;
  } cases[] = {
      {{0, ""}, 5, 0},
      {{3, ""}, 3, 0},
      {{6, "k"}, 6, 1},
      {{7, std::string(kSystemKey)}, 7, 1},
      {SystemOptions(), 5, 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.opts.Level) + "/" + c.opts.ObfusKey);
    ASSERT_TRUE(EncodeToFile(path, pack, c.opts));
    auto h = Parse(Slurp(path));
    EXPECT_EQ(h.magic, "KXPK");
    EXPECT_EQ(h.version, 1u);
    EXPECT_EQ(h.flags, c.flags);
    EXPECT_EQ(h.level, c.level);
    // The header holds the size of the JSON before compression, not the size of the payload.
    EXPECT_EQ(h.length, json.size());
    EXPECT_EQ(h.nonce.size(), 8u);
    EXPECT_LT(h.payload.size(), json.size());

    auto raw = DecodeFromFile(path, c.opts);
    ASSERT_TRUE(raw) << raw.error().message();
    EXPECT_EQ(*raw, json);
    model::Modpack back;
    ASSERT_TRUE(DecodeInto(path, back, c.opts));
    EXPECT_EQ(back, pack);
  }
  // Looks at the file left by the last case, which has replaced its predecessors at the same path.
  // The data passes through a ".tmp" neighbour, and that name must be gone once a write succeeds.
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  EXPECT_EQ(SystemOptions().Level, 5);
  EXPECT_EQ(kSystemKey.size(), 10u);
}

TEST_F(SqueezeTest, PayloadReadsWithTheZstdToolAndPythonChecksums) {
  const auto pack = SamplePack(50);
  const std::string json = json::Marshal(pack);

  ASSERT_TRUE(EncodeToFile(path, pack, Options{0, ""}));
  auto h = Parse(Slurp(path));
  EXPECT_EQ(Shell("zstd -d -q -c", h.payload), json);
  // The checksum covers the uncompressed JSON, so the tool is fed json and not the payload.
  // Python's print adds the newline expected here.
  EXPECT_EQ(Shell("python3 -c 'import sys,zlib; print(zlib.crc32(sys.stdin.buffer.read()))'", json),
            std::to_string(h.crc) + "\n");

  // The keystream as an independent implementation computes it.
  ASSERT_TRUE(EncodeToFile(path, pack, SystemOptions()));
  // Block j of the keystream is the SHA-256 of key, nonce and j as four little-endian bytes.
  // Rounding up gives enough blocks of 32 bytes: a payload of 33 bytes takes (33+31)//32 = 2, and
  // zip drops the 31 bytes left over.
  const char* unscramble =
      "python3 -c 'import sys,hashlib\n"
      "key=sys.argv[1].encode(); d=open(sys.argv[2],\"rb\").read(); n=d[16]; nonce=d[17:17+n]; p=d[17+n:]\n"
      "ks=b\"\".join(hashlib.sha256(key+nonce+j.to_bytes(4,\"little\")).digest() for j in range((len(p)+31)//32))\n"
      "sys.stdout.buffer.write(bytes(a^b for a,b in zip(p,ks)))' ";
  // Scrambling is applied after compression, so it has to come off before zstd can read the frame.
  // The single quotes keep the shell from interpreting characters in the key or the path.
  EXPECT_EQ(Shell(std::string(unscramble) + "'" + std::string(kSystemKey) + "' '" + path + "' | zstd -d -q -c"),
            json);
}

// Records of several MiB are unscrambled by a few threads and checksummed
// beside the JSON decode; the result and the order of the checks must be
// those of a small record.
TEST_F(SqueezeTest, LargeRecordsKeepTheirKeystreamAndChecks) {
  model::Modpack pack = SamplePack(0);
  // A fixed, nonzero seed makes every run produce the same pack; a state of zero would stay zero
  // for ever. The lambda holds x by reference, so successive calls continue the sequence instead
  // of repeating it.
  std::uint64_t x = 0x9e3779b97f4a7c15u;
  auto hex = [&](size_t n) {
    std::string s(n, '0');
    for (auto& c : s) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      c = "0123456789abcdef"[x & 15];
    }
    return s;
  };
  // Random hex carries 4 bits per character, so compression can hardly do better than half. Each
  // file has 12 + 64 + 40 = 116 such characters, about 58 bytes, and 30000 of them give some 1.74
  // MB, above the 1572864 bytes asserted below. Repetitive entries like those of SamplePack would
  // shrink far under that.
  for (int i = 0; i < 30000; ++i) {
    model::File f;
    f.Type = "mod";
    f.Path = "mods/" + hex(12) + ".jar";
    f.SHA256 = hex(64);
    f.URL = std::string("https://cdn.example/").append(hex(40));
    pack.Files.push_back(f);
  }
  const std::string json = json::Marshal(pack);
  ASSERT_TRUE(EncodeToFile(path, pack, SystemOptions()));
  const auto h = Parse(Slurp(path));
  ASSERT_GT(h.payload.size(), size_t{3} << 19) << "the payload must be large enough to be shared out";

  const char* unscramble =
      "python3 -c 'import sys,hashlib\n"
      "key=sys.argv[1].encode(); d=open(sys.argv[2],\"rb\").read(); n=d[16]; nonce=d[17:17+n]; p=d[17+n:]\n"
      "ks=b\"\".join(hashlib.sha256(key+nonce+j.to_bytes(4,\"little\")).digest() for j in range((len(p)+31)//32))\n"
      "sys.stdout.buffer.write(bytes(a^b for a,b in zip(p,ks)))' ";
  EXPECT_EQ(Shell(std::string(unscramble) + "'" + std::string(kSystemKey) + "' '" + path + "' | zstd -d -q -c"),
            json);
  model::Modpack back;
  ASSERT_TRUE(DecodeInto(path, back, SystemOptions()));
  EXPECT_EQ(back, pack);

  // Plain payloads from here on, so the JSON inside can be made wrong too.
  const std::string payload = Shell("zstd -q -c -3", json);
  // Swapping the last character keeps the length, so the same len fits both documents and the size
  // check cannot hide the error under test.
  const std::string broken = json.substr(0, json.size() - 1) + "x";
  const std::string brokenPayload = Shell("zstd -q -c -3", broken);
  const std::string nonce(8, 'n');
  const auto len = static_cast<std::uint32_t>(json.size());
  const std::string crcError = "crc check failed (corrupted or wrong key)";
  // Flipping one bit of the checksum makes it wrong for certain. In the second case the JSON is
  // broken as well, and the checksum error must still be the one reported, even if the parser
  // meets its own error first.
  struct Case {
    const char* name;
    std::string file;
    std::string want;
  } cases[] = {
      {"checksum changed", MakeFile(0, 5, len, h.crc ^ 1, nonce, payload), crcError},
      {"checksum changed and JSON broken", MakeFile(0, 5, len, h.crc ^ 1, nonce, brokenPayload), crcError},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(path, c.file);
    model::Modpack into;
    auto st = DecodeInto(path, into, {});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
  }
  // With a right checksum the broken JSON is what is reported.
  const auto brokenCrc = static_cast<std::uint32_t>(
      std::stoul(Shell("python3 -c 'import sys,zlib; print(zlib.crc32(sys.stdin.buffer.read()))'", broken)));
  WriteBytes(path, MakeFile(0, 5, len, brokenCrc, nonce, brokenPayload));
  model::Modpack into;
  auto st = DecodeInto(path, into, {});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message(), crcError);
  EXPECT_TRUE(st.error().message().starts_with("invalid character")) << st.error().message();
}

TEST_F(SqueezeTest, ReadsWhatOtherWritersProduce) {
  const std::string json = json::Marshal(SamplePack(5));
  const auto crc = static_cast<std::uint32_t>(
      std::stoul(Shell("python3 -c 'import sys,zlib; print(zlib.crc32(sys.stdin.buffer.read()))'", json)));
  // From a pipe the tool writes no content size; two frames back to back
  // are one document too.
  const std::string streamed = Shell("zstd -19 -q -c", json);
  // The cut falls at a byte count, wherever that lands in the JSON, so neither frame holds a valid
  // document alone; only their joined output does.
  const std::string half1 = Shell("zstd -3 -q -c", json.substr(0, json.size() / 2));
  const std::string half2 = Shell("zstd -3 -q -c", json.substr(json.size() / 2));
  // The level byte is not held to the writer's range when reading: 0xEE decodes although
  // EncodeToFile would refuse it. The nonces cover both ends of the length byte, 0 and 255.
  struct Case {
    const char* name;
    std::string nonce, payload;
    std::uint8_t level;
  } cases[] = {
      {"no nonce", "", streamed, 0xEE},
      {"255-byte nonce", std::string(255, 'n'), streamed, 1},
      {"two frames", "12345678", half1 + half2, 5},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(path, MakeFile(0, c.level, static_cast<std::uint32_t>(json.size()), crc, c.nonce, c.payload));
    auto got = DecodeFromFile(path, SystemOptions());  // an unscrambled file ignores the key
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, json);
  }
  // An empty document needs no frame at all.
  WriteBytes(path, MakeFile(0, 5, 0, 0, "", ""));
  auto empty = DecodeFromFile(path, {});
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(*empty, "");
}

TEST_F(SqueezeTest, RefusesLevelsOutsideTheRangeAndWritesNothing) {
  // Values on both sides of 3..7. Zero is left out because it is accepted as the default.
  for (int level : {-1, 1, 2, 8, 22}) {
    SCOPED_TRACE(level);
    auto st = EncodeToFile(path, SamplePack(1), Options{level, ""});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "zstd level must be 3..7");
    // An empty folder shows that the level is refused before even the temporary file is left
    // behind.
    EXPECT_TRUE(fs::is_empty(dir.path()));
  }
}

TEST_F(SqueezeTest, EveryWriteTakesAFreshNonce) {
  const auto pack = SamplePack(3);
  // The first record has to be parsed before the second write, which replaces it at the same path.
  auto twice = [&](const Options& o) {
    EXPECT_TRUE(EncodeToFile(path, pack, o));
    auto a = Parse(Slurp(path));
    EXPECT_TRUE(EncodeToFile(path, pack, o));
    return std::pair(a, Parse(Slurp(path)));
  };
  // Without a key the nonce is stored but does not affect the payload, so equal input compresses
  // to equal bytes.
  auto [a, b] = twice({});
  EXPECT_NE(a.nonce, b.nonce);
  EXPECT_EQ(a.payload, b.payload);
  // With a key the nonce enters every keystream block, so the same pack under the same key must
  // give different bytes. A repeated nonce would repeat the keystream.
  auto [c, d] = twice(SystemOptions());
  EXPECT_NE(c.nonce, d.nonce);
  EXPECT_NE(c.payload, d.payload);
}

TEST_F(SqueezeTest, ScrambledFilesNeedTheirKey) {
  const auto pack = SamplePack(30);
  ASSERT_TRUE(EncodeToFile(path, pack, SystemOptions()));

  auto noKey = DecodeFromFile(path, {});
  ASSERT_FALSE(noKey);
  EXPECT_EQ(noKey.error().message(), "file is obfuscated but ObfusKey is empty");

  // A wrong key shows at decompression or at the checksum.
  for (std::string key : {"Kv7!pack#R", "other-key!", "x"}) {
    SCOPED_TRACE(key);
    auto wrong = DecodeFromFile(path, Options{5, key});
    ASSERT_FALSE(wrong);
    const std::string& msg = wrong.error().message();
    // Either message is accepted because the nonce changes with every write, and with it the
    // garbage a wrong key yields. Mostly it lacks the zstd magic; should it pass as a frame, the
    // checksum has to catch it.
    EXPECT_TRUE(msg == "crc check failed (corrupted or wrong key)" || msg == "Unknown frame descriptor") << msg;
  }
  // The level plays no part in reading: 0 opens a record written at level 5, as long as the key is
  // right.
  auto right = DecodeFromFile(path, Options{0, std::string(kSystemKey)});
  ASSERT_TRUE(right);
  EXPECT_EQ(*right, json::Marshal(pack));
}

TEST_F(SqueezeTest, DamagedFilesAreRefused) {
  const auto pack = SamplePack(10);
  const std::string json = json::Marshal(pack);
  ASSERT_TRUE(EncodeToFile(path, pack, Options{5, ""}));
  const std::string good = Slurp(path);
  const auto h = Parse(good);
  const std::string payload = h.payload;

  auto with = [&](size_t off, char c) {
    std::string f = good;
    f[off] = c;
    return f;
  };
  // Changes nothing but the declared length, leaving payload and checksum correct for the real
  // document.
  auto withLength = [&](std::uint32_t len) { return MakeFile(0, 5, len, h.crc, h.nonce, payload); };

  // A cut exactly where a field begins gives "EOF", a cut inside one gives "unexpected EOF". Eight
  // bytes end just before the length, ten leave two of its four bytes, and 21 leave four of the
  // nonce's eight. For the last three cases the message depends on where decoding stumbles, so any
  // error will do. XOR with 0x55 guarantees that the byte really changes.
  struct Case {
    const char* name;
    std::string file;
    std::string want;  // empty: any error
  } cases[] = {
      {"empty file", "", "EOF"},
      {"half a magic", good.substr(0, 2), "unexpected EOF"},
      {"no version", good.substr(0, 4), "EOF"},
      {"half a version", good.substr(0, 5), "unexpected EOF"},
      {"no flags", good.substr(0, 6), "EOF"},
      {"no level", good.substr(0, 7), "EOF"},
      {"no length", good.substr(0, 8), "EOF"},
      {"half a length", good.substr(0, 10), "unexpected EOF"},
      {"no checksum", good.substr(0, 12), "EOF"},
      {"no nonce length", good.substr(0, 16), "EOF"},
      {"no nonce", good.substr(0, 17), "EOF"},
      {"half a nonce", good.substr(0, 21), "unexpected EOF"},
      {"bad magic", with(0, 'X'), "bad magic"},
      {"version 2", with(4, '\x02'), "unsupported version"},
      {"length one short", withLength(static_cast<std::uint32_t>(json.size() - 1)), "size check failed"},
      {"length one long", withLength(static_cast<std::uint32_t>(json.size() + 1)), "size check failed"},
      {"checksum changed", MakeFile(0, 5, static_cast<std::uint32_t>(json.size()), h.crc ^ 1, h.nonce, payload),
       "crc check failed (corrupted or wrong key)"},
      {"payload cut short", good.substr(0, good.size() - 10), ""},
      {"payload byte changed", with(good.size() / 2 + 12, static_cast<char>(good[good.size() / 2 + 12] ^ 0x55)), ""},
      {"trailing garbage", good + "garbage", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(path, c.file);
    auto got = DecodeFromFile(path, {});
    ASSERT_FALSE(got);
    if (!c.want.empty()) {
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
  auto missing = DecodeFromFile(dir / "none", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + (dir / "none") + ": no such file or directory");
}

TEST_F(SqueezeTest, FailedWritesKeepThePreviousFile) {
  const auto pack = SamplePack(200);

  // The rename fails: a folder stands at the target.
  const std::string target = dir / "taken";
  // A file cannot be renamed over a folder, so this lets the temporary file be written completely
  // and fails the very last step.
  dir.Write("taken/inside.txt", "keep me");
  auto st = EncodeToFile(target, pack, SystemOptions());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("rename " + target + ".tmp " + target), std::string::npos)
      << st.error().message();
  EXPECT_EQ(Slurp(target + "/inside.txt"), "keep me");
  EXPECT_FALSE(fs::exists(target + ".tmp"));

  // A write fails part way: the file size limit cuts it off.
  ASSERT_TRUE(EncodeToFile(path, SamplePack(1), SystemOptions()));
  const std::string before = Slurp(path);
  struct rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default SIGXFSZ ends the process. Ignored, it lets the write return an error the encoder
  // can report.
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Room for the small record and 100 bytes more, which the pack of 200 files exceeds, so writing
  // starts and then breaks off. Only the soft limit is lowered, because that one can be raised
  // again.
  small.rlim_cur = before.size() + 100;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  st = EncodeToFile(path, pack, SystemOptions());
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);
  // Checked only after limit and handler are back: a failing ASSERT leaves the function at once
  // and would pass the tiny limit on to later tests.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "write " + path + ".tmp: file too large");
  // The failed write touched only the temporary file, so the earlier record stays byte for byte.
  EXPECT_EQ(Slurp(path), before);
  EXPECT_FALSE(fs::exists(path + ".tmp"));

  // Too big a document is refused before anything is written.
  const std::string huge(size_t{kMaxDocumentSize} + 1, 'a');
  st = detail::WriteContainer(dir / "huge", huge, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "manifest too large");
  EXPECT_FALSE(fs::exists(dir / "huge"));
  EXPECT_FALSE(fs::exists(dir / "huge.tmp"));
}

// ---------------------------------------------------------------- bounded output

constexpr char kBoundEnv[] = "KX_SQUEEZE_BOUND_DIR";

// Runs in a child whose address space leaves no room for a document of
// the size these headers claim or these frames would yield; started by
// HostileSizesAreRefusedWithoutLargeAllocations.
TEST(SqueezeBound, DISABLED_UnderAddressLimit) {
  const char* d = std::getenv(kBoundEnv);
  ASSERT_NE(d, nullptr);
  std::string dirPath = d;
  long pages = 0;
  // The first number in statm is the size of the address space in pages. The limit is set relative
  // to it, since the binary and its libraries already take an amount that differs between builds;
  // 160 MiB are added for the decoder to work in.
  std::ifstream("/proc/self/statm") >> pages;
  ASSERT_GT(pages, 0);
  struct rlimit lim{};
  lim.rlim_cur = lim.rlim_max = static_cast<rlim_t>(pages) * ::sysconf(_SC_PAGESIZE) + (rlim_t{160} << 20);
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &lim), 0);

  // The first file is refused for its header length alone. The next three declare 1000 bytes and
  // hold far more, whether or not the frame states its size. In "claims-fit" header and frame
  // agree on the full limit, so nothing but the missing data gives it away, and the claimed size
  // must not be allocated up front.
  struct Case {
    const char* file;
    const char* want;
  } cases[] = {
      {"claims-4g", "manifest too large"},
      {"claims-limit", "size check failed"},
      {"bomb", "size check failed"},
      {"bomb-scrambled", "size check failed"},
      {"claims-fit", "unexpected EOF"},
      {"wide-window", "Frame requires too much memory for decoding"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto got = DecodeFromFile(dirPath + "/" + c.file, SystemOptions());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
  }
  // A real record still decodes within the same limit.
  model::Modpack pack;
  ASSERT_TRUE(DecodeInto(dirPath + "/real", pack, SystemOptions()));
  EXPECT_EQ(pack, SamplePack(2000));
}

// Zstandard frames written by hand: the two claims a hostile record can
// make before giving any data.
std::string LE32(std::uint32_t v) {
  // The reverse of U32: 0x12345678 becomes 78 56 34 12.
  std::string b;
  for (int i = 0; i < 4; ++i) b += static_cast<char>((v >> (8 * i)) & 0xff);
  return b;
}
const std::string kZstdMagic = LE32(0xFD2FB528);

// Declares a content of the whole allowed size (a 1 MiB window, not single
// segment), then yields one 128 KiB run and stops: 17 bytes.
std::string ClaimsFitFrame() {
  std::string f = kZstdMagic;
  f += '\x80';  // 4-byte content size, window descriptor present
  f += '\x50';  // window 2^(10+10)
  f += LE32(kMaxDocumentSize);
  // The three bytes form the little-endian number 0x100002. Bit 0 is clear, so more blocks follow;
  // the next two bits hold 1, a run; the rest is 0x20000 = 131072. The explicit length 3 is needed
  // because the literal contains a zero byte, where it would otherwise end.
  f += std::string("\x02\x00\x10", 3) + '{';  // RLE block of 131072 '{', not the last
  f += std::string("\x00\x00\x00", 3);        // empty raw block, not the last
  return f;
}

// Asks for a 64 MiB window and gives one byte.
std::string WideWindowFrame() {
  std::string f = kZstdMagic;
  f += '\x00';  // no content size, window descriptor present
  f += '\x80';  // window 2^(10+16)
  // 0x0b is binary 1011: last block, type 1 for a run, size 1.
  f += std::string("\x0b\x00\x00", 3) + '{';  // last RLE block of one byte
  return f;
}

TEST_F(SqueezeTest, HostileSizesAreRefusedWithoutLargeAllocations) {
  // 1 GiB of zeros from a pipe: a frame of a few kilobytes that does not
  // say how much it yields.
  const std::string bomb = Shell("head -c 1073741824 /dev/zero | zstd -1 -q -c");
  ASSERT_GT(bomb.size(), 0u);
  ASSERT_LT(bomb.size(), 1u << 20);
  // A frame that says it yields exactly the limit.
  const std::string atLimit = Shell("head -c " + std::to_string(kMaxDocumentSize) + " /dev/zero | zstd -1 -q -c --stream-size=" + std::to_string(kMaxDocumentSize));
  ASSERT_GT(atLimit.size(), 0u);

  // The checksums of these files are left at 0, since each must be refused before a checksum could
  // matter.
  WriteBytes(dir / "claims-4g", MakeFile(0, 5, 0xFFFFFFFFu, 0, "12345678", bomb));
  WriteBytes(dir / "claims-limit", MakeFile(0, 5, 1000, 0, "12345678", atLimit));
  WriteBytes(dir / "bomb", MakeFile(0, 5, 1000, 0, "12345678", bomb));
  // The same bomb scrambled with the system key, as another user's file
  // would come.
  const std::string scrambled = Shell(
      "python3 -c 'import sys,hashlib\n"
      "key=sys.argv[1].encode(); nonce=b\"12345678\"; p=sys.stdin.buffer.read()\n"
      "ks=b\"\".join(hashlib.sha256(key+nonce+j.to_bytes(4,\"little\")).digest() for j in range((len(p)+31)//32))\n"
      "sys.stdout.buffer.write(bytes(a^b for a,b in zip(p,ks)))' '" +
          std::string(kSystemKey) + "'",
      bomb);
  WriteBytes(dir / "bomb-scrambled", MakeFile(1, 5, 1000, 0, "12345678", scrambled));
  const std::string claimsFit = MakeFile(0, 5, kMaxDocumentSize, 0, "12345678", ClaimsFitFrame());
  // 17 fixed bytes, 8 of nonce and 17 of frame.
  ASSERT_EQ(claimsFit.size(), 42u);
  WriteBytes(dir / "claims-fit", claimsFit);
  WriteBytes(dir / "wide-window", MakeFile(0, 5, 1000, 0, "12345678", WideWindowFrame()));
  ASSERT_TRUE(EncodeToFile(dir / "real", SamplePack(2000), SystemOptions()));

  // A separate process is needed because the child lowers its hard limit too, which an ordinary
  // process cannot raise again.
  proc::Command cmd;
  cmd.path = fs::read_symlink("/proc/self/exe");
  // Both flags are required: the filter picks the one test, and a DISABLED_ test is skipped even
  // when picked unless the second flag is given.
  cmd.args = {"--gtest_filter=SqueezeBound.DISABLED_UnderAddressLimit", "--gtest_also_run_disabled_tests"};
  cmd.env = {std::string(kBoundEnv) + "=" + dir.path()};
  cmd.stdoutMode = proc::Output::Capture;
  cmd.stderrMode = proc::Output::Capture;
  auto child = proc::Start(cmd);
  ASSERT_TRUE(child) << child.error().message();
  auto status = (*child)->Wait();
  EXPECT_TRUE(status.Success()) << status.String();
  // Exit status 0 is not enough, because a filter that matches nothing also succeeds. The summary
  // line proves that one test really ran.
  EXPECT_NE((*child)->CapturedStdout().find("[  PASSED  ] 1 test"), std::string::npos)
      << (*child)->CapturedStdout() << (*child)->CapturedStderr();
}

}  // namespace
}  // namespace kx::squeeze
