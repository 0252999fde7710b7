// The fallbacks for a release without a native package: the standalone
// installer (its list, and a real start in a session of its own) and the
// legacy updater fetched from a loopback HTTPS host.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "core/files.h"
#include "core/goformat.h"
#include "install_fixture.h"
#include "internal/releasesig/releasesig.h"
#include "support/eventually.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/shell.h"
#include "support/tls_loopback.h"
#include "test_keys.h"
#include "update_pending.h"
#include "update_setup.h"

namespace kx::launcher::testing {
namespace {

using kx::testing::Eventually;

using kx::testing::EnvGuard;
using kx::testing::HttpRequest;
using kx::testing::HttpResponseWriter;
using kx::testing::HttpServer;
using kx::testing::LogLines;
using kx::testing::Sha256Hex;
using kx::testing::Slurp;
using kx::testing::TempDir;
using kx::testing::TlsLoopback;

// Records are compared through their JSON text, so a failed comparison prints both sides in
// readable form.
std::string entryJSON(const updaterFileRecord& f) { return json::Marshal(f); }

// The count is taken from the vector, so it agrees with the entries. Passing status=false gives a
// list that must be refused whatever its entries are worth.
std::string listJSON(const std::vector<updaterFileRecord>& files, bool status = true) {
  updaterListResponse r;
  r.status = status;
  r.appId = "kestrova";
  r.count = static_cast<std::int64_t>(files.size());
  r.files = files;
  return json::Marshal(r);
}

// A QA key that signs list entries, and nothing that allows plain HTTP.
class SignedEntries : public ::testing::Test {
 protected:
  // The public half of key has to be in the environment before a test fetches a list, because
  // entries are checked against it. The HTTP switch is unset so that a value from the shell
  // running the tests cannot change the results.
  void SetUp() override {
    env.Set("KESTROVA_QA", "1");
    env.Set("KESTROVA_QA_RELEASE_PUBKEY", key.PublicBase64());
    env.Unset("KESTROVA_QA_ALLOW_HTTP");
  }
  // The message is built from version, kind, digest and size, so call this after those fields have
  // their final values. The url and architecture are not passed in, and the platform is the
  // literal "linux" whatever f.platform says.
  std::string sign(const updaterFileRecord& f, std::string_view kind, const TestKey& by) {
    return Base64(by.Sign(releasesig::Message(f.version, "linux", kind, f.sha256, f.size)), false, true);
  }
  // Returns an unsigned entry. Its size and digest belong to no served file, which is enough while
  // a test reads just the list; the updater fixture replaces both with those of the real download.
  // The capital in "Linux" also shows that the platform is matched without regard to case.
  updaterFileRecord entry(std::string url = "https://cdn.kestrova.invalid/u/setup.run") {
    updaterFileRecord f;
    f.platform = "Linux";
    f.architecture = "amd64";
    f.version = "2.1.0";
    f.url = std::move(url);
    f.size = 1234;
    f.sha256 = Sha256Hex("program");
    return f;
  }
  // The installation tests' key: their claims are signed with it too.
  const TestKey& key = packageKey();
  // Its public half is not put in the environment, so its signatures are well formed and must
  // still be refused.
  TestKey stranger;
  EnvGuard env;
  TempDir tmp;
  Starts starts;
};

// Each case runs once per list kind, because the kind is part of the signed message: a signature
// made for a standalone installer must not pass for an updater, nor the other way round.
TEST_F(SignedEntries, OnlyTrustedEntriesQualify) {
  struct Case {
    const char* name;
    // The kind is passed in so that a case can sign for the list being asked for, or on purpose
    // for the other one.
    std::function<void(updaterFileRecord&, std::string_view kind)> shape;
    bool qualifies;
  };
  const std::vector<Case> cases = {
      {"https with a digest, unsigned", [](auto&, auto) {}, false},
      {"signed", [&](updaterFileRecord& f, std::string_view k) { f.signature = sign(f, k, key); }, true},
      {"signed as the other kind",
       [&](updaterFileRecord& f, std::string_view k) { f.signature = sign(f, k == "updater" ? "standalone" : "updater", key); },
       false},
      {"signed by an unknown key", [&](updaterFileRecord& f, std::string_view k) { f.signature = sign(f, k, stranger); },
       false},
      {"signature over another size",
       [&](updaterFileRecord& f, std::string_view k) {
         // The order matters: the signature is made over size 1234 and the entry then claims 1235,
         // so the message rebuilt from the entry no longer matches it.
         f.signature = sign(f, k, key);
         f.size += 1;
       },
       false},
      {"plain http", [](updaterFileRecord& f, auto) { f.url = "http://cdn.kestrova.invalid/u/setup.run"; }, false},
      {"no digest", [](updaterFileRecord& f, auto) { f.sha256 = "  "; }, false},
      {"no url", [](updaterFileRecord& f, auto) { f.url = ""; }, false},
  };
  // Declared before the fake: its handler uses them until the fake is closed.
  std::string body;
  // Guards body, which the test rewrites between fetches and the handler reads while serving one.
  std::mutex mu;
  HttpServer srv;
  // Both paths serve the same body, so what differs between the two kinds is the function called
  // and the kind that was signed.
  for (const char* path : {"/launcher/installer", "/launcher/updater"})
    srv.Handle("GET", path, [&](const HttpRequest&, HttpResponseWriter& w) {
      std::lock_guard lk(mu);
      w.Write(body);
    });
  UpdateEnv uenv = installEnv(starts, tmp / "app/kestrova", tmp / "upd");
  // The base ends in a slash here and has none in the next test; both forms must lead to the
  // handler's path.
  uenv.apiBase = [&] { return srv.url() + "/"; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::string_view kind : {"standalone", "updater"}) {
      // A fresh entry for each kind: shape changes it in place, and a signature left from the
      // first round would be for the wrong kind.
      updaterFileRecord f = entry();
      c.shape(f, kind);
      {
        // The lock is dropped before the fetch. Held across it, the handler would wait for the
        // mutex while the test waits for the reply.
        std::lock_guard lk(mu);
        body = listJSON({f});
      }
      if (kind == "standalone") {
        auto a = fetchStandaloneInstallerArtifact(Context::Background(), uenv);
        ASSERT_EQ(a.has_value(), c.qualifies) << (a ? "" : a.error().message());
        if (c.qualifies) {
          // Comparing the whole record shows what is converted: "Linux" comes back as "linux", the
          // kind is filled in, and the expected artifact carries no signature.
          EXPECT_EQ(json::Marshal(*a), json::Marshal(launcherArtifactRecord{
                                           .kind = "standalone", .platform = "linux", .architecture = "amd64",
                                           .url = f.url, .size = f.size, .sha256 = f.sha256}));
        } else {
          EXPECT_TRUE(Is(a.error(), ErrNoUpdatePackage()));
        }
      } else {
        auto r = fetchUpdaterRecord(Context::Background(), uenv);
        ASSERT_EQ(r.has_value(), c.qualifies) << (r ? "" : r.error().message());
        // The updater's record comes back just as it was listed, with its signature and the
        // platform's original spelling.
        if (c.qualifies) EXPECT_EQ(entryJSON(*r), entryJSON(f));
        else EXPECT_EQ(r.error().message(), "no updater for platform=linux arch=amd64");
      }
    }
  }
}

TEST_F(SignedEntries, InstallerArchitecturesPlatformsAndRefusedLists) {
  // Declared before the fake: its handler uses it until the fake is closed.
  std::string body;
  // The body changes only between fetches, when no request is being served, so this test needs no
  // mutex.
  HttpServer srv;
  srv.Handle("GET", "/launcher/installer", [&](const HttpRequest&, HttpResponseWriter& w) { w.Write(body); });
  UpdateEnv uenv = installEnv(starts, tmp / "app/kestrova", tmp / "upd");
  uenv.apiBase = [&] { return srv.url(); };
  // A blank architecture, "universal" and "x86_64" all fit an amd64 machine, but "all" does not,
  // unlike in the release check's artifact selection. The platform is trimmed and matched in any
  // case, and a blank one is refused.
  for (const auto& [arch, platform, ok] : std::vector<std::tuple<std::string, std::string, bool>>{
           {"", "linux", true}, {"universal", " LINUX ", true}, {"x86_64", "linux", true}, {"all", "linux", false},
           {"arm64", "linux", false}, {"amd64", "", false}, {"amd64", "windows", false}}) {
    updaterFileRecord f = entry();
    f.architecture = arch;
    f.platform = platform;
    // Every row carries a valid signature, so a refusal can come only from its architecture or
    // platform.
    f.signature = sign(f, "standalone", key);
    body = listJSON({f});
    // A new capture for each row, so the count of one below belongs to that row alone.
    LogLines logs;
    auto a = fetchStandaloneInstallerArtifact(Context::Background(), uenv);
    EXPECT_EQ(a.has_value(), ok) << arch << "/" << platform;
    if (!ok) {
      EXPECT_EQ(a.error().message(), "no update package for this platform");
      EXPECT_EQ(logs.Matching("launcher update: нет автономного установщика для linux/amd64").size(), 1u);
    }
  }
  updaterFileRecord signedEntry = entry();
  signedEntry.signature = sign(signedEntry, "standalone", key);
  // The entry in this list would qualify by itself. The refusal therefore comes from the status,
  // and it has its own message rather than the one for a missing package.
  body = listJSON({signedEntry}, false);
  auto a = fetchStandaloneInstallerArtifact(Context::Background(), uenv);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "список установщиков вернул status=false");
}

// The installer runs in a session of its own with no arguments in its own
// folder, and keeps running after the process that started it is gone.
TEST_F(SignedEntries, StandaloneInstallerOutlivesItsParentInASessionOfItsOwn) {
  const std::string dir = tmp / "upd";
  // The script saves $# before "set --" replaces the arguments with the fields of its stat line,
  // where the first is the pid and the sixth the session id. It writes a temporary file and
  // renames it, so the test cannot read half a line. Then it stays alive until the file "go"
  // appears, which gives the test time to look at it.
  const std::string script =
      "#!/bin/sh\n"
      "d=${0%/*}; n=$#\n"
      "read -r st < /proc/$$/stat\n"
      "set -- $st\n"
      "printf '%s %s %s %s\\n' \"$$\" \"$6\" \"$n\" \"$PWD\" > \"$d/started.tmp\"\n"
      "/bin/mv \"$d/started.tmp\" \"$d/started\"\n"
      "while [ ! -e \"$d/go\" ]; do /bin/sleep 0.02; done\n"
      "echo done > \"$d/finished\"\n";
  const std::string path = tmp.Write("upd/KestrovaLauncher-2.1.0-linux-amd64.run", script);
  // Without an execute bit the script cannot be run, so the start itself has to set the mode; the
  // check for 0755 further down relies on this.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  UpdateEnv uenv = installEnv(starts, tmp / "app/kestrova", dir);
  uenv.start = nullptr;  // the process's own starter
  const packageClaim claim = claimFor(script, "standalone", "2.1.0");

  // The forked child plays the launcher that starts the installer and quits. It leaves through
  // _exit so that it does not run the test program's exit handlers or flush its copied output
  // buffers, and its exit code carries the result back.
  const pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) _exit(runStandaloneInstaller(uenv, path, claim) ? 0 : 1);
  int wst = 0;
  // Once waitpid returns, the starter is gone for certain, so everything seen of the installer
  // after this is seen without its parent.
  ASSERT_EQ(::waitpid(parent, &wst, 0), parent);
  ASSERT_TRUE(WIFEXITED(wst) && WEXITSTATUS(wst) == 0);

  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(dir + "/started"); }));
  // The four fields are the pid, the session id, the number of arguments and the working
  // directory, in the order the script prints them.
  const auto f = strings::Fields(Slurp(dir + "/started"));
  ASSERT_EQ(f.size(), 4u);
  EXPECT_EQ(f[0], f[1]) << "the installer leads its own session";
  EXPECT_NE(f[1], std::to_string(::getsid(0)));
  EXPECT_EQ(f[2], "0") << "no arguments";
  EXPECT_EQ(f[3], dir);
  // The pid has to come from the script's own report, since the test did not start this process
  // itself. Signal 0 delivers nothing and just tells whether the process exists.
  const pid_t installer = std::stoi(f[0]);
  EXPECT_EQ(::kill(installer, 0), 0) << "still running after its parent exited";
  (void)tmp.Write("upd/go", "");
  // The content is compared, not mere existence: the shell creates the file before echo has
  // written to it.
  EXPECT_TRUE(Eventually([&] { return Slurp(dir + "/finished") == "done\n"; }));
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // A file that changed since its check is not started.
  ASSERT_TRUE(WriteFile(path, script + "# changed\n"));
  // The claim still describes the script without its last line, so the contents no longer match.
  // This environment keeps the recording starter, which is why an empty list proves that no start
  // was attempted.
  const Status changed = runStandaloneInstaller(installEnv(starts, tmp / "app/kestrova", dir), path, claim);
  ASSERT_FALSE(changed);
  EXPECT_TRUE(starts.Seen().empty());
}

// ------------------------------------------------------------ legacy updater

class Updater : public SignedEntries {
 protected:
  // The base setup runs first because the entries served here are checked against the key it
  // publishes. The launcher is written to app/kestrova, and the tests expect the updater beside it
  // as app/updater.
  void SetUp() override {
    SignedEntries::SetUp();
    srv.Handle("GET", "/launcher/updater", [&](const HttpRequest&, HttpResponseWriter& w) {
      std::lock_guard lk(mu);
      w.Write(listJSON({rec}, listOK));
    });
    // The extension is in upper case on purpose: the download must still be recognised as an
    // archive and unpacked.
    srv.Handle("GET", "/dl/Updater.ZIP", [&](const HttpRequest&, HttpResponseWriter& w) {
      ++zipHits;
      // The archive is read from disk at each request, so makeZip has to run before a test fetches
      // it.
      w.Write(Slurp(zipPath));
    });
    srv.Handle("GET", "/dl/updater", [&](const HttpRequest&, HttpResponseWriter& w) {
      ++plainHits;
      w.Write(kProgram);
    });
    exe = tmp.Write("app/kestrova", "launcher");
    uenv = installEnv(starts, exe, tmp / "upd");
    // The entries' addresses are built with tls.url as well, so the list and the downloads go
    // through the same HTTPS front and transport.
    uenv.apiBase = [this] { return tls.url(); };
    uenv.transport = tls.Transport();
  }
  // A zip as the maker's tools make it, with the program in a folder.
  void makeZip(const std::string& inner) {
    // README.txt is stored ahead of the program, so the search has to pass over an entry that does
    // not match.
    zipPath = tmp / "updater.zip";
    kx::testing::ShellOutput("python3 -c \"import zipfile; z = zipfile.ZipFile('" + zipPath +
                             "', 'w', zipfile.ZIP_DEFLATED); z.writestr('README.txt', 'read me'); "
                             "z.writestr('" + inner + "', '" + std::string(kProgramPy) + "'); z.close()\"");
    std::lock_guard lk(mu);
    rec = entry(tls.url("/dl/Updater.ZIP"));
    const std::string zipBytes = Slurp(zipPath);
    // Size and digest describe the archive as it is served, not the program inside it. Signing
    // comes last because it reads both.
    rec.size = static_cast<std::int64_t>(zipBytes.size());
    rec.sha256 = Sha256Hex(zipBytes);
    rec.signature = sign(rec, "updater", key);
  }
  void usePlain() {
    std::lock_guard lk(mu);
    rec = entry(tls.url("/dl/updater"));
    // No handler serves this path. The fetch counted in plainHits shows that url is used when both
    // are set.
    rec.downloadPath = "/files/updater";
    rec.size = static_cast<std::int64_t>(std::string_view(kProgram).size());
    rec.sha256 = Sha256Hex(kProgram);
    rec.signature = sign(rec, "updater", key);
  }

  static constexpr const char* kProgram = "#!/bin/sh\necho updater\n";
  // The same text as kProgram with the line breaks still escaped: they pass through the shell as a
  // backslash and an n, and Python turns them into newlines. The two constants must be changed
  // together.
  static constexpr const char* kProgramPy = "#!/bin/sh\\necho updater\\n";
  // Declared before the fake: its handlers use them until the fake is closed.
  std::mutex mu;
  updaterFileRecord rec;
  bool listOK = true;
  std::string zipPath, exe;
  std::atomic<int> zipHits{0}, plainHits{0};
  UpdateEnv uenv;
  HttpServer srv;
  // Built from the port of srv, so it must stay declared after it.
  TlsLoopback tls{srv.port()};
};

TEST_F(Updater, FromAnUpperCaseZipThenCurrentUntilTamperedAndStartedWithFourOptions) {
  // The program is in a folder and its name is in upper case; it must still be found, and be
  // installed as plain "updater".
  makeZip("bin/UPDATER");
  const std::string updater = tmp / "app/updater";
  LogLines logs;
  auto got = ensureUpdaterAvailable(Context::Background(), uenv);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->path, updater);
  EXPECT_EQ(Slurp(updater), kProgram);
  EXPECT_EQ(zipHits, 1);
  // For an archive the digest file holds two digests: the entry's, which tells whether the release
  // is the same, and the unpacked program's, because the entry's digest cannot check a file taken
  // out of the archive.
  EXPECT_EQ(Slurp(updater + ".sha256"), rec.sha256 + " " + Sha256Hex(kProgram));
  EXPECT_FALSE(std::filesystem::exists(updater + ".zip.download"));
  struct stat st{};
  ASSERT_EQ(::stat(updater.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(logs.Matching("launcher update check: updater missing or outdated, downloading version=2.1.0").size(), 1u);

  got = ensureUpdaterAvailable(Context::Background(), uenv);
  ASSERT_TRUE(got);
  // The count stays at one: the program on disk was accepted without another download.
  EXPECT_EQ(zipHits, 1);
  EXPECT_EQ(logs.Matching("launcher update check: updater is current version=2.1.0").size(), 1u);

  latestLauncherReleaseResponse latest;
  latest.version = " 0.6.0";
  latest.manifestUrl = "https://cdn.kestrova.invalid/m.json";
  ASSERT_TRUE(startUpdater(uenv, *got, latest));
  auto seen = starts.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, updater);
  EXPECT_EQ(seen[0].dir, tmp / "app");
  // Four options with their values make eight arguments. The version goes through as it came, with
  // its leading space.
  EXPECT_EQ(seen[0].args, (std::vector<std::string>{"--current-pid", std::to_string(::getpid()), "--launcher-path",
                                                    exe, "--target-version", " 0.6.0", "--manifest-url",
                                                    "https://cdn.kestrova.invalid/m.json"}));

  // The digest file still names the entry, but the program changed: it is
  // hashed, refused at start, and fetched again.
  ASSERT_TRUE(WriteFile(updater, "#!/bin/sh\necho other\n", 0755));
  // got was obtained before the program changed, so the start has to look at the file again
  // instead of relying on the earlier result. The number of recorded starts stays at one.
  const Status refused = startUpdater(uenv, *got, latest);
  ASSERT_FALSE(refused);
  EXPECT_EQ(starts.Seen().size(), 1u);
  got = ensureUpdaterAvailable(Context::Background(), uenv);
  ASSERT_TRUE(got);
  EXPECT_EQ(zipHits, 2);
  EXPECT_EQ(Slurp(updater), kProgram);
  EXPECT_EQ(logs.Matching("launcher update check: updater hash mismatch").size(), 2u);
}

TEST_F(Updater, AZipWithoutTheProgramNamesTheThreeWantedNames) {
  // The archive's digest and signature are valid, so the failure comes from the search for the
  // program. The message is compared word for word, with its repeated name.
  makeZip("bin/kestrova-helper");
  auto got = ensureUpdaterAvailable(Context::Background(), uenv);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "executable not found in zip (searched: updater, updater, updater.exe)");
  EXPECT_FALSE(std::filesystem::exists(tmp / "app/updater"));
  EXPECT_FALSE(std::filesystem::exists(tmp / "app/updater.zip.download"));
}

TEST_F(Updater, StaleOrMissingDigestFileIsRewrittenAfterHashing) {
  usePlain();
  const std::string updater = tmp / "app/updater";
  // Two rounds with the right program on disk: first beside a digest file that names something
  // else, then beside none. Both must end with a correct digest file and no download.
  for (const std::optional<std::string>& digestFile : {std::optional<std::string>("deadbeef"), std::optional<std::string>()}) {
    // Written without execute bits each round, so the 0755 below shows that the mode is put right
    // even when nothing is fetched.
    ASSERT_TRUE(WriteFile(updater, kProgram, 0600));
    if (digestFile) ASSERT_TRUE(WriteFile(updater + ".sha256", *digestFile));
    else ::unlink((updater + ".sha256").c_str());
    auto got = ensureUpdaterAvailable(Context::Background(), uenv);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(plainHits, 0) << "a current updater is not fetched";
    // A plain download is the program itself, so one digest is enough here, where an archive needs
    // two.
    EXPECT_EQ(Slurp(updater + ".sha256"), rec.sha256);
    struct stat st{};
    ASSERT_EQ(::stat(updater.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
  }
  // A wrong program with a current digest file is fetched again.
  ASSERT_TRUE(WriteFile(updater, "tampered", 0755));
  // The last round left a digest file that matches the entry, so only hashing the program can
  // reveal the change.
  auto got = ensureUpdaterAvailable(Context::Background(), uenv);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(plainHits, 1);
  EXPECT_EQ(Slurp(updater), kProgram);
  EXPECT_FALSE(std::filesystem::exists(updater + ".download"));
}

TEST_F(Updater, RefusedListsAndDownloadsThatDoNotMatch) {
  usePlain();
  {
    std::lock_guard lk(mu);
    // The entry is signed again after the digest changes and its size is still right. It therefore
    // passes the list check, and the mismatch shows up only once the downloaded bytes are hashed.
    rec.sha256 = Sha256Hex("something else");
    rec.signature = sign(rec, "updater", key);
  }
  auto got = ensureUpdaterAvailable(Context::Background(), uenv);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("updater sha256 mismatch")) << got.error().message();
  EXPECT_FALSE(std::filesystem::exists(tmp / "app/updater"));
  EXPECT_FALSE(std::filesystem::exists(tmp / "app/updater.download"));

  {
    std::lock_guard lk(mu);
    // The listed record stays as it was, so this second refusal has a different cause: the status
    // is checked before the entry is used.
    listOK = false;
  }
  got = ensureUpdaterAvailable(Context::Background(), uenv);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "updater list status=false");
}

}  // namespace
}  // namespace kx::launcher::testing
