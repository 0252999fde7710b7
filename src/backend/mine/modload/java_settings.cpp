#include "backend/mine/modload/java_settings.h"

#include "backend/mine/modload/packcache/packcache.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/strings.h"

namespace kx::mine::modload {

namespace {

constexpr std::string_view kFileName = "java.json";
constexpr size_t kMaxArgsText = 4096;

std::string settingsPath(std::string_view packDir) {
  return JoinPath({packcache::root(packDir), std::string(kFileName)});
}

// Options that would replace the class path or the main class the launch
// puts after the JVM arguments: the game would not start as itself.
bool takesOverTheLaunch(std::string_view arg) {
  for (std::string_view o : {"-cp", "-classpath", "--class-path", "-jar", "-m", "--module"})
    if (arg == o || (arg.starts_with(o) && arg.size() > o.size() && arg[o.size()] == '=')) return true;
  return false;
}

}  // namespace

const std::vector<std::string>& PackJavaRuntimes() {
  // The majors the runtime installer keeps as they are (older ones are
  // raised to the next of these).
  static const std::vector<std::string> kRuntimes{"8", "17", "21", "25"};
  return kRuntimes;
}

Result<std::vector<std::string>> SplitJavaArgs(std::string_view text) {
  if (text.size() > kMaxArgsText)
    return Fail("Аргументы Java слишком длинные: не больше " + std::to_string(kMaxArgsText) + " символов");
  std::vector<std::string> out;
  std::string word;
  bool inWord = false;
  char quote = 0;
  auto control = [](char ch) {
    const auto u = static_cast<unsigned char>(ch);
    return u < 0x20 || u == 0x7f;
  };
  const auto refuseControl = [] { return Fail(std::string("Аргументы Java не могут содержать управляющие символы")); };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r';
    // Lines and tabs part arguments; inside an argument they, like every
    // other control character, would reach the game's command line.
    if (control(c) && !(blank && quote == 0)) return refuseControl();
    if (quote == '\'') {
      if (c == '\'') quote = 0;
      else word += c;
      continue;
    }
    if (quote == '"') {
      if (c == '"') {
        quote = 0;
      } else if (c == '\\' && i + 1 < text.size() && (text[i + 1] == '"' || text[i + 1] == '\\')) {
        word += text[++i];
      } else {
        word += c;
      }
      continue;
    }
    if (blank) {
      if (inWord) out.push_back(std::move(word));
      word.clear();
      inWord = false;
      continue;
    }
    inWord = true;
    if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '\\') {
      if (i + 1 >= text.size()) return Fail(std::string("Аргументы Java кончаются обратной косой чертой"));
      // An escaped character lands in the argument as it is, a line or a
      // tab too.
      if (control(text[i + 1])) return refuseControl();
      word += text[++i];
    } else {
      word += c;
    }
  }
  if (quote) return Fail(std::string("В аргументах Java не закрыта кавычка ") + quote);
  if (inWord) out.push_back(std::move(word));
  for (const auto& a : out) {
    if (!a.starts_with("-"))
      return Fail("Аргумент Java «" + a + "» не параметр JVM: каждый аргумент начинается с «-»");
    if (takesOverTheLaunch(a))
      return Fail("Аргумент Java «" + a + "» заменил бы класс игры или путь к её классам и не принимается");
  }
  return out;
}

Result<int> PackJavaMajor(std::string_view runtime) {
  const std::string r = strings::TrimSpace(runtime);
  if (r.empty()) return 0;
  for (const auto& known : PackJavaRuntimes())
    if (r == known) return std::stoi(known);
  return Fail("Неизвестная среда Java «" + r + "»: выберите автоматический выбор или Java " +
              strings::Join(PackJavaRuntimes(), ", "));
}

Result<PackJavaSettings> ReadPackJavaSettings(std::string_view packDir) {
  const std::string path = settingsPath(packDir);
  auto data = ReadFile(path);
  if (!data) {
    if (IsNotExist(data.error())) return PackJavaSettings{};
    return Fail(data.error());
  }
  PackJavaSettings s;
  if (auto st = json::Unmarshal(*data, s); !st) return Fail(Error("java settings " + path + ": " + st.error().message()));
  return s;
}

Result<PackJavaSettings> WritePackJavaSettings(std::string_view packDir, const PackJavaSettings& in) {
  PackJavaSettings s{strings::TrimSpace(in.Args), strings::TrimSpace(in.Runtime)};
  (void)KX_TRY(SplitJavaArgs(s.Args));
  (void)KX_TRY(PackJavaMajor(s.Runtime));
  KX_CHECK(MkdirAll(packcache::root(packDir), 0755));
  KX_CHECK(WriteFileAtomic(settingsPath(packDir), json::Marshal(s)));
  return s;
}

Result<PackJavaLaunch> PackJavaLaunchSettings(std::string_view packDir) {
  const PackJavaSettings s = KX_TRY(ReadPackJavaSettings(packDir));
  // A file changed by hand is held to the same rules as the page's save.
  return PackJavaLaunch{KX_TRY(SplitJavaArgs(s.Args)), KX_TRY(PackJavaMajor(s.Runtime))};
}

}  // namespace kx::mine::modload
