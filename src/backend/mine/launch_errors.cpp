#include "backend/mine/launch_errors.h"

#include <vector>

#include "core/goformat.h"
#include "core/strings.h"

namespace kx::mine {

using strings::Contains;
using strings::Join;
using strings::Split;
using strings::ToLower;
using strings::TrimSpace;
using strings::TrimSpaceView;

std::string extractUnknownHost(std::string_view log) {
  for (const auto& line : Split(log, "\n")) {
    auto t = TrimSpaceView(line);
    auto at = t.find("UnknownHostException:");
    if (at == std::string_view::npos) continue;
    if (auto host = TrimSpace(t.substr(at + std::string_view("UnknownHostException:").size())); !host.empty())
      return host;
  }
  return {};
}

std::string summarizeModConflict(std::string_view log) {
  std::vector<std::string> incompatible, unsuitable;
  for (const auto& line : Split(log, "\n")) {
    auto t = TrimSpace(line);
    if (t.empty()) continue;
    if (Contains(t, "is incompatible with"))
      incompatible.push_back(t);
    else if (Contains(t, "cannot be loaded") && Contains(ToLower(t), "file mods\\"))
      unsuitable.push_back(t);
  }
  auto firstTwo = [](std::vector<std::string> v) {
    if (v.size() > 2) v.resize(2);
    return Join(v, " | ");
  };
  std::vector<std::string> parts;
  if (!incompatible.empty()) parts.push_back("Обнаружены несовместимые моды: " + firstTwo(incompatible));
  if (!unsuitable.empty()) parts.push_back("Также найдены неподходящие jar-файлы: " + firstTwo(unsuitable));
  return TrimSpace(Join(parts, " "));
}

std::string firstNonEmptyLine(std::string_view text) {
  for (const auto& line : Split(text, "\n"))
    if (auto t = TrimSpace(line); !t.empty()) return t;
  return {};
}

std::string HumanizeMinecraftFailureMessage(std::string_view errText, std::string_view logText) {
  auto err = TrimSpace(errText);
  auto log = TrimSpace(logText);
  if (auto host = extractUnknownHost(log); !host.empty())
    return Sprintf(
        "Не удалось скачать обязательные файлы Minecraft/модлоадера: DNS не смог найти хост %s. Проверь интернет, "
        "DNS, VPN/прокси и блокировки фаервола/антивируса.",
        Quote(host));
  auto lower = ToLower(log);
  if (Contains(lower, "download_mojmaps") && Contains(lower, kLauncherMetaHost))
    return "Forge/NeoForge не смог скачать Mojang mappings с " + std::string(kLauncherMetaHost) +
           ". Обычно это проблема сети, DNS или блокировки соединения.";
  if (Contains(log, "MissingRequiredOptionsException") && Contains(log, "fml."))
    return "Модлоадер установлен некорректно: в командной строке запуска не хватило обязательных fml.* параметров. "
           "Переустанови модлоадер или обнови профиль запуска.";
  if (Contains(log, "Mod loading has failed") || Contains(log, "Incompatibilities between mods:")) {
    if (auto s = summarizeModConflict(log); !s.empty()) return s;
    return "Игра запустилась, но загрузка модов сорвалась из-за несовместимых или неподходящих модов. Открой "
           "crash-report/launcher-log и убери конфликтующие jar-файлы.";
  }
  if (!err.empty()) return err;
  if (!log.empty()) return firstNonEmptyLine(log);
  return "Minecraft завершился с ошибкой.";
}

}  // namespace kx::mine
