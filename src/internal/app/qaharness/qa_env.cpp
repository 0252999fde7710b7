#include "internal/app/qaharness/qa_env.h"

#include <cstdlib>

#include "backend/addons/config/dirs.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/strings.h"
#include "core/utf8.h"

namespace kx::app::qaharness {

namespace {
constexpr std::string_view kLockID = "com.kestrova.launcher";

}  // namespace

void applyQAEnvironment(std::string& version, const std::function<std::string()>& apiBase) {
  if (!config::QAEnabled()) return;
  if (std::string fake = strings::TrimSpace(Getenv("KESTROVA_QA_FAKE_VERSION")); !fake.empty()) {
    log::Printf("qa: версия лаунчера подменена на %s (была %s) для теста обновления", fake, version);
    version = fake;
    ::unsetenv("KESTROVA_QA_FAKE_VERSION");
  }
  log::Printf("qa: режим стенда включён (data=%s, instances=%s, api=%s)", config::qaDir("KESTROVA_DATA_DIR"),
              config::qaDir("KESTROVA_INSTANCES_DIR"), apiBase ? apiBase() : std::string());
}

std::string qaSingleInstanceID() {
  if (!config::QAEnabled()) return std::string(kLockID);
  std::string name = strings::TrimSpace(Getenv("KESTROVA_QA_INSTANCE"));
  if (name.empty()) name = "qa";
  std::string id(kLockID);
  id += ".qa.";
  id += sanitizeLockID(name);
  return id;
}

std::string sanitizeLockID(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto [r, w] = utf8::Decode(s);
    if (w == 0) break;
    bool keep = w == 1 && ((r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') || r == '-' ||
                           r == '.');
    out += keep ? static_cast<char>(r) : '_';
    s.remove_prefix(w);
  }
  return out;
}

}  // namespace kx::app::qaharness
