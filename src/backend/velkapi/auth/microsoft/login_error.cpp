/*
 * Turns the failures of a Microsoft sign-in into errors that carry a short code and a Russian
 * text, and writes the sign-in trace. ClassifyLoginError handles errors from the sign-in steps,
 * looking first for a detail already in the cause chain, then for an Xbox refusal number, then for
 * known fragments of the message. velkAPILoginError does the same for a refusal message from the
 * API. Both build their result through NewLoginError, which keeps the original error as the cause.
 * The matching relies on the wording that doJSON in mojang.cpp gives its failures, so the two have
 * to change together.
 */
#include "backend/velkapi/auth/microsoft/login_error.h"

#include <re2/re2.h>

#include <array>
#include <charconv>
#include <utility>

#include "core/context.h"
#include "core/log.h"
#include "core/strings.h"
#include "core/utf8.h"

namespace kx::velkapi::auth::microsoft {

namespace {

constexpr std::string_view kNoJavaText =
    "На этом Microsoft-аккаунте нет Minecraft: Java Edition. Купите игру на https://www.minecraft.net или войдите "
    "по почте и паролю Kestrova";
constexpr std::string_view kNoXboxProfileText =
    "У этого Microsoft-аккаунта нет профиля Xbox. Создайте его на https://www.xbox.com (бесплатно) и повторите вход";
constexpr std::string_view kVelkAPIRefused = "Kestrova не принял Microsoft-аккаунт";

// Codes and their texts, searched from the top. The "unknown" row has to stay last because
// loginErrorText falls back to the last row, and the size 12 has to equal the number of rows: a
// larger size would leave an empty pair at the end, and the fallback text would be blank.
constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kTexts = {{
    {"timeout", "Время ожидания входа истекло — повторите и завершите вход в браузере"},
    {"cancelled", "Вход в браузере отменён"},
    {"network",
     "Нет связи с серверами Microsoft/Xbox/Mojang. Проверьте интернет, VPN или антивирус и попробуйте снова"},
    {"invalid_mskey", "Не удалось подтвердить Microsoft-аккаунт у Mojang: сессия истекла, войдите ещё раз"},
    {"no_java_edition", kNoJavaText},
    {"no_profile",
     "Minecraft: Java Edition куплена, но профиль (ник) ещё не создан — запустите официальный лаунчер Minecraft один "
     "раз и придумайте ник"},
    {"xbox_banned", "Этот аккаунт заблокирован в Xbox Live"},
    {"no_xbox_profile", kNoXboxProfileText},
    {"xbox_region", "Xbox Live недоступен для региона этого аккаунта"},
    {"child_account",
     "Аккаунт детский: добавьте его в семейную группу Microsoft со взрослого аккаунта, иначе Xbox Live не пускает"},
    {"velkapi", kVelkAPIRefused},
    {"unknown", "Не удалось войти с помощью Microsoft"},
}};

// The text is looked up before code is moved from; in the other order the lookup would see an
// emptied string.
kx::Error classified(std::string code, const kx::Error& cause) {
  std::string text = loginErrorText(code);
  return NewLoginError(std::move(code), std::move(text), cause);
}

bool containsAny(std::string_view s, std::initializer_list<std::string_view> subs) {
  for (auto sub : subs) {
    if (strings::Contains(s, sub)) return true;
  }
  return false;
}

}  // namespace

kx::Error NewLoginError(std::string code, std::string text, std::optional<kx::Error> cause) {
  auto le = std::make_shared<LoginError>();
  le->Code = std::move(code);
  // Copied rather than moved, since text is still needed below for the message of the error
  // itself.
  le->Text = text;
  le->Err = cause;
  if (!cause) return kx::Error(std::move(text), std::move(le));
  std::string full = text + " (" + cause->message() + ")";
  return kx::Error(std::move(full), std::move(le), *cause);
}

const LoginError* AsLoginError(const kx::Error& err) { return As<LoginError>(err); }

std::string loginErrorText(std::string_view code) {
  for (const auto& [c, t] : kTexts) {
    if (c == code) return std::string(t);
  }
  // A code that is not in the table gets the text of "unknown", so the result is not blank.
  return std::string(kTexts.back().second);
}

kx::Error ClassifyLoginError(const kx::Error& err) {
  // The chain's own LoginError is found by walking the causes, so the
  // wrapped one keeps its code and text.
  for (const kx::Error* e = &err; e; e = e->cause()) {
    // Returns the link that holds the detail, not err itself: wrappers added around it are
    // dropped, while its own causes stay. Classifying an already classified error therefore
    // changes nothing.
    if (dynamic_cast<const LoginError*>(e->detail())) return *e;
  }
  // Lowered once, so each fragment looked for below has to be written in lower case.
  const std::string text = strings::ToLower(err.message());
  // The order of the tests decides the code. Deadline and cancellation come first because their
  // text may also hold a network fragment such as "i/o timeout", which would otherwise turn a
  // timeout into "network".
  if (Is(err, ErrDeadlineExceeded()) || strings::Contains(text, "microsoft login timeout"))
    return classified("timeout", err);
  if (Is(err, ErrCanceled()) || containsAny(text, {"access_denied", "invalid state"}))
    return classified("cancelled", err);
  // Has to precede the "http 401" test: a refusal here reads like "POST .../xsts/authorize http
  // 401: {...}" and would otherwise become "invalid_mskey". A refusal without a known number ends
  // as "unknown".
  if (strings::Contains(text, "xsts/authorize")) {
    if (auto x = xstsError(err)) return *x;
    return classified("unknown", err);
  }
  // The first fragment spans the end of the URL and the status as doJSON prints them, so a 404
  // from another address does not match.
  if (containsAny(text, {"minecraft/profile http 404", "no java edition"})) return classified("no_java_edition", err);
  if (containsAny(text,
                  {"dial tcp", "no such host", "tls", "connection reset", "client.timeout", "i/o timeout", "eof"}))
    return classified("network", err);
  if (containsAny(text, {"invalid mskey", "http 401"})) return classified("invalid_mskey", err);
  return classified("unknown", err);
}

std::optional<kx::Error> ClassifyLoginError(const std::optional<kx::Error>& err) {
  if (!err) return std::nullopt;
  return ClassifyLoginError(*err);
}

// Looks for an unquoted number after "XErr" anywhere in the message, which works because doJSON
// puts the reply body into its failure text. For example, "XErr":2148916233 gives
// "no_xbox_profile".
std::optional<kx::Error> xstsError(const kx::Error& err) {
  static const RE2 pattern(R"re("XErr"\s*:\s*(\d+))re");
  std::string digits;
  if (!RE2::PartialMatch(err.message(), pattern, &digits)) return std::nullopt;
  // 64 bits are needed: the numbers compared below are above 2147483647, the largest 32-bit signed
  // value.
  std::int64_t n = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // A run of digits too long for 64 bits makes from_chars report an error, and the message then
  // counts as holding no known number.
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  switch (n) {
    case 2148916227:
    case 2148916229:
      return classified("xbox_banned", err);
    case 2148916233:
      return classified("no_xbox_profile", err);
    case 2148916235:
      return classified("xbox_region", err);
    case 2148916238:
      return classified("child_account", err);
    default:
      // Left to the caller: ClassifyLoginError makes it "unknown", and minecraftFromMicrosoft
      // passes its original error on.
      return std::nullopt;
  }
}

// The message may carry the raw reply after " | raw=". The part before it is for the user and the
// part after it is searched for a code: with "refused | raw={"code":"no_profile"}" msg is
// "refused" and the code is "no_profile".
kx::Error velkAPILoginError(std::string_view message) {
  std::string msg = strings::TrimSpace(message);
  std::string raw;
  if (auto cut = strings::Cut(msg, " | raw="); cut.found) {
    raw = std::string(cut.after);
    msg = strings::TrimSpace(cut.before);
  }
  // Built after the cut, so the raw reply does not get into the error's text.
  kx::Error cause("velkapi: " + msg);
  static const RE2 codePattern(R"re("code"\s*:\s*"([a-z_]+)")re");
  std::string code;
  if (RE2::PartialMatch(raw, codePattern, &code) &&
      (code == "no_profile" || code == "invalid_mskey" || code == "no_java_edition")) {
    // Just the three listed codes are taken over from the reply; another one falls through to the
    // text tests below. The server's own message is shown if it holds Cyrillic, else the table's
    // text for the code.
    return NewLoginError(code, nonEmptyText(msg, loginErrorText(code)), cause);
  }
  const std::string lower = strings::ToLower(msg);
  if (strings::Contains(lower, "no java edition"))
    return NewLoginError("no_java_edition", loginErrorText("no_java_edition"), cause);
  if (strings::Contains(lower, "invalid mskey"))
    return NewLoginError("invalid_mskey", loginErrorText("invalid_mskey"), cause);
  // Here the server's message is kept in whatever language it came; the fixed text stands in when
  // it is empty.
  return NewLoginError("velkapi", msg.empty() ? std::string(kVelkAPIRefused) : msg, cause);
}

// Returns le unchanged when it has no LoginError, when the address is blank or when the text
// already names it, so a second call does not add the address twice.
kx::Error withMicrosoftAccount(const kx::Error& le, std::string_view email) {
  const LoginError* d = AsLoginError(le);
  const std::string mail = strings::TrimSpace(email);
  if (!d || mail.empty() || strings::Contains(d->Text, mail)) return le;
  // Trailing dots and blanks go first, so that the ". " added next does not double the full stop.
  std::string text(strings::TrimRight(d->Text, ". \t\r\n"));
  text += ". Вход был выполнен в Microsoft-аккаунт " + mail;
  // Rebuilt from Text and Err, not from the error's message, which already ends with the cause in
  // brackets and would then show it twice.
  return NewLoginError(d->Code, std::move(text), d->Err);
}

std::string nonEmptyText(std::string_view text, std::string_view fallback) {
  if (strings::TrimSpace(text).empty()) return std::string(fallback);
  std::string_view s = text;
  while (!s.empty()) {
    auto [r, w] = utf8::Decode(s);
    // One character from U+0400 to U+04FF is enough: "HTTP 500: ошибка" is kept whole, "bad token"
    // gives the fallback.
    if (r >= 0x0400 && r <= 0x04FF) return std::string(text);
    s.remove_prefix(w);
  }
  return std::string(fallback);
}

DayTrace& authTrace() { return SharedDayTrace("auth-trace-"); }

std::string authTracePath() { return authTrace().PathFor(SystemClock().Now()); }

void authTraceLine(const std::string& message) {
  // Passed as an argument and not as the format, so a percent sign in the message is printed as it
  // is.
  log::Printf("[msauth] %s", message);
  // The day trace serialises its own file writes.
  authTrace().Write(message);
}

}  // namespace kx::velkapi::auth::microsoft
