/*
 * Works out the folders the launcher uses from environment variables, falling back to the account
 * database for the home folder. The QA switch is tested first, so a QA folder wins over
 * XDG_DATA_HOME and the home folder. Nothing is cached, and apart from QATempDir, which creates
 * its folder, these functions only build paths. Failures to find a home travel up as errors, while
 * the QA helpers report "not set" as an empty string.
 */
#include "backend/addons/config/dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "core/files.h"
#include "core/goformat.h"
#include "core/paths.h"
#include "core/strings.h"

namespace kx::config {

namespace {

Result<std::string> accountHomeDir() {
  uid_t uid = ::getuid();
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when there is no fixed limit, so 16384 bytes is the starting size; the loop
  // below doubles it for as long as the entry does not fit.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  int rc;
  while ((rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found)) == ERANGE) buf.resize(buf.size() * 2);
  if (rc != 0) return Fail(Sprintf("user: lookup userid %d: %s", uid, ErrnoText(rc)));
  // A missing account is not an error code: getpwuid_r returns 0 and leaves found null.
  if (!found) return Fail(Sprintf("user: unknown userid %d", uid));
  // pw_dir points into buf, which ends with this function, so the text must be copied out.
  return std::string(found->pw_dir ? found->pw_dir : "");
}

Result<std::string> homeFor(std::string_view what) {
  auto home = HomeDir();
  if (!home) return Fail(Errorf("resolve home dir: %w", home.error()));
  return JoinPath({*home, what});
}

}  // namespace

Result<std::string> HomeDir() {
  if (std::string h = strings::TrimSpace(Getenv("HOME")); !h.empty()) return CleanPath(h);
  std::string looked = strings::TrimSpace(KX_TRY(accountHomeDir()));
  if (looked.empty()) return Fail("home directory is empty");
  return CleanPath(looked);
}

Result<std::string> DefaultLauncherDataDir() {
  if (QAEnabled()) {
    // The QA folder is used as it stands, without "kestrova-launcher" appended.
    if (std::string qa = QADataDir(); !qa.empty()) return qa;
  }
  if (std::string xdg = strings::TrimSpace(Getenv("XDG_DATA_HOME")); !xdg.empty()) {
    return JoinPath({CleanPath(xdg), "kestrova-launcher"});
  }
  auto home = HomeDir();
  if (!home) return Fail(Errorf("resolve home dir: %w", home.error()));
  return JoinPath({*home, ".local", "share", "kestrova-launcher"});
}

Result<std::string> WebviewDataDir() {
  std::string data = KX_TRY(DefaultLauncherDataDir());
  return JoinPath({data, "webview"});
}

Result<std::string> DefaultMinecraftDir() {
  if (QAEnabled()) {
    if (std::string qa = QAInstancesDir(); !qa.empty()) return qa;
  }
  return homeFor(".kestrova");
}

bool QAEnabled() {
  const std::string v = strings::ToLower(strings::TrimSpaceView(Getenv("KESTROVA_QA")));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

std::string qaDir(std::string_view envName) {
  if (!QAEnabled()) return "";
  std::string v = strings::TrimSpace(Getenv(std::string(envName).c_str()));
  if (v.empty()) return "";
  auto abs = AbsPath(v);
  // When no absolute form can be made, the value is still used, cleaned but possibly relative.
  return CleanPath(abs ? *abs : v);
}

Result<std::string> RequireGameDirectory(std::string_view dir) {
  std::string out = strings::TrimSpace(dir);
  if (out.empty()) return Fail("empty game directory");
  return out;
}

std::string QADataDir() { return qaDir("KESTROVA_DATA_DIR"); }

std::string QAInstancesDir() { return qaDir("KESTROVA_INSTANCES_DIR"); }

std::string QATempDir() {
  std::string data = QADataDir();
  if (data.empty()) return "";
  std::string temp = JoinPath({data, "temp"});
  (void)MkdirAll(temp, 0755);
  return temp;
}

}  // namespace kx::config
