/*
 * Runs ExtractArchive on zip and tar.gz files made on the spot, then checks its status, its error
 * text and what lies on disk. A case is a few lines of Python: build() sets them behind the shared
 * helpers and runs them to make the archive, which the test extracts into dest. Tests that expect
 * nothing to change elsewhere compare outsideView() from before and after extraction. That first
 * view has to be taken after build(), which itself writes the script and the archive beside dest.
 */
#include "platform/archive/archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "support/tempdir.h"

namespace kx::archive {
namespace {

namespace fs = std::filesystem;
using kx::testing::Slurp;
using kx::testing::TempDir;

// Archives are built by Python's zipfile and tarfile, code we did not
// write, so the reader is checked against what real tools produce. The
// script body gets `out` (the archive path) and these helpers.
constexpr const char* kPrelude = R"PY(
import sys, io, os, stat, zipfile, tarfile, gzip, warnings
warnings.simplefilter("ignore")  # duplicate names are deliberate
out = sys.argv[1]

def zipf():
    return zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED)

def zfile(z, name, data=b"", mode=0o644):
    zi = zipfile.ZipInfo(name)
    zi.create_system = 3
    zi.external_attr = (stat.S_IFREG | mode) << 16
    zi.compress_type = zipfile.ZIP_DEFLATED
    z.writestr(zi, data)

def zlink(z, name, target):
    zi = zipfile.ZipInfo(name)
    zi.create_system = 3
    zi.external_attr = (stat.S_IFLNK | 0o777) << 16
    z.writestr(zi, target)

def zdir(z, name, mode=0o755):
    zi = zipfile.ZipInfo(name if name.endswith("/") else name + "/")
    zi.create_system = 3
    zi.external_attr = ((stat.S_IFDIR | mode) << 16) | 0x10
    z.writestr(zi, b"")

def targz():
    return tarfile.open(out, "w:gz")

def tfile(t, name, data=b"", mode=0o644):
    ti = tarfile.TarInfo(name)
    ti.size = len(data)
    ti.mode = mode
    t.addfile(ti, io.BytesIO(data))

def tlink(t, name, target):
    ti = tarfile.TarInfo(name)
    ti.type = tarfile.SYMTYPE
    ti.linkname = target
    t.addfile(ti)

def thard(t, name, target):
    ti = tarfile.TarInfo(name)
    ti.type = tarfile.LNKTYPE
    ti.linkname = target
    t.addfile(ti)

def tdir(t, name, mode=0o755):
    ti = tarfile.TarInfo(name)
    ti.type = tarfile.DIRTYPE
    ti.mode = mode
    t.addfile(ti)
)PY";

// A work area: the archive and an "outside" folder beside the
// destination, so escapes have somewhere to land and can be seen.
class ArchiveTest : public ::testing::Test {
 protected:
  // Stays first among the members: they are initialised in order of declaration, and the paths
  // below are made from it.
  TempDir tmp;
  std::string archive = tmp / "archive.bin";
  // Two levels below tmp, which the scripts count on: from here '../../outside' is exactly the
  // outside folder, and '../x' lands in work, where outsideView() still sees it.
  std::string dest = tmp / "work/dest";
  std::string outside = tmp / "outside";

  void SetUp() override {
    fs::create_directories(dest);
    fs::create_directories(outside);
    // A file with known contents, so that overwriting it shows in the view just as a new name
    // would.
    tmp.Write("outside/secret.txt", "secret");
  }

  // An empty path means the archive member. The assertion inside ends just this function, not the
  // test that called it.
  void build(const std::string& body, const std::string& path = "") {
    // The prelude ends with a newline, so body starts at column 0 as Python needs; its nested
    // lines carry one space of indent.
    std::string script = tmp.Write("make.py", std::string(kPrelude) + body + "\n");
    // Quoted for the shell, so that each path arrives as one argument; the second is what the
    // prelude reads as out.
    std::string cmd = "python3 '" + script + "' '" + (path.empty() ? archive : path) + "'";
    // An uncaught Python exception gives a non-zero exit status, so a mistake in a script shows up
    // here, with its text, and not as a puzzling extraction result.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << body;
  }

  // Every path under the test folder except the destination, with the
  // contents of its files: nothing of this may change.
  std::map<std::string, std::string> outsideView() const {
    std::map<std::string, std::string> view;
    // Written with an explicit iterator because skipping a folder is a call on the iterator. It
    // does not descend into linked folders by default.
    for (auto it = fs::recursive_directory_iterator(tmp.path()); it != fs::recursive_directory_iterator(); ++it) {
      std::string p = it->path().string();
      if (p == dest) {
        // Without this the walk would go on into dest, and every extracted file would count as a
        // change outside.
        it.disable_recursion_pending();
        continue;
      }
      // is_regular_file() follows links, hence the second test: a link is recorded by name, not by
      // what it points to. Folders and links get an empty string. Permissions are not part of the
      // view; a test that cares about them asks modeOf().
      view[p] = it->is_regular_file() && !it->is_symlink() ? Slurp(p) : "";
    }
    return view;
  }

  // Extracts the script's archive into an emptied destination; before is
  // what lay outside it just before.
  Status ExtractFresh(const std::string& script, std::map<std::string, std::string>& before) {
    // Emptied so that a file left by the previous case cannot satisfy the checks of this one.
    fs::remove_all(dest);
    fs::create_directories(dest);
    build(script);
    before = outsideView();
    return ExtractArchive(archive, dest);
  }
  // Permission bits of the entry itself: lstat does not follow a link, and the mask drops the file
  // type, so 0100755 becomes 0755. If lstat fails, the test is marked failed and 0 comes back from
  // the zeroed struct.
  static unsigned modeOf(const std::string& p) {
    struct stat st{};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
};

TEST_F(ArchiveTest, HostileArchivesAreRefusedWithNothingWrittenOutside) {
  // The script is a std::string because some cases paste in absolute paths known only at run time.
  struct Case {
    const char* what;
    std::string script;
    std::string err;
  };
  // Each script first writes ok.txt, which shows that extraction was under way when the refusal
  // came. Paths count from dest, that is tmp/work/dest: 'a/../../../outside/secret.txt' goes into
  // a, back to dest, up to work, up to tmp, and down to the secret. In the chain cases the text
  // alone misleads: 'd/l/..' reads as d, but d/l points to dest, so following it ends one level
  // above dest. '..x' would stay inside and is refused all the same.
  const Case cases[] = {
      {"zip climbing name", "with zipf() as z:\n zfile(z, 'ok.txt', b'ok')\n zfile(z, '../x', b'x')\n zfile(z, 'after.txt')",
       "zip: invalid path"},
      {"zip climbing deep name", "with zipf() as z:\n zfile(z, 'ok.txt', b'ok')\n zfile(z, 'a/../../../outside/secret.txt', b'pwn')",
       "zip: invalid path"},
      {"zip absolute name", "with zipf() as z:\n zfile(z, 'ok.txt', b'ok')\n zfile(z, '" + tmp / "outside/abs" + "', b'x')",
       "zip: invalid path"},
      {"zip name starting with dots", "with zipf() as z:\n zfile(z, 'ok.txt', b'ok')\n zfile(z, '..x', b'x')",
       "zip: invalid path"},
      {"zip link pointing up", "with zipf() as z:\n zfile(z, 'ok.txt', b'ok')\n zlink(z, 'up', '../../outside')",
       "zip: invalid symlink target"},
      {"zip link one level up", "with zipf() as z:\n zfile(z, 'ok.txt', b'ok')\n zlink(z, 'up', '..')",
       "zip: invalid symlink target"},
      {"zip absolute link", "with zipf() as z:\n zfile(z, 'ok.txt', b'ok')\n zlink(z, 'abs', '" + outside + "')",
       "zip: invalid symlink target"},
      // The check would see all of it, symlink(2) only "..".
      {"zip link target with a NUL", "with zipf() as z:\n zfile(z, 'ok.txt', b'ok')\n zlink(z, 'esc', b'..\\x00/x')",
       "zip: invalid symlink target"},
      // The first link is passed over; the second climbs out of the folder
      // it names.
      {"zip link chain", "with zipf() as z:\n zfile(z, 'ok.txt', b'ok')\n zlink(z, 'a', '.')\n zlink(z, 'a/b', '..')\n zfile(z, 'a/b/x', b'pwn')",
       "zip: invalid symlink target"},
      {"zip file as the destination itself", "with zipf() as z:\n zfile(z, 'ok.txt', b'ok')\n zfile(z, 'a/..', b'pwn')",
       "zip: invalid path"},
      {"tar climbing name", "with targz() as t:\n tfile(t, 'ok.txt', b'ok')\n tfile(t, '../x', b'x')\n tfile(t, 'after.txt')",
       "tar: invalid path"},
      {"tar absolute name", "with targz() as t:\n tfile(t, 'ok.txt', b'ok')\n tfile(t, '" + tmp / "outside/abs" + "', b'x')",
       "tar: invalid path"},
      {"tar absolute hard link", "with targz() as t:\n tfile(t, 'ok.txt', b'ok')\n thard(t, 'h', '" + tmp / "outside/secret.txt" + "')",
       "tar: invalid hardlink target"},
      {"tar climbing hard link", "with targz() as t:\n tfile(t, 'ok.txt', b'ok')\n thard(t, 'h', '../../outside/secret.txt')",
       "tar: invalid hardlink target"},
      {"tar link pointing up", "with targz() as t:\n tfile(t, 'ok.txt', b'ok')\n tlink(t, 'up', '../../outside')",
       "tar: invalid symlink target"},
      {"tar absolute link", "with targz() as t:\n tfile(t, 'ok.txt', b'ok')\n tlink(t, 'abs', '/etc')",
       "tar: invalid symlink target"},
      {"tar link chain", "with targz() as t:\n tfile(t, 'ok.txt', b'ok')\n tlink(t, 'a', '.')\n tlink(t, 'a/b', '..')\n tfile(t, 'a/b/x', b'pwn')",
       "tar: invalid symlink target"},
      {"tar chain through an inside link", "with targz() as t:\n tfile(t, 'ok.txt', b'ok')\n tdir(t, 'd')\n tlink(t, 'd/l', '..')\n tlink(t, 'e', 'd/l/..')",
       "tar: invalid symlink target"},
      {"tar link climbing past a real folder", "with targz() as t:\n tfile(t, 'ok.txt', b'ok')\n tdir(t, 'd')\n tlink(t, 'd/l', '../..')",
       "tar: invalid symlink target"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::map<std::string, std::string> before;
    auto st = ExtractFresh(c.script, before);
    // A fatal check, since the next line reads the error, which only a failed status has.
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.err);
    EXPECT_EQ(outsideView(), before);
    // Extraction stops at the refused entry; what came before stays.
    EXPECT_EQ(Slurp(dest + "/ok.txt"), "ok");
    // Only the two climbing-name cases have this entry behind the refused one; there it shows that
    // nothing later was unpacked.
    EXPECT_FALSE(fs::exists(dest + "/after.txt"));
  }
}

TEST_F(ArchiveTest, ExistingLinksInTheDestinationAreNotAWayOut) {
  // Here the links are in dest before extraction, put there by the test and not by an archive: ext
  // leads outside, while in leads to real.
  fs::create_directory_symlink(outside, dest + "/ext");
  fs::create_directories(dest + "/real");
  // The target is relative to the folder holding the link, so it means dest/real.
  fs::create_directory_symlink("real", dest + "/in");
  struct Case {
    const char* what;
    std::string script;
    std::string err;
  };
  const Case cases[] = {
      {"zip file through outside link", "with zipf() as z:\n zfile(z, 'ext/pwn', b'x')", "zip: invalid path"},
      {"tar file through outside link", "with targz() as t:\n tfile(t, 'ext/secret.txt', b'pwn')", "tar: invalid path"},
      {"tar hard link through outside link", "with targz() as t:\n thard(t, 'h', 'ext/secret.txt')",
       "tar: invalid hardlink target"},
      {"tar link through outside link", "with targz() as t:\n tlink(t, 'l', 'ext/secret.txt')",
       "tar: invalid symlink target"},
      {"tar directory at outside link", "with targz() as t:\n tdir(t, 'ext', 0o777)", "tar: invalid path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Not ExtractFresh(), which would empty dest and take the links set up above with it.
    build(c.script);
    auto before = outsideView();
    // Kept apart because the view holds no permissions: the directory case asks for mode 0777 on
    // ext, and applying that through the link would change outside without altering any name or
    // content.
    auto perms = modeOf(outside);
    auto st = ExtractArchive(archive, dest);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.err);
    EXPECT_EQ(outsideView(), before);
    EXPECT_EQ(modeOf(outside), perms);
    // A hard link to the secret would sit inside dest and leave the secret's contents as they
    // were, so the view could not show it.
    EXPECT_FALSE(fs::exists(dest + "/h"));
  }

  // A link that stays inside may be written through.
  build("with zipf() as z:\n zfile(z, 'in/f.txt', b'inside')");
  ASSERT_TRUE(ExtractArchive(archive, dest));
  // Read by the real folder's name, which shows that the data went through the link and did not
  // land in a new folder called in.
  EXPECT_EQ(Slurp(dest + "/real/f.txt"), "inside");
}

TEST_F(ArchiveTest, ZipAndTarExtractFilesFoldersLinksAndModes) {
  for (const char* maker : {"zip", "tar"}) {
    SCOPED_TRACE(maker);
    // Not created again here, so extraction has to make the destination itself.
    fs::remove_all(dest);
    bool zip = std::string(maker) == "zip";
    // Both scripts leave out entries for lib and lib/deep, so these parents must be made on the
    // way. The name top comes twice, first as a link to bin/run.sh and then as a file.
    std::string body = zip ? "with zipf() as z:\n"
                             " zdir(z, 'bin')\n"
                             " zfile(z, 'bin/run.sh', b'#!/bin/sh\\n', 0o755)\n"
                             " zfile(z, 'lib/deep/a.txt', b'A' * 100000)\n"
                             " zfile(z, 'Привет.txt', b'cyr')\n"
                             " zlink(z, 'top', 'bin/run.sh')\n"
                             " zlink(z, 'lib/up', '../bin')\n"
                             " zfile(z, 'top', b'replaced')\n"
                           : "with targz() as t:\n"
                             " tdir(t, 'bin')\n"
                             " tfile(t, 'bin/run.sh', b'#!/bin/sh\\n', 0o755)\n"
                             " tfile(t, 'lib/deep/a.txt', b'A' * 100000)\n"
                             " tfile(t, 'Привет.txt', b'cyr')\n"
                             " tlink(t, 'top', 'bin/run.sh')\n"
                             " tlink(t, 'lib/up', '../bin')\n"
                             " tfile(t, 'top', b'replaced')\n"
                             " thard(t, 'bin/again.sh', 'bin/run.sh')\n"
                             " tfile(t, 'zero', b'z', 0)\n";
    build(body);
    ASSERT_TRUE(ExtractArchive(archive, dest).has_value());
    EXPECT_EQ(Slurp(dest + "/bin/run.sh"), "#!/bin/sh\n");
    EXPECT_EQ(modeOf(dest + "/bin/run.sh"), 0755u);
    EXPECT_EQ(Slurp(dest + "/lib/deep/a.txt"), std::string(100000, 'A'));
    EXPECT_EQ(Slurp(dest + "/Привет.txt"), "cyr");
    // Links, even those that stay inside, are never created.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dest + "/lib/up")));
    // The folder is there for a.txt, although the link entry inside it was passed over.
    EXPECT_TRUE(fs::is_directory(dest + "/lib"));
    EXPECT_FALSE(fs::is_symlink(dest + "/top"));
    EXPECT_EQ(Slurp(dest + "/top"), "replaced");
    // Read a second time on purpose: had top been made as a link and then written through, the
    // script would now hold "replaced".
    EXPECT_EQ(Slurp(dest + "/bin/run.sh"), "#!/bin/sh\n");
    EXPECT_FALSE(fs::exists(dest + "/top.part"));
    // Only the tar script has a hard link and an entry with mode 0.
    if (!zip) {
      // Two names for one file; a copy would give a count of 1.
      EXPECT_EQ(fs::hard_link_count(dest + "/bin/again.sh"), 2u);
      // Mode 0 is written as mode 0 and left that way.
      EXPECT_EQ(modeOf(dest + "/zero"), 0u);
    }
  }
}

TEST_F(ArchiveTest, MsDosAttributesGiveNoLooseOrLockedPermissions) {
  // Zips written on Windows or by Java record MS-DOS attributes, not modes.
  build("with zipf() as z:\n"
        " for name, attr in [('plain/', 0), ('flagged/', 0x10), ('plain/f', 0), ('plain/ro', 0x01), ('flagged/g', 0x20)]:\n"
        "  zi = zipfile.ZipInfo(name)\n"
        "  zi.create_system = 0\n"
        "  zi.external_attr = attr\n"
        "  z.writestr(zi, b'' if name.endswith('/') else b'data')");
  ASSERT_TRUE(ExtractArchive(archive, dest));
  for (const char* d : {"/plain", "/flagged"}) {
    EXPECT_TRUE(fs::is_directory(dest + d)) << d;
    // The owner needs full access even where the attributes are 0: taken as a mode, that would be
    // a folder nobody but root could put plain/f into.
    EXPECT_EQ(modeOf(dest + d) & 0700, 0700u) << d;
    // No write permission for group or others: 0755 & 0022 is 0, while 0775 would leave 0020.
    EXPECT_EQ(modeOf(dest + d) & 0022, 0u) << d;
  }
  for (const char* f : {"/plain/f", "/flagged/g"}) {
    EXPECT_EQ(Slurp(dest + f), "data");
    EXPECT_EQ(modeOf(dest + f) & 0022, 0u) << f;
  }
  // Attribute 0x01 is the MS-DOS read-only flag, so the file loses its write bits for everyone,
  // the owner included.
  EXPECT_EQ(modeOf(dest + "/plain/ro"), 0444u);
}

// Link entries that stay inside are passed over, and so is what only
// reached something through them; the rest of the archive is unpacked.
TEST_F(ArchiveTest, LinkEntriesAreNeverCreated) {
  struct Case {
    const char* what;
    std::string script;
    std::vector<std::string> files;  // present afterwards, as plain files
    std::string err;                 // "" for success
  };
  // A passed-over link leaves its name free: after link l to sub, the entry l/x makes a real
  // folder l and does not write into sub. A hard link to such a link is passed over too, without
  // an error, unless a later file took the name, as n does; then it is made. A hard link that goes
  // through one, as l/f does, fails.
  const Case cases[] = {
      {"links to siblings",
       "with targz() as t:\n tfile(t, 'file', b'f')\n tlink(t, 'sib', 'file')\n tdir(t, 'd')\n tlink(t, 'd/back', '../file')"
       "\n tlink(t, 'self', '.')",
       {"file"}, ""},
      {"hard link to a passed-over link",
       "with targz() as t:\n tdir(t, 'd')\n tfile(t, 'd/f', b'x')\n tlink(t, 'd/s', 'f')\n thard(t, 'd/s2', 'd/s')",
       {"d/f"}, ""},
      {"hard link to a file that replaced a link",
       "with targz() as t:\n tfile(t, 'f', b'x')\n tlink(t, 'n', 'f')\n tfile(t, 'n', b'real')\n thard(t, 'h', 'n')",
       {"f", "n", "h"}, ""},
      {"zip file through own link",
       "with zipf() as z:\n zfile(z, 'ok.txt', b'ok')\n zdir(z, 'sub')\n zlink(z, 'l', 'sub')\n zfile(z, 'l/x', b'x')",
       {"ok.txt", "l/x"}, ""},
      {"tar directory through own link",
       "with targz() as t:\n tfile(t, 'ok.txt', b'ok')\n tlink(t, 'l', '.')\n tdir(t, 'l/d')\n tfile(t, 'l/d/f', b'f')",
       {"ok.txt", "l/d/f"}, ""},
      {"tar hard link to a link read from elsewhere",
       "with targz() as t:\n tfile(t, 'ok.txt', b'ok')\n tdir(t, 'sub')\n tlink(t, 'sub/s', '../ok.txt')\n thard(t, 'h', 'sub/s')",
       {"ok.txt"}, ""},
      // The link it would go through was never made: there is nothing to link to.
      {"tar hard link through own link",
       "with targz() as t:\n tfile(t, 'ok.txt', b'ok')\n tdir(t, 'sub')\n tfile(t, 'sub/f', b'f')\n tlink(t, 'l', 'sub')\n thard(t, 'h', 'l/f')",
       {"ok.txt", "sub/f"}, "no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::map<std::string, std::string> before;
    auto st = ExtractFresh(c.script, before);
    if (c.err.empty()) {
      // The message after << is evaluated only when the check fails, so error() is not asked of a
      // success.
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      // Only the ending is compared; the table leaves open what stands before it.
      EXPECT_TRUE(st.error().message().ends_with(c.err)) << st.error().message();
    }
    EXPECT_EQ(outsideView(), before);
    // The walk does not follow links to folders, so a link would turn up as itself and be caught.
    for (auto it = fs::recursive_directory_iterator(dest); it != fs::recursive_directory_iterator(); ++it) {
      EXPECT_FALSE(it->is_symlink()) << it->path();
    }
    // symlink_status() looks at the entry itself; a link to a regular file would not pass.
    for (const auto& f : c.files) EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dest + "/" + f))) << f;
  }
}

TEST_F(ArchiveTest, PartFileNeverWritesThroughALink) {
  // The link sits at the name where the data of f is first collected. Created and then opened for
  // writing, it would have put "new" into sibling.
  build("with zipf() as z:\n zfile(z, 'sibling', b'untouched')\n zlink(z, 'f.part', 'sibling')\n zfile(z, 'f', b'new')");
  ASSERT_TRUE(ExtractArchive(archive, dest));
  EXPECT_EQ(Slurp(dest + "/sibling"), "untouched");
  EXPECT_EQ(Slurp(dest + "/f"), "new");
  EXPECT_FALSE(fs::exists(dest + "/f.part"));
}

TEST_F(ArchiveTest, FormatIsChosenByMagicNotByName) {
  // The names are swapped: the zip is called pack.tar.gz and the tar.gz pack.zip, so choosing by
  // extension would fail on both.
  std::string zipAsTar = tmp / "pack.tar.gz";
  std::string tarAsZip = tmp / "pack.zip";
  build("with zipf() as z:\n zfile(z, 'from-zip', b'z')", zipAsTar);
  build("with targz() as t:\n tfile(t, 'from-tar', b't')", tarAsZip);
  ASSERT_TRUE(ExtractArchive(zipAsTar, dest));
  // Goes into the same destination, not emptied in between, so both files can be checked at the
  // end.
  ASSERT_TRUE(ExtractArchive(tarAsZip, dest));
  EXPECT_EQ(Slurp(dest + "/from-zip"), "z");
  EXPECT_EQ(Slurp(dest + "/from-tar"), "t");
}

TEST_F(ArchiveTest, BrokenInputsGiveTheirErrors) {
  // A tar.gz to cut and corrupt.
  build("with targz() as t:\n tfile(t, 'big', os.urandom(300000))");
  // Random data hardly compresses, so half of this archive still ends in the middle of the packed
  // data.
  std::string good = Slurp(archive);
  std::string badCrc = good;
  // A gzip stream ends with four bytes of checksum and four of length, so this is the first
  // checksum byte. The xor is sure to change it, while the packed data stays intact.
  badCrc[badCrc.size() - 8] ^= 0x55;

  struct Case {
    const char* what;
    std::string bytes;
    std::string err;
  };
  // A gzip header takes at least 10 bytes, which separates two of the cases: the magic and
  // "garbage" make 9 and run out, while the longer text makes 25, enough to read a header and find
  // it wrong. A lone first byte is too short to choose a format at all. In the literals a letter
  // from a to f right after \x8b would be taken into the number; g is not.
  const Case cases[] = {
      {"three bytes PK", "PK?", "unknown archive format: " + archive},
      {"empty file", "", "unknown archive format: " + archive},
      {"one gzip byte", "\x1f", "unknown archive format: " + archive},
      {"plain text", "hello world", "unknown archive format: " + archive},
      {"gzip magic then garbage", "\x1f\x8bgarbage in, garbage out", "gzip: invalid header"},
      {"gzip magic and a short header", "\x1f\x8bgarbage", "unexpected EOF"},
      {"gzip magic only", "\x1f\x8b", "unexpected EOF"},
      {"zip magic then garbage", "PK\x03\x04garbage", "zip: not a valid zip file"},
      {"truncated tar.gz", good.substr(0, good.size() / 2), "unexpected EOF"},
      {"tar.gz with a bad checksum", badCrc, "gzip: invalid checksum"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The temporary stream is closed at the end of the statement, so the bytes are on disk before
    // extraction starts. Truncating matters because the previous case may have been longer.
    std::ofstream(archive, std::ios::binary | std::ios::trunc) << c.bytes;
    auto st = ExtractArchive(archive, dest);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.err);
  }
  auto missing = ExtractArchive(tmp / "missing.zip", dest);
  ASSERT_FALSE(missing);
  // The / binds tighter than +, so the path is joined first and the text is then put around it.
  EXPECT_EQ(missing.error().message(), "open " + tmp / "missing.zip" + ": no such file or directory");
}

TEST_F(ArchiveTest, ConcatenatedGzipMembersAreOneStream) {
  // The cut at byte 3000 falls inside a: its header takes 512 bytes, so 2488 bytes of its data are
  // in the first gzip member and 2512 in the second. A reader that stopped after the first member
  // would come up short on a and never reach b.
  build("import tarfile\n"
        "buf = io.BytesIO()\n"
        "with tarfile.open(fileobj=buf, mode='w') as t:\n"
        " tfile(t, 'a', b'A' * 5000)\n"
        " tfile(t, 'b', b'B' * 5000)\n"
        "raw = buf.getvalue()\n"
        "open(out, 'wb').write(gzip.compress(raw[:3000]) + gzip.compress(raw[3000:]))");
  ASSERT_TRUE(ExtractArchive(archive, dest));
  EXPECT_EQ(Slurp(dest + "/a"), std::string(5000, 'A'));
  EXPECT_EQ(Slurp(dest + "/b"), std::string(5000, 'B'));
}

}  // namespace
}  // namespace kx::archive
