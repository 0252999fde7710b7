/*
 * Checks the text shown to a player after a failed launch, comparing whole strings, so a changed
 * word or separator fails a row. HumanizeMinecraftFailureMessage gets an error text and a log. The
 * second test calls the helpers for mod conflicts, host names and first lines directly, on inputs
 * that are awkward to reach through the full message.
 */
#include <gtest/gtest.h>

#include "backend/mine/launch_errors.h"

namespace kx::mine {
namespace {

// The rows pin the order of choices: known patterns in the log come first, then the trimmed error
// text, then the first non-blank log line, then a fixed sentence. In the conflict row the log
// names three pairs, yet the message keeps two, joined by " | ".
TEST(HumanizeMinecraftFailureMessage, FirstRuleThatApplies) {
  const std::string modsFallback =
      "Игра запустилась, но загрузка модов сорвалась из-за несовместимых или неподходящих модов. Открой "
      "crash-report/launcher-log и убери конфликтующие jar-файлы.";
  struct Case {
    std::string name, err, log, want;
  } cases[] = {
      {"unknown host", "exit status 1",
       "x\njava.net.UnknownHostException:\n  java.net.UnknownHostException: libraries.example.net  \n",
       "Не удалось скачать обязательные файлы Minecraft/модлоадера: DNS не смог найти хост \"libraries.example.net\". "
       "Проверь интернет, DNS, VPN/прокси и блокировки фаервола/антивируса."},
      {"mappings", "e", "Task DOWNLOAD_MOJMAPS failed: https://LAUNCHERMETA.mojang.com/v1/x.json",
       "Forge/NeoForge не смог скачать Mojang mappings с launchermeta.mojang.com. Обычно это проблема сети, DNS или "
       "блокировки соединения."},
      {"missing fml options", "e",
       "joptsimple.MissingRequiredOptionsException: Missing required option(s) [fml.forgeVersion]",
       "Модлоадер установлен некорректно: в командной строке запуска не хватило обязательных fml.* параметров. "
       "Переустанови модлоадер или обнови профиль запуска."},
      {"fml in another case does not count", "the error", "MissingRequiredOptionsException FML.x", "the error"},
      {"mod conflict summary", "e",
       "Incompatibilities between mods:\n a is incompatible with b\n c is incompatible with d\n e is incompatible with "
       "f\n",
       "Обнаружены несовместимые моды: a is incompatible with b | c is incompatible with d"},
      {"mod loading without details", "e", "Mod loading has failed", modsFallback},
      {"the error text", "  boom  ", "[main/INFO]: hi", "boom"},
      {"the error text is never searched", "UnknownHostException: x", "", "UnknownHostException: x"},
      {"first log line", "", "\n  \n  first line \nsecond", "first line"},
      {"nothing", " ", " \n ", "Minecraft завершился с ошибкой."},
  };
  for (const auto& c : cases) EXPECT_EQ(HumanizeMinecraftFailureMessage(c.err, c.log), c.want) << c.name;
}

// Both lists stop at two entries and are joined by one space when both are present. "File mods\"
// matches in either case but needs the backslash: the same line with "mods/" yields an empty
// summary.
TEST(SummarizeModConflict, IncompatibleAndUnsuitableJars) {
  struct Case {
    std::string log, want;
  } cases[] = {
      {"", ""},
      {"a is incompatible with b", "Обнаружены несовместимые моды: a is incompatible with b"},
      {"File mods\\x.jar cannot be loaded\nfile MODS\\y.jar cannot be loaded\nfile mods\\z.jar cannot be loaded\n"
       "file mods/w.jar cannot be loaded",
       "Также найдены неподходящие jar-файлы: File mods\\x.jar cannot be loaded | file MODS\\y.jar cannot be loaded"},
      {"a is incompatible with b\nfile mods\\x.jar cannot be loaded",
       "Обнаружены несовместимые моды: a is incompatible with b Также найдены неподходящие jar-файлы: file "
       "mods\\x.jar cannot be loaded"},
      {"file mods/x.jar cannot be loaded", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(summarizeModConflict(c.log), c.want) << c.log;
  // The first match has nothing after its colon, so the search moves on to the next one; blanks
  // inside the result stay.
  EXPECT_EQ(extractUnknownHost("UnknownHostException:\nfoo UnknownHostException:  h.example  x"), "h.example  x");
  EXPECT_EQ(firstNonEmptyLine(" \n\t\n"), "");
}

}  // namespace
}  // namespace kx::mine
