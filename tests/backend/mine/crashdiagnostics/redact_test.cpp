/*
 * Checks how secrets are masked before log text or launch arguments are shown, in two ways.
 * RedactSensitiveData, maskLine and RedactArgs recognise a secret by the flag, property or key in
 * front of it. LaunchSecrets instead collects the literal values of one launch, and MaskLaunchLine
 * replaces those wherever they occur, with no key needed.
 */
#include <gtest/gtest.h>

#include "backend/mine/crashdiagnostics/service.h"

namespace kx::mine::crashdiagnostics {
namespace {

// Flags and -D properties come out in one fixed spelling, so "--ACCESSTOKEN   tok" becomes
// "--accessToken [REDACTED]" and the session.token property turns into access.token. Key and value
// pairs keep their key and separator as written. A value runs to the next blank: "abc123&x" goes
// as a whole, while " tail" stays.
TEST(RedactSensitiveData, MasksEachKindOfSecret) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"   \t ", ""},
      {"  plain line  ", "plain line"},
      {"--accessToken eyJabc.def --version 1.20", "--accessToken [REDACTED] --version 1.20"},
      {"--ACCESSTOKEN   tok", "--accessToken [REDACTED]"},
      {"--uuid 0123abcd --session s3cr3t", "--uuid [REDACTED] --session [REDACTED]"},
      {"-Dminecraft.session.token=abc rest", "-Dminecraft.access.token=[REDACTED] rest"},
      {"-dMinecraft.Access.Token=abc", "-Dminecraft.access.token=[REDACTED]"},
      {"Authorization: Bearer abc.DEF-ghi_~+/==", "Authorization: Bearer [REDACTED]"},
      {"bearer xyz and bearer uvw", "Bearer [REDACTED] and Bearer [REDACTED]"},
      {"refresh_token=abc123&x", "refresh_token=[REDACTED]"},
      {"refreshToken : value tail", "refreshToken : [REDACTED] tail"},
      {"password=hunter2 cookie: a=b", "password=[REDACTED] cookie: [REDACTED]"},
      {"session-id=42", "session-id=[REDACTED]"},
      {"[Render thread/INFO]: Setting user: Steve", "[Render thread/INFO]: Setting user: Steve"},
      {"no secret in a token word alone", "no secret in a token word alone"},
      // Any case, and the characters outside ASCII that fold onto a
      // trigger word's letters, pass the quick look at a line too.
      {"PASSWORD=hunter2", "PASSWORD=[REDACTED]"},
      {"--accessTo\u212Aen abc", "--accessToken [REDACTED]"},
      {"pa\u017F\u017Fword=hunter2", "pa\u017F\u017Fword=[REDACTED]"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactSensitiveData(c.in), c.want) << c.in;
}

// Unlike RedactSensitiveData, which trims its input, maskLine leaves the leading tab and the
// trailing blanks alone.
TEST(RedactSensitiveData, MaskLineKeepsTheLineAsItStands) {
  EXPECT_EQ(maskLine("\tjava_command: net.Main --accessToken abc  "),
            "\tjava_command: net.Main --accessToken [REDACTED]  ");
  EXPECT_EQ(maskLine("  at x.y(Z.java:1)"), "  at x.y(Z.java:1)");
}

// The launch's own values, taken from its arguments and its extra
// secrets, are masked in any words around them; values too short to be a
// secret are not taken.
TEST(LaunchSecrets, FromTheArgumentsAndTheExtraValues) {
  SessionInfo info;
  info.JVMArgs = {"-Xmx2G", "-Dminecraft.api.session.token=sessABCDEFGH", "-Dother=plainvalue1"};
  // The padded token must be trimmed before it is stored, and "short" is dropped for its length.
  // The user name is not taken, since its flag does not mark a secret.
  info.GameArgs = {"--username", "Steve", "--ACCESSTOKEN", " accQ7ZxW2pLm ", "--session", "short", "--clientToken",
                   "cliTOKEN12345"};
  // The empty value is skipped, and the last one repeats the access token from the game arguments,
  // so it must not appear twice.
  info.Secrets = {"refreshR3fr3sh99", "", "accQ7ZxW2pLm"};
  // Vector equality also fixes the order: JVM arguments, game arguments, then the extra values.
  EXPECT_EQ(LaunchSecrets(info),
            (std::vector<std::string>{"sessABCDEFGH", "accQ7ZxW2pLm", "cliTOKEN12345", "refreshR3fr3sh99"}));
  EXPECT_EQ(MaskLaunchLine("token accQ7ZxW2pLm, again accQ7ZxW2pLmaccQ7ZxW2pLm; refresh=refreshR3fr3sh99",
                           LaunchSecrets(info)),
            "token [REDACTED], again [REDACTED][REDACTED]; refresh=[REDACTED]");
}

// A secret flag masks the element after it, and here the flag keeps its own case and blanks. A
// flag at the end has nothing to mask, so "--uuid" stays. Other elements go through the text
// rules, which trim them and mask a flag and value held in one string.
TEST(RedactArgs, MasksFlagValuesAndProperties) {
  using V = std::vector<std::string>;
  struct Case {
    V in, want;
  } cases[] = {
      {{}, {}},
      {{"--accessToken", "tok", "--version", "1.20"}, {"--accessToken", "[REDACTED]", "--version", "1.20"}},
      {{" --UUID ", "u", "--token", "t", "--session", "s"},
       {" --UUID ", "[REDACTED]", "--token", "[REDACTED]", "--session", "[REDACTED]"}},
      {{"--width", "--uuid"}, {"--width", "--uuid"}},
      {{"-Dminecraft.access.token=abc=def", "-Dminecraft.launcher.brand=x"},
       {"-Dminecraft.access.token=[REDACTED]", "-Dminecraft.launcher.brand=x"}},
      {{"  -Xmx2G  ", "--accessToken tok"}, {"-Xmx2G", "--accessToken [REDACTED]"}},
      {{"password=x"}, {"password=[REDACTED]"}},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactArgs(c.in), c.want) << ::testing::PrintToString(c.in);
}

}  // namespace
}  // namespace kx::mine::crashdiagnostics
