// Installing a release package: the package tools through shims on PATH
// with a real .deb, the AppImage swap (also across file systems, in a
// private mount namespace), and the direct install's manual hint.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/files.h"
#include "core/goformat.h"
#include "core/paths.h"
#include "install_fixture.h"
#include "internal/releasesig/releasesig.h"
#include "platform/proc/process.h"
#include "support/eventually.h"
#include "support/fs_faults.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/shell.h"
#include "support/tls_loopback.h"
#include "test_keys.h"
#include "update_install.h"

namespace kx::launcher::testing {
namespace {

using kx::testing::Eventually;

using kx::testing::EnvGuard;
using kx::testing::LogLines;
using kx::testing::Sha256Hex;
using kx::testing::ShellOutput;
using kx::testing::Slurp;
using kx::testing::TempDir;

// Replaces each occurrence of from, reading left to right. The search resumes after the inserted
// text, so a to that itself contains from is not expanded again. from must not be empty: find
// would match at every position and the loop would not end.
std::string replaced(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// One real Debian package, built once with dpkg-deb.
class PackageTools : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The suite owns this folder through a raw pointer: it is made once here and deleted in
    // TearDownTestSuite. Tests only read the built package from it and work on their own copy.
    debDir = new TempDir;
    const std::string root = *debDir / "pkg";
    (void)debDir->Write("pkg/DEBIAN/control",
                        "Package: kestrova-launcher\nVersion: 0.6.0\nArchitecture: amd64\n"
                        "Maintainer: Kestrova <dev@kestrova.invalid>\nDescription: launcher\n");
    (void)debDir->Write("pkg/usr/bin/KestrovaLauncher", "#!/bin/sh\necho new\n");
    // --root-owner-group records root as the owner inside the archive, so the build itself needs
    // no root. A failed build is not noticed here; it shows up in SetUp as an empty read. The /
    // joins the path before + appends it, since it binds tighter.
    ShellOutput("dpkg-deb --build --root-owner-group " + root + " " + *debDir / "kestrova.deb" + " >/dev/null");
  }
  static void TearDownTestSuite() { delete debDir; }

  void SetUp() override {
    deb = tmp / "upd/KestrovaLauncher-0.6.0-linux-amd64.deb";
    ASSERT_TRUE(MkdirAll(tmp / "upd", 0700));
    debBytes = Slurp(*debDir / "kestrova.deb");
    // Empty bytes mean that dpkg-deb produced nothing. A fatal failure in SetUp keeps the test
    // body from running, so no test goes on with an empty package.
    ASSERT_FALSE(debBytes.empty());
    ASSERT_TRUE(WriteFile(deb, debBytes, 0600));
    (void)tmp.Write("app/kestrova", "old launcher");
  }

  static inline TempDir* debDir = nullptr;
  SignedPackages signedPackages;
  TempDir tmp;
  std::string deb, debBytes;
};

TEST_F(PackageTools, CandidatesElevationAndFailures) {
  // The shim prints 600 a's and then these 400 z's, 1000 characters in all. The expected error has
  // the ellipsis directly before the first z, which pins the cut at exactly the last 400.
  const std::string tail(400, 'z');
  struct Tool {
    std::string name;
    int status = 0;
    std::string output;
  };
  // One row of the table: the shims on PATH, the user id, and what must come of it. calls is
  // compared whole and in order, so an empty list means that no tool ran.
  struct Case {
    const char* name;
    std::string kind;
    std::vector<Tool> tools;
    // 0 must lead to the bare command even when pkexec and sudo are there; 1000 needs one of the
    // two, and without either the install fails before any tool runs.
    unsigned euid;
    // "" for success; else a part of the error.
    std::string err;
    // {P} stands for the package, {name} for a shim's path.
    std::vector<std::string> calls;
    bool executableGone = false;
    std::string started;  // "" none; "exe" the running executable
  };
  // An elevated attempt shows up as two calls: the wrapper's own, then that of the tool it
  // started. With pkexec exiting 126 only the first is there, and no further tool is tried. An
  // ordinary failure such as apt-get's 1 goes on to the next tool, again through the wrapper.
  const std::vector<Case> cases = {
      {"dpkg only", "deb", {{"dpkg"}}, 0, "", {"dpkg -i {P}"}, false, "exe"},
      {"apt-get fails then dpkg",
       "deb",
       {{"apt-get", 100, "E: Unable to locate package"}, {"dpkg"}},
       0,
       "",
       {"apt-get install -y --allow-downgrades {P}", "dpkg -i {P}"},
       false,
       "exe"},
      {"pkexec dismissed stops", "deb", {{"pkexec", 126}, {"apt-get"}, {"dpkg"}}, 1000,
       "установка пакета отменена: нужны права администратора",
       {"pkexec {apt-get} install -y --allow-downgrades {P}"}},
      {"status 1 moves on",
       "deb",
       {{"pkexec"}, {"apt-get", 1}, {"dpkg"}},
       1000,
       "",
       {"pkexec {apt-get} install -y --allow-downgrades {P}", "apt-get install -y --allow-downgrades {P}",
        "pkexec {dpkg} -i {P}", "dpkg -i {P}"},
       false,
       "exe"},
      {"sudo without a password", "deb", {{"sudo"}, {"dpkg"}}, 1000, "", {"sudo -n {dpkg} -i {P}", "dpkg -i {P}"},
       false, "exe"},
      {"root without elevation", "deb", {{"pkexec"}, {"sudo"}, {"dpkg"}}, 0, "", {"dpkg -i {P}"}, false, "exe"},
      {"neither pkexec nor sudo", "deb", {{"dpkg"}}, 1000, "нет прав на установку пакета: не найдены ни pkexec, ни sudo",
       {}},
      {"long output cut to its tail", "deb", {{"dpkg", 2, std::string(600, 'a') + tail}}, 0,
       "dpkg: exit status 2: …" + tail, {"dpkg -i {P}"}},
      {"executable replaced by the package", "deb", {{"dpkg"}}, 0, "", {"dpkg -i {P}"}, true,
       kInstalledLauncherPath},
      {"no package tool", "deb", {}, 0, "в системе не нашёлся пакетный менеджер для deb", {}},
      {"rpm: zypper refuses, yum installs",
       "rpm",
       {{"zypper", 1, "Package is not signed!"}, {"yum"}},
       0,
       "",
       {"zypper --non-interactive install {P}", "yum install -y {P}"},
       false,
       "exe"},
      {"unknown kind", "zip", {{"dpkg"}}, 0, "unsupported Linux package kind: zip", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Shims and starts are made anew for each case, so the calls and launches compared below
    // belong to this case alone.
    Shims shims;
    for (const auto& t : c.tools) shims.Add(t.name, t.status, t.output);
    Starts starts;
    // Nothing ever writes app/replaced, so it stands for a running executable whose file has gone.
    // The launcher to start is then the installed path instead of exe.
    const std::string exe = c.executableGone ? tmp / "app/replaced" : tmp / "app/kestrova";
    UpdateEnv env = installEnv(starts, exe, tmp / "upd", c.euid);
    // The installed path is reported as present whatever the machine has; other paths are looked
    // up for real. Without this the result would depend on whether a launcher is installed on the
    // host.
    env.pathExists = [](const std::string& p) {
      struct stat st{};
      return p == kInstalledLauncherPath || ::stat(p.c_str(), &st) == 0;
    };
    LogLines logs;
    const Status st = installLinuxPackage(Context::Background(), env, deb, c.kind, claimFor(debBytes, c.kind));

    if (c.err.empty()) {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(logs.Matching(Sprintf("launcher update: %s package installed via", c.kind)).size(), 1u);
    } else {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().message().find(c.err), std::string::npos) << st.error().message();
    }
    std::vector<std::string> want;
    // The copy is deliberate, as the table is const. Placeholders are filled in only here because
    // the package path and the shim paths differ from run to run.
    for (std::string w : c.calls) {
      w = replaced(w, "{P}", deb);
      for (const auto& t : c.tools) w = replaced(w, "{" + t.name + "}", shims.Path(t.name));
      want.push_back(w);
    }
    EXPECT_EQ(shims.Calls(), want);
    // The comparison above already excludes the flag, but only while the table does not list it.
    // This check also holds for rows added later: a refused unsigned package must not be forced
    // in.
    for (const auto& call : shims.Calls()) EXPECT_EQ(call.find("--allow-unsigned-rpm"), std::string::npos) << call;

    const auto seen = starts.Seen();
    // The rows that end in an error leave started empty: a failed install must not launch
    // anything, neither the old program nor the new one.
    if (c.started.empty()) {
      EXPECT_TRUE(seen.empty());
    } else {
      ASSERT_EQ(seen.size(), 1u);
      const std::string path = c.started == "exe" ? exe : c.started;
      EXPECT_EQ(seen[0].path, path);
      EXPECT_EQ(seen[0].args, (std::vector<std::string>{"--show-friends", "kestrova://chat/open/5"}));
      EXPECT_EQ(seen[0].dir, std::string(DirName(path)));
      EXPECT_FALSE(seen[0].newSession);
    }
    // The install as a whole succeeds here, so its result says nothing of apt-get's failure. The
    // log line is where the first tool's status and output can still be found.
    if (c.name == std::string("apt-get fails then dpkg")) {
      EXPECT_EQ(logs.Matching("launcher update: apt-get: exit status 100: E: Unable to locate package").size(), 1u);
    }
  }
}

// A launcher in QA mode (a development world's, a test's) runs no
// package tool of the machine unless told the system is a scratch one: the
// package stops at "ready to install", and the reason says why. (Outside
// QA mode the tools run as the table above shows.)
TEST_F(PackageTools, QAModeRunsNoPackageToolUnlessToldTo) {
  // Only the exact value "1" for allow lets the tools run; "yes" counts as little as an empty
  // value.
  struct Case {
    const char* name;
    std::string qa, allow;
    bool runs;
  } cases[] = {
      {"QA mode", "1", "", false},
      {"QA mode, told another value", "1", "yes", false},
      {"QA mode, told the system is a scratch one", "1", "1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvGuard qa;
    qa.Set("KESTROVA_QA", c.qa);
    qa.Set("KESTROVA_QA_PACKAGE_INSTALL", c.allow);
    Shims shims;
    shims.Add("apt-get");
    Starts starts;
    UpdateEnv env = installEnv(starts, tmp / "app/kestrova", tmp / "upd");
    // With packageTools null the outcome rests on the two variables set above, which are the only
    // thing that differs between the cases.
    env.packageTools = nullptr;
    // Only the installed path counts as present, not even the app/kestrova that SetUp wrote.
    env.pathExists = [](const std::string& p) { return p == kInstalledLauncherPath; };
    const Status st = installLinuxPackage(Context::Background(), env, deb, "deb", claimFor(debBytes, "deb"));
    if (c.runs) {
      EXPECT_TRUE(st) << st.error().message();
      EXPECT_EQ(shims.Calls().size(), 1u);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), kPackageToolsOff);
      EXPECT_TRUE(shims.Calls().empty());
      EXPECT_TRUE(starts.Seen().empty());
    }
  }
}

TEST_F(PackageTools, DpkgShimRefusesWhatIsNotAPackage) {
  Shims shims;
  shims.Add("dpkg");
  Starts starts;
  UpdateEnv env = installEnv(starts, tmp / "app/kestrova", tmp / "upd");
  const std::string junk = "not a debian archive";
  ASSERT_TRUE(WriteFile(deb, junk, 0600));
  // The claim is made over the junk bytes, so the digest matches and the file gets as far as the
  // tool. The refusal must therefore come from the dpkg shim itself, which exits with 3.
  const Status st = installLinuxPackage(Context::Background(), env, deb, "deb", claimFor(junk, "deb"));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("dpkg: exit status 3: dpkg: not a package"), std::string::npos)
      << st.error().message();
  EXPECT_TRUE(starts.Seen().empty());
}

// The package is checked again right before a tool gets it: a file
// changed after its download, or a signature that does not hold, reaches
// no tool at all.
TEST_F(PackageTools, PackageCheckedAgainBeforeAnyToolRuns) {
  // The key belongs to this test alone; its public half is handed over through the environment in
  // QA mode, and the signatures below are checked against it.
  TestKey key;
  EnvGuard qa;
  qa.Set("KESTROVA_QA", "1");
  qa.Set("KESTROVA_QA_RELEASE_PUBKEY", key.PublicBase64());
  const std::string sha = Sha256Hex(debBytes);
  // The signed message binds version, platform, kind, digest and size together. Only the size
  // varies here; the version case changes the claim and keeps the signature for 0.6.0.
  const auto sign = [&](std::int64_t size) {
    return Base64(key.Sign(releasesig::Message("0.6.0", "linux", "deb", sha, size)), false, true);
  };
  struct Case {
    const char* name;
    packageClaim claim;
    std::string err;
  };
  const auto size = static_cast<std::int64_t>(debBytes.size());
  // The first row leaves .size unset and still passes, so an unset size is not taken as a
  // mismatch. The last row carries no signature, yet its error must name the size: a record 5
  // bytes too long is refused for that reason.
  const std::vector<Case> cases = {
      {"signed over the file", {.version = "0.6.0", .kind = "deb", .sha256 = sha, .signature = sign(size)}, ""},
      {"another digest", {.version = "0.6.0", .kind = "deb", .sha256 = Sha256Hex("other")}, "package sha256 mismatch"},
      {"no digest", {.version = "0.6.0", .kind = "deb"}, "no sha256"},
      {"signed over another size",
       {.version = "0.6.0", .kind = "deb", .sha256 = sha, .signature = sign(size + 1)},
       "не сходится ни с одним ключом"},
      {"signed for another version",
       {.version = "0.6.1", .kind = "deb", .sha256 = sha, .signature = sign(size)},
       "не сходится ни с одним ключом"},
      {"size differs from the record",
       {.version = "0.6.0", .kind = "deb", .sha256 = sha, .size = size + 5},
       "package size mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Shims shims;
    shims.Add("dpkg");
    Starts starts;
    UpdateEnv env = installEnv(starts, tmp / "app/kestrova", tmp / "upd");
    const Status st = installLinuxPackage(Context::Background(), env, deb, "deb", c.claim);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << st.error().message();
      EXPECT_EQ(shims.Calls().size(), 1u);
    } else {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().message().find(c.err), std::string::npos) << st.error().message();
      EXPECT_TRUE(shims.Calls().empty());
      EXPECT_TRUE(starts.Seen().empty());
    }
  }
}

TEST(InstallCommands, CandidatesHintsAndDeclinedAuthentication) {
  // Blanks and capitals in the kind do not matter. The order of the list counts, because the
  // installer goes through it from the front; plain rpm is the last resort.
  EXPECT_EQ(linuxPackageInstallCommands(" RPM ", "/p.rpm"),
            (std::vector<linuxInstallCommand>{{"dnf", {"install", "-y", "/p.rpm"}},
                                              {"zypper", {"--non-interactive", "install", "/p.rpm"}},
                                              {"yum", {"install", "-y", "/p.rpm"}},
                                              {"rpm", {"-Uvh", "--replacepkgs", "--oldpackage", "/p.rpm"}}}));
  EXPECT_TRUE(linuxPackageInstallCommands("appimage", "/p").empty());
  // The path appears twice: as it is in the sentence, and quoted in the command. The space and the
  // inner quote show why: with the quote escaped, the shell still reads one argument.
  EXPECT_EQ(manualInstallHint(" DEB", "/tmp/a b\"c.deb"),
            "Пакет скачан: /tmp/a b\"c.deb. Установите вручную: sudo apt install \"/tmp/a b\\\"c.deb\"");
  EXPECT_EQ(manualInstallHint("rpm", "/tmp/x.rpm"),
            "Пакет скачан: /tmp/x.rpm. Установите вручную: sudo dnf install \"/tmp/x.rpm\"");
  EXPECT_EQ(manualInstallHint("zip", "/tmp/x.zip"), "Пакет скачан: /tmp/x.zip — установите его вручную");
  EXPECT_EQ(installOutputTail("  short \n"), "short");

  // Statuses 126 and 127 mean that pkexec did not get its authorisation, so asking again with the
  // next tool is pointless. Status 1 is the tool's own failure. The shell that kills itself ends
  // by a signal and has no exit status to go by.
  for (const auto& [cmd, declined] : std::vector<std::pair<std::string, bool>>{
           {"exit 126", true}, {"exit 127", true}, {"exit 1", false}, {"kill -9 $$", false}}) {
    proc::Command c;
    c.path = "/bin/sh";
    c.args = {"-c", cmd};
    auto r = proc::Run(Context::Background(), c);
    // Each of these commands has to fail: r.error() below may be read only when there is an error.
    ASSERT_FALSE(r) << cmd;
    EXPECT_EQ(pkexecAuthDeclined(r.error()), declined) << cmd;
  }
}

// ------------------------------------------------------------ AppImage

class AppImage : public ::testing::Test {
 protected:
  void SetUp() override {
    target = tmp.Write("app/Kestrova.AppImage", "old image");
    ASSERT_TRUE(MkdirAll(tmp / "upd", 0700));
    // A value inherited from the shell that runs the tests would name another target, and the swap
    // would then hit that file.
    env.Unset("APPIMAGE");
  }
  // Puts the new image into dir with mode 0600, so the 0755 found after a swap must have been set
  // by the install. It checks with EXPECT because the fatal ASSERT macros need a function that
  // returns void.
  std::string stage(const std::string& dir) {
    const std::string p = dir + "/KestrovaLauncher-0.6.0-linux-amd64.AppImage";
    EXPECT_TRUE(WriteFile(p, kNew, 0600));
    return p;
  }
  // Checks everything a finished swap leaves behind: new content, the old image as .old, no .new
  // or source file, and one start of the target. A fatal failure leaves only this helper, not the
  // calling test, so it is called last.
  void expectSwapped(Starts& starts, const std::string& newPath) {
    EXPECT_EQ(Slurp(target), kNew);
    EXPECT_EQ(Slurp(target + ".old"), "old image");
    struct stat st{};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The mask keeps the permission bits along with setuid, setgid and sticky, and drops the file
    // type.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_FALSE(std::filesystem::exists(target + ".new"));
    EXPECT_FALSE(std::filesystem::exists(newPath));
    const auto seen = starts.Seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, target);
    EXPECT_EQ(seen[0].dir, tmp / "app");
    EXPECT_EQ(seen[0].args, (std::vector<std::string>{"--show-friends", "kestrova://chat/open/5"}));
  }

  static constexpr const char* kNew = "#!/bin/sh\necho new image\n";
  SignedPackages signedPackages;
  TempDir tmp;
  EnvGuard env;
  std::string target;
};

TEST_F(AppImage, ReplacesTheRunningExecutableWhenNotStartedFromAnAppImage) {
  Starts starts;
  // APPIMAGE is unset here, so the path of the running executable is itself the target.
  UpdateEnv uenv = installEnv(starts, target, tmp / "upd");
  const std::string p = stage(tmp / "upd");
  ASSERT_TRUE(installLinuxAppImage(uenv, p, claimFor(kNew, "appimage")));
  expectSwapped(starts, p);
}

TEST_F(AppImage, CopiesAcrossFileSystemsFromATmpfsUpdateFolder) {
  env.Set("APPIMAGE", target);
  Starts starts;
  // The running executable is not the AppImage: APPIMAGE names the target.
  UpdateEnv uenv = installEnv(starts, tmp / "app/elsewhere", tmp / "upd");
  // Starts out as a failure, so a thread that returns before the install cannot pass for a
  // success.
  Status st = Fail("not run");
  std::string p;
  dev_t updDev = 0, appDev = 0;
  // Holds the first setup step that failed. The thread can only return from its own lambda, so the
  // test looks at this after the join and fails if it is not empty.
  std::string setup;
  // Mount namespaces are per thread here: the tmpfs exists only for it.
  std::thread([&] {
    // This needs the right to create mount namespaces; without it the test fails rather than being
    // skipped.
    if (::unshare(CLONE_NEWNS) != 0) return void(setup = "unshare: " + ErrnoText(errno));
    // A new namespace starts with copies of the existing mounts, shared ones included. Unless they
    // are made private first, the tmpfs below could spread to the rest of the system.
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return void(setup = "make private: " + ErrnoText(errno));
    // The mount hides whatever the folder held before, which is why the package is staged only
    // afterwards.
    if (::mount("tmpfs", (tmp / "upd").c_str(), "tmpfs", 0, "mode=0700") != 0)
      return void(setup = "mount tmpfs: " + ErrnoText(errno));
    // Both device numbers are read while the tmpfs is mounted; after the thread has ended, the two
    // folders are on the same device again.
    struct stat a{}, b{};
    ::stat((tmp / "upd").c_str(), &a);
    ::stat((tmp / "app").c_str(), &b);
    updDev = a.st_dev;
    appDev = b.st_dev;
    p = stage(tmp / "upd");
    st = installLinuxAppImage(uenv, p, claimFor(kNew, "appimage"));
    // This has to be checked before the unmount. Afterwards the path is gone along with the tmpfs,
    // and the same check in expectSwapped would pass either way.
    EXPECT_FALSE(std::filesystem::exists(p));  // the copy's source goes like a renamed file's
    ::umount2((tmp / "upd").c_str(), MNT_DETACH);
  }).join();
  ASSERT_TRUE(setup.empty()) << setup;
  // Differing devices prove that a plain rename could not have worked, so the success below comes
  // from the copy.
  ASSERT_NE(updDev, appDev);
  ASSERT_TRUE(st) << st.error().message();
  expectSwapped(starts, p);
}

TEST_F(AppImage, AFailingSecondRenamePutsTheBackupBack) {
  Starts starts;
  UpdateEnv uenv = installEnv(starts, target, tmp / "upd");
  // The new file's folder refuses to give it up once the file capabilities
  // are gone; the first rename, in the AppImage's own folder, still works.
  ASSERT_TRUE(MkdirAll(tmp / "locked", 0755));
  const std::string p = stage(tmp / "locked");
  // Moving a file out of a folder needs write permission on that folder, and 0555 takes it away.
  // Root would get past the mode bits, hence the dropped capabilities around the install.
  ASSERT_EQ(::chmod((tmp / "locked").c_str(), 0555), 0);
  Status st = Ok();
  kx::testing::WithoutFileCapabilities([&] { st = installLinuxAppImage(uenv, p, claimFor(kNew, "appimage")); });
  ::chmod((tmp / "locked").c_str(), 0755);
  // The checks wait until the folder is writable again: a fatal failure before that would leave a
  // folder that an ordinary user cannot empty.
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("replace AppImage: ")) << st.error().message();
  // The steps were: target to .old works, new file to target fails, .old goes back to target. So
  // the old image is in place and no backup is left over.
  EXPECT_EQ(Slurp(target), "old image");
  EXPECT_FALSE(std::filesystem::exists(target + ".old"));
  EXPECT_TRUE(starts.Seen().empty());
}

TEST_F(AppImage, AFileThatNoLongerMatchesIsNotSwappedIn) {
  Starts starts;
  UpdateEnv uenv = installEnv(starts, target, tmp / "upd");
  const std::string p = stage(tmp / "upd");
  // The claim covers other bytes than the staged ones, so the install stops before the first
  // rename and there is not even a backup.
  const Status st = installLinuxAppImage(uenv, p, claimFor("what was downloaded", "appimage"));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("package sha256 mismatch"), std::string::npos);
  EXPECT_EQ(Slurp(target), "old image");
  EXPECT_FALSE(std::filesystem::exists(target + ".old"));
  EXPECT_TRUE(starts.Seen().empty());
}

// ------------------------------------------------------------ direct install

TEST_F(PackageTools, DirectDebInstallWhoseToolsFailLeavesTheManualHint) {
  kx::testing::HttpServer srv;
  srv.Handle("GET", "/kestrova.deb", [&](const kx::testing::HttpRequest&, kx::testing::HttpResponseWriter& w) {
    w.Write(debBytes);
  });
  kx::testing::TlsLoopback tls(srv.port());
  Shims shims;
  // Both candidates fail, which leaves the direct install nothing to fall back on but the hint.
  shims.Add("apt-get", 100);
  shims.Add("dpkg", 1);
  Starts starts;
  UpdateEnv env = installEnv(starts, tmp / "app/kestrova", tmp / "dl");
  env.transport = tls.Transport();
  launcherArtifactRecord a;
  // The kind is in capitals here, while the signature below covers "deb" and the status must
  // report "deb". The record's kind therefore has to be normalised before the signature is
  // checked.
  a.kind = "DEB";
  a.url = tls.url("/kestrova.deb");
  a.size = static_cast<std::int64_t>(debBytes.size());
  a.sha256 = Sha256Hex(debBytes);
  // Digest and size go into the signed message, so both must be set before this line.
  a.signature = Hex(packageKey().Sign(releasesig::Message("0.6.0", "linux", "deb", a.sha256, a.size)));
  latestLauncherReleaseResponse latest;
  latest.version = "0.6.0";
  LauncherUpdateStatus status;
  LogLines logs;
  auto r = startNativeLauncherUpdate(Context::Background(), env, &status, a, latest);
  ASSERT_TRUE(r) << r.error().message();
  // A package that could not be installed is not an error of the update: the call succeeds, and
  // false tells that the user has to act.
  EXPECT_FALSE(*r);
  // The file name is put together from version, platform and kind; the kestrova.deb of the URL
  // plays no part in it.
  const std::string path = tmp / "dl/KestrovaLauncher-0.6.0-linux-amd64.deb";
  EXPECT_EQ(status.packagePath, path);
  EXPECT_EQ(status.updateMode, "native");
  EXPECT_EQ(status.artifactKind, "deb");
  EXPECT_TRUE(status.requiresManualInstall);
  EXPECT_EQ(status.message, Sprintf("Пакет скачан: %s. Установите вручную: sudo apt install %q", path, path));
  // The reported reason is that of the last tool tried, dpkg, not apt-get's status 100.
  EXPECT_EQ(logs.Matching("launcher update: automatic package install failed: dpkg: exit status 1").size(), 1u);
  EXPECT_EQ(shims.Calls().size(), 2u);
  EXPECT_TRUE(starts.Seen().empty());

  // The same release as an AppImage for a launcher that is one.
  EnvGuard appimage;
  const std::string target = tmp.Write("app/Kestrova.AppImage", "old");
  appimage.Set("APPIMAGE", target);
  srv.Handle("GET", "/k.AppImage", [](const kx::testing::HttpRequest&, kx::testing::HttpResponseWriter& w) {
    w.Write("new image");
  });
  a.kind = "appimage";
  a.url = tls.url("/k.AppImage");
  // "new image" is 9 bytes long. Kind, URL, size, digest and signature all change together, as a
  // leftover from the .deb would fail the checks.
  a.size = 9;
  a.sha256 = Sha256Hex("new image");
  a.signature = Hex(packageKey().Sign(releasesig::Message("0.6.0", "linux", "appimage", a.sha256, a.size)));
  // Cleared so that the manual hint and its flag from the first half cannot carry over into this
  // result.
  status = {};
  r = startLinuxLauncherUpdate(Context::Background(), env, &status, a, latest);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(*r);
  EXPECT_EQ(status.message, "AppImage updated");
  EXPECT_EQ(Slurp(target), "new image");
  // starts is shared with the first half, which launched nothing, so this one entry belongs to the
  // AppImage.
  ASSERT_EQ(starts.Seen().size(), 1u);

  // The rest of the record is still the one just accepted, so the kind alone causes the refusal.
  a.kind = "nsis";
  r = startLinuxLauncherUpdate(Context::Background(), env, &status, a, latest);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unsupported Linux update artifact: nsis");
}

}  // namespace
}  // namespace kx::launcher::testing

namespace kx::launcher::testing {
namespace {

// The new launcher gets the standard streams and nothing else: a
// descriptor the old one left inheritable (a lock, a socket) stays behind.
TEST(DetachedStart, OnlyTheStandardStreamsGoAlong) {
  TempDir tmp;
  // Inheritable on purpose, and above the few the shell opens itself.
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  // dup2 does not pass on the close-on-exec flag: the copy at 57 is inheritable although the
  // original was not.
  const int leaked = ::dup2(null, 57);
  ::close(null);
  ASSERT_EQ(leaked, 57);
  const std::string out = tmp / "fds";
  // The shell lists its own descriptors through its process id and then prints its folder. The
  // output names are relative, so the file turns up in tmp only if .dir was applied.
  const Status st = startDetachedProcess(
      {.path = "/bin/sh", .args = {"-c", "{ echo /proc/$$/fd/*; echo $PWD; } > fds.tmp && /bin/mv fds.tmp fds"},
       .dir = tmp.path()});
  ASSERT_TRUE(st) << st.error().message();
  // Both lines arrive in one rename, never the listing alone.
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(out); }));
  const auto words = strings::Fields(Slurp(out));
  EXPECT_EQ(words.back(), tmp.path());
  // The last word is the folder and is left out. The slash before the number keeps a descriptor
  // such as 157 from matching 57.
  for (size_t i = 0; i + 1 < words.size(); ++i)
    EXPECT_FALSE(words[i].ends_with("/fd/" + std::to_string(leaked))) << words[i];
  ::close(leaked);

  // A program that cannot be executed must be reported to the caller, with its path, instead of
  // looking like a successful start.
  const Status missing = startDetachedProcess({.path = "/nonexistent/kestrova"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("fork/exec /nonexistent/kestrova: ")) << missing.error().message();
}

}  // namespace
}  // namespace kx::launcher::testing
