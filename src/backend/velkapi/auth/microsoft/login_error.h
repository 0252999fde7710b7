#pragma once
// Why a Microsoft sign-in failed, in a short code for the page and a
// Russian text for the user; and the auth trace, one line per step of a
// sign-in in the process log and in a day file beside the executable.
#include <optional>
#include <string>
#include <string_view>

#include "core/daytrace.h"
#include "core/error.h"
#include "core/goformat.h"

namespace kx::velkapi::auth::microsoft {

// The detail of a sign-in failure. Carried by an Error whose text is Text
// alone, or Text, " (", the cause's text and ")"; the cause stays in the
// chain so deadline and cancellation tests see through it.
struct LoginError : ErrorDetail {
  std::string Code;
  std::string Text;
  std::optional<kx::Error> Err;
};

// An error carrying a LoginError.
kx::Error NewLoginError(std::string code, std::string text, std::optional<kx::Error> cause);
// The LoginError of err or of one of its causes.
const LoginError* AsLoginError(const kx::Error& err);

// Codes and their texts.
std::string loginErrorText(std::string_view code);

// Every failure of a Microsoft sign-in becomes a LoginError; none for none.
std::optional<kx::Error> ClassifyLoginError(const std::optional<kx::Error>& err);
kx::Error ClassifyLoginError(const kx::Error& err);
// A known Xbox refusal number in the error's text, else none.
std::optional<kx::Error> xstsError(const kx::Error& err);
// The maker's refusal of a Minecraft token.
kx::Error velkAPILoginError(std::string_view message);
// Names the Microsoft account in the text of le.
kx::Error withMicrosoftAccount(const kx::Error& le, std::string_view email);
// text unless it is blank or holds no Cyrillic letter; then fallback.
std::string nonEmptyText(std::string_view text, std::string_view fallback);

// The auth trace ("auth-trace-YYYYMMDD.log").
DayTrace& authTrace();
std::string authTracePath();
void authTraceLine(const std::string& message);
template <class... A>
void authTracef(std::string_view format, const A&... args) {
  authTraceLine(Sprintf(format, args...));
}

}  // namespace kx::velkapi::auth::microsoft
