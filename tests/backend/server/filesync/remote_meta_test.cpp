// The record a host sends, as python's gzip and base64 encode it: the
// container and plain JSON decode alike, and nothing inflates past the cap.
#include <gtest/gtest.h>

#include <filesystem>

#include "backend/mine/modload/meta.h"
#include "backend/server/filesync/transfer.h"
#include "core/base64.h"
#include "support/env.h"
#include "sync_fixture.h"

namespace kx::server::filesync {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// python3's gzip (members: the input split at the given offsets) and
// base64 of the bytes at path.
std::string PyGzipB64(const std::string& path, std::vector<size_t> cuts = {}) {
  std::string args = "[";
  for (size_t c : cuts) args += std::to_string(c) + ",";
  args += "]";
  return RunTool("python3",
                 {"-c",
                  "import base64,gzip,sys\n"
                  "d=open(sys.argv[1],'rb').read()\n"
                  "cuts=" + args + "+[len(d)]\n"
                  "out=b'';p=0\n"
                  "for c in cuts: out+=gzip.compress(d[p:c]);p=c\n"
                  "sys.stdout.write(base64.b64encode(out).decode())\n",
                  path});
}

// Counts the records decoded through a temporary file that are still in
// the temporary folder; the test gives its process a folder of its own, as
// tests running beside it decode records too.
int RemoteMetaTempFiles() {
  int n = 0;
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
    n += e.path().filename().string().starts_with("remote-meta-");
  return n;
}

class RemoteMeta : public SyncFixture {};

TEST_F(RemoteMeta, ContainerAndPlainJSONDecode) {
  model::Modpack rec = Record("Shared", "pack-1");
  rec.Author = "200";
  rec.Files = {{.Type = "mod", .Path = "mods/a.jar", .SHA256 = "ab", .Size = 3}};
  const std::string dir = tmp / "host";
  ASSERT_TRUE(mine::modload::PersistMetaModel(dir, "test", rec));
  WriteText(tmp / "plain.json", kx::json::Marshal(rec));
  const std::string privateTmp = tmp / "tmpdir";
  fs::create_directories(privateTmp);
  kx::testing::EnvGuard env;
  env.Set("TMPDIR", privateTmp);
  ASSERT_EQ(fs::temp_directory_path(), privateTmp);
  const int before = RemoteMetaTempFiles();
  for (const std::string& path : {dir + "/meta.vekta", std::string(tmp / "plain.json")}) {
    SCOPED_TRACE(path);
    for (std::vector<size_t> cuts : {std::vector<size_t>{}, std::vector<size_t>{5}}) {
      auto got = decodeRemoteMeta(true, " GZip ", PyGzipB64(path, cuts) + "\n");
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->Bytes, Slurp(path));
      EXPECT_EQ(got->Record.PackID, "pack-1");
      EXPECT_EQ(got->Record.Author, "200");
      ASSERT_EQ(got->Record.Files.size(), 1u);
      EXPECT_EQ(got->Record.Files[0].Path, "mods/a.jar");
    }
  }
  EXPECT_EQ(RemoteMetaTempFiles(), before) << "the temporary record file is removed";
}

TEST_F(RemoteMeta, Refusals) {
  WriteText(tmp / "plain.json", "{}");
  const std::string good = PyGzipB64(tmp / "plain.json");
  WriteText(tmp / "junk", "not a record");
  struct Case {
    bool allow;
    std::string compression, payload, err;
  } cases[] = {
      {false, "gzip", good, "meta denied"},
      {true, "deflate", good, "unsupported compression: deflate"},
      {true, "", good, "unsupported compression: "},
      {true, "gzip", "@@@", "illegal base64 data in remote meta payload"},
      {true, "gzip", "aGVsbG8=", "gzip: invalid header"},
      {true, "gzip", good.substr(0, good.size() - 8), "unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto got = decodeRemoteMeta(c.allow, c.compression, c.payload);
    ASSERT_FALSE(got) << c.compression << " " << c.payload;
    EXPECT_EQ(got.error().message(), c.err);
  }
  EXPECT_FALSE(decodeRemoteMeta(true, "gzip", PyGzipB64(tmp / "junk")));
}

TEST_F(RemoteMeta, InflationIsCapped) {
  // 64 MiB and one byte of blanks: a few kilobytes on the wire.
  const std::string big = tmp / "big";
  RunTool("python3", {"-c", "import sys;open(sys.argv[1],'wb').write(b' '*(64*1024*1024+1))", big});
  auto got = decodeRemoteMeta(true, "gzip", PyGzipB64(big));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "remote meta too large");

  // The cap itself still inflates: only what passes it is refused.
  auto gz = gunzipLimited(*base64::Decode(PyGzipB64(big, {kMaxRemoteMeta}), base64::Encoding::Std), kMaxRemoteMeta + 1);
  ASSERT_TRUE(gz) << gz.error().message();
  EXPECT_EQ(gz->size(), kMaxRemoteMeta + 1);
  fs::remove(big);
}

}  // namespace
}  // namespace kx::server::filesync
