/*
 * Builds a real archive for each test and reads it back through ZipReader. The fixture writes the
 * Python script to a temporary folder and runs it before the test body, so the tests share no
 * archive. Entries are then addressed by index in the order the script added them: 0 a.txt, 1
 * dir/, 2 dir/big.bin, 3 link, 4 bad. Reordering the script therefore breaks the expectations
 * below.
 */
#include "platform/archive/zip.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "support/tempdir.h"

namespace kx::archive {
namespace {

using kx::testing::TempDir;

// The archive is written by Python's zipfile, a writer we did not make.
// "dir/" and a link stand beside files stored and deflated; "bad" is
// stored, then one of its bytes is changed so only its checksum can tell.
constexpr const char* kMaker = R"PY(
import sys, stat, zipfile
out = sys.argv[1]
with zipfile.ZipFile(out, "w") as z:
    def add(name, data, mode, kind=zipfile.ZIP_DEFLATED):
        zi = zipfile.ZipInfo(name)
        zi.create_system = 3
        zi.external_attr = mode << 16
        zi.compress_type = kind
        z.writestr(zi, data)
    add("a.txt", b"hello world", stat.S_IFREG | 0o644, zipfile.ZIP_STORED)
    add("dir/", b"", stat.S_IFDIR | 0o755)
    add("dir/big.bin", bytes(range(256)) * 1024, stat.S_IFREG | 0o600)
    add("link", b"a.txt", stat.S_IFLNK | 0o777)
    add("bad", b"BADBADBAD-payload", stat.S_IFREG | 0o644, zipfile.ZIP_STORED)
data = open(out, "rb").read().replace(b"BADBADBAD-payload", b"BADBADBAD-paYload")
open(out, "wb").write(data)
)PY";

// Rebuilds the content of dir/big.bin: the bytes 0 to 255 in order, 1024 times over, 262144 bytes
// in all. It must stay equal to the expression in the script.
std::string bigEntry() {
  std::string s;
  for (int k = 0; k < 1024; ++k)
    for (int b = 0; b < 256; ++b) s += static_cast<char>(b);
  return s;
}

class ZipReaderTest : public ::testing::Test {
 protected:
  TempDir tmp;
  // Initialised from tmp, so it has to be declared after it.
  std::string path = tmp / "a.zip";
  void SetUp() override {
    std::string script = tmp.Write("make.py", kMaker);
    // A missing python3 or a failing script gives a non-zero status, and the fatal assertion in
    // SetUp keeps the test body from running.
    ASSERT_EQ(std::system(("python3 '" + script + "' '" + path + "'").c_str()), 0);
  }
};

TEST_F(ZipReaderTest, ListsAndStatsEntriesInArchiveOrder) {
  auto zip = ZipReader::Open(path);
  ASSERT_TRUE(zip) << zip.error().message();
  ASSERT_EQ(zip->Count(), 5);
  struct Want {
    const char* name;
    std::uint64_t size;
    unsigned type;
    unsigned perm;
  };
  const Want want[] = {
      {"a.txt", 11, S_IFREG, 0644}, {"dir/", 0, S_IFDIR, 0755}, {"dir/big.bin", 256 * 1024, S_IFREG, 0600},
      {"link", 5, S_IFLNK, 0777},   {"bad", 17, S_IFREG, 0644},
  };
  for (std::int64_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(zip->Name(i), want[i].name);
    auto st = zip->Stat(i);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(st->name, want[i].name);
    EXPECT_EQ(st->size, want[i].size);
    EXPECT_EQ(st->opsys, 3);  // Unix
    // The upper 16 bits hold the Unix mode that the script shifted in, file type and permissions
    // together.
    EXPECT_EQ((st->externalAttributes >> 16) & S_IFMT, want[i].type);
    EXPECT_EQ((st->externalAttributes >> 16) & 0777, want[i].perm);
  }
  // Index 5 is one past the last entry: the name is empty and Stat fails.
  EXPECT_EQ(zip->Name(5), "");
  EXPECT_FALSE(zip->Stat(5));
}

TEST_F(ZipReaderTest, ReadsWholeCappedAndStreamedEntries) {
  auto zip = ZipReader::Open(path);
  ASSERT_TRUE(zip) << zip.error().message();
  const std::string big = bigEntry();
  struct Case {
    std::int64_t index, limit;
    std::string want;
  };
  // A limit of -1 reads the whole entry, 0 reads nothing, and 12 on the 11-byte a.txt is no error.
  // The 70000 case cuts a deflated entry partway.
  const Case cases[] = {
      {0, -1, "hello world"}, {0, 0, ""},   {0, 5, "hello"}, {0, 11, "hello world"}, {0, 12, "hello world"},
      {2, -1, big},           {2, 70000, big.substr(0, 70000)}, {3, -1, "a.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.index << " limit " << c.limit);
    auto got = zip->Read(c.index, c.limit);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }

  std::string streamed;
  int chunks = 0;
  ASSERT_TRUE(zip->ReadTo(2, [&](std::string_view chunk) -> Status {
    streamed += chunk;
    ++chunks;
    return Ok();
  }));
  EXPECT_EQ(streamed, big);
  // More than one chunk shows that the entry was not handed over as a single buffer.
  EXPECT_GT(chunks, 1);
  // The sink's error ends the read and comes back as it was.
  auto stopped = zip->ReadTo(2, [](std::string_view) -> Status { return Fail("enough"); });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "enough");
}

TEST_F(ZipReaderTest, DamageAndNonZipsFailWithGoTexts) {
  auto zip = ZipReader::Open(path);
  ASSERT_TRUE(zip) << zip.error().message();
  auto bad = zip->Read(4);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "zip: checksum error");
  // A capped read that stops before the end never reaches the checksum.
  EXPECT_EQ(zip->Read(4, 3).value(), "BAD");

  // A hundred bytes is more than the 22-byte end record needs, so the refusal is not merely about
  // length.
  auto notZip = ZipReader::Open(tmp.Write("plain.txt", std::string(100, 'x')));
  ASSERT_FALSE(notZip);
  EXPECT_EQ(notZip.error().message(), "zip: not a valid zip file");
}

}  // namespace
}  // namespace kx::archive
