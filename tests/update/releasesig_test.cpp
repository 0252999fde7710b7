// Release package signatures: the primitive against RFC 8032, texts signed
// by two signers we did not write, and the edge cases of the check.
#include "internal/releasesig/releasesig.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/strings.h"
#include "support/env.h"
#include "support/shell.h"
#include "support/tempdir.h"
#include "test_keys.h"
#include "update_signature.h"

namespace kx::launcher::testing {
namespace {

using kx::testing::EnvGuard;
using kx::testing::ShellOutput;
using kx::testing::Slurp;
using kx::testing::TempDir;

constexpr std::string_view kDigest = "3f6c0a5bd4e8c1a2b7f90d1e2c3b4a5968778695a4b3c2d1e0f9a8b7c6d5e4f3";

std::string releaseMessage() { return releasesig::Message("1.4.0", "linux", "appimage", kDigest, 123456789); }

TEST(ReleaseSig, RFC8032FirstVector) {
  const std::string pub = Unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const std::string sigBytes = Unhex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2"
      "4655141438e7a100b");
  releasesig::PublicKey key{};
  std::copy(pub.begin(), pub.end(), key.begin());
  auto sig = releasesig::DecodeSignature(Hex(sigBytes));
  ASSERT_TRUE(sig);
  EXPECT_TRUE(releasesig::VerifyEd25519(key, "", *sig));
  // Any other message, or one flipped bit of the signature, fails.
  EXPECT_FALSE(releasesig::VerifyEd25519(key, "\n", *sig));
  auto bad = *sig;
  bad[10] ^= 1;
  EXPECT_FALSE(releasesig::VerifyEd25519(key, "", bad));
}

TEST(ReleaseSig, MessageLines) {
  const std::string want =
      "kestrova-launcher-package/v1\nversion=1.4.0\nplatform=linux\nkind=appimage\nsha256=abcdef\nsize=0";
  EXPECT_EQ(releasesig::Message("1.4.0", "linux", "appimage", "abcdef", 0), want);
  EXPECT_EQ(releasesig::Message(" V1.4.0 ", " Linux", "AppImage ", " ABCDEF ", 0), want);
  EXPECT_EQ(releasesig::Message("\tv1.4.0\n", "linux", "appimage", "abcdef", 0), want);
  EXPECT_NE(releasesig::Message("vv1.4.0", "linux", "appimage", "abcdef", 0).find("\nversion=v1.4.0\n"),
            std::string::npos);
  EXPECT_NE(releasesig::Message("v", "linux", "deb", "x", -5).find("\nversion=\n"), std::string::npos);
  EXPECT_TRUE(releasesig::Message("v", "linux", "deb", "x", -5).ends_with("\nsize=-5"));
}

// A signer we did not write signs the message file and prints the public
// key (padded base64) and the signature (hex) on two lines. Keys are made
// until the signature's base64 holds "+" or "/", so that the URL-safe
// forms differ from the standard ones.
struct PeerSignature {
  std::string pub, sigHex;
};

PeerSignature signWithPython(const TempDir& dir, const std::string& message) {
  const std::string msg = dir.Write("msg", message);
  const std::string script = dir.Write("sign.py", R"(import base64, sys
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives import serialization
msg = open(sys.argv[1], 'rb').read()
while True:
    k = Ed25519PrivateKey.generate()
    sig = k.sign(msg)
    b = base64.b64encode(sig).decode()
    if '+' in b or '/' in b:
        break
pub = k.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
print(base64.b64encode(pub).decode())
print(sig.hex())
)");
  std::string out = ShellOutput("python3 " + script + " " + msg);
  auto nl = out.find('\n');
  return {out.substr(0, nl), std::string(strings::TrimSpace(out.substr(nl + 1)))};
}

PeerSignature signWithOpenSSL(const TempDir& dir, const std::string& message) {
  const std::string msg = dir.Write("msg", message);
  const std::string d = dir.path();
  std::string out = ShellOutput("cd " + d + " && for i in $(seq 1 200); do "
                                "openssl genpkey -algorithm ed25519 -out key.pem 2>/dev/null && "
                                "openssl pkeyutl -sign -rawin -inkey key.pem -in msg -out sig && "
                                "if base64 -w0 sig | grep -q '[+/]'; then break; fi; done; "
                                "openssl pkey -in key.pem -pubout -outform DER | tail -c 32 | base64 -w0; echo; "
                                "od -An -v -tx1 sig | tr -d ' \\n'");
  auto nl = out.find('\n');
  return {out.substr(0, nl), std::string(strings::TrimSpace(out.substr(nl + 1)))};
}

TEST(ReleaseSig, PeerSignaturesVerifyInEveryForm) {
  const std::string message = releaseMessage();
  for (auto [name, signer] : {std::pair{"python3-cryptography", &signWithPython},
                              std::pair{"openssl pkeyutl", &signWithOpenSSL}}) {
    SCOPED_TRACE(name);
    TempDir dir;
    const PeerSignature peer = signer(dir, message);
    ASSERT_EQ(peer.pub.size(), 44u);
    ASSERT_EQ(peer.sigHex.size(), 128u);
    const std::string raw = Unhex(peer.sigHex);
    const std::vector<std::pair<std::string, std::string>> forms = {
        {"hex", peer.sigHex},
        {"HEX", Hex(raw, true)},
        {"std padded", Base64(raw, false, true)},
        {"std raw", Base64(raw, false, false)},
        {"url padded", Base64(raw, true, true)},
        {"url raw", Base64(raw, true, false)},
        {"blanks around", "  " + Base64(raw, false, true) + "\n"},
    };
    EXPECT_EQ(forms[2].second.size(), 88u);
    EXPECT_EQ(forms[3].second.size(), 86u);
    EXPECT_NE(forms[4].second, forms[2].second);
    for (const auto& [form, text] : forms) {
      SCOPED_TRACE(form);
      auto st = releasesig::VerifyWithBuiltin({peer.pub}, "1.4.0", "linux", "appimage", kDigest, 123456789, text, {});
      EXPECT_TRUE(st) << st.error().message();
    }
    // The same signature does not cover another size.
    auto st = releasesig::VerifyWithBuiltin({peer.pub}, "1.4.0", "linux", "appimage", kDigest, 123456788,
                                            peer.sigHex, {});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "подпись пакета appimage 1.4.0 (linux) не сходится ни с одним ключом");
  }
}

TEST(ReleaseSig, EdgeCases) {
  TestKey maker, qa, stranger;
  const std::string good = releaseMessage();
  const std::string lower = releasesig::Message("1.4.0", "linux", "deb", kDigest, 0);
  struct Case {
    std::string name;
    std::vector<std::string> builtin, extra;
    std::string version, platform, kind, sha;
    std::int64_t size;
    std::string signature;
    std::string wantErr;  // "" for success
  };
  const std::string sigGood = Base64(maker.Sign(good), false, true);
  const std::string notHex(128, 'z');
  const std::vector<Case> cases = {
      {"good", {maker.PublicBase64()}, {}, "1.4.0", "linux", "appimage", std::string(kDigest), 123456789, sigGood, ""},
      {"version written v and V with blanks", {maker.PublicBase64()}, {}, " V1.4.0 ", "linux", "appimage",
       std::string(kDigest), 123456789, sigGood, ""},
      {"upper-case kind and digest", {maker.PublicBase64()}, {}, "v1.4.0", "LINUX", "APPIMAGE",
       strings::ASCIIToUpper(kDigest), 123456789, sigGood, ""},
      {"size 0 line", {maker.PublicBase64()}, {}, "1.4.0", "linux", "deb", std::string(kDigest), 0,
       Hex(maker.Sign(lower)), ""},
      {"trailing line feed signed", {maker.PublicBase64()}, {}, "1.4.0", "linux", "appimage", std::string(kDigest),
       123456789, Hex(maker.Sign(good + "\n")),
       "подпись пакета appimage 1.4.0 (linux) не сходится ни с одним ключом"},
      {"128 characters, not hex", {maker.PublicBase64()}, {}, "1.4.0", "linux", "appimage", std::string(kDigest),
       123456789, notHex, "подпись пакета в неизвестном формате"},
      {"base64 of 63 bytes", {maker.PublicBase64()}, {}, "1.4.0", "linux", "appimage", std::string(kDigest),
       123456789, Base64(std::string(63, 'x'), false, true), "подпись пакета в неизвестном формате"},
      {"empty signature", {maker.PublicBase64()}, {}, "1.4.0", "linux", "appimage", std::string(kDigest), 123456789,
       "  ", "пакет не подписан"},
      {"no key beats no signature", {"__RELEASE_KEY__"}, {}, "1.4.0", "linux", "appimage", std::string(kDigest),
       123456789, "", "в сборке нет ключа подписи релизов"},
      {"placeholder and bad keys skipped", {"__x", "", "not base64!", Base64("short", false, true)}, {}, "1.4.0",
       "linux", "appimage", std::string(kDigest), 123456789, sigGood, "в сборке нет ключа подписи релизов"},
      {"extra key after a placeholder", {"__x"}, {" " + qa.PublicBase64() + " "}, "1.4.0", "linux", "appimage",
       std::string(kDigest), 123456789, Base64(qa.Sign(good), true, false), ""},
      {"extra key after a built-in one that refuses", {stranger.PublicBase64()}, {qa.PublicBase64()}, "1.4.0",
       "linux", "appimage", std::string(kDigest), 123456789, Hex(qa.Sign(good)), ""},
      {"wrong key names the values as given", {stranger.PublicBase64()}, {}, " V1.4.0", "Linux", "AppImage",
       std::string(kDigest), 123456789, sigGood, "подпись пакета AppImage  V1.4.0 (Linux) не сходится ни с одним ключом"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = releasesig::VerifyWithBuiltin(c.builtin, c.version, c.platform, c.kind, c.sha, c.size, c.signature,
                                            c.extra);
    if (c.wantErr.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.wantErr);
    }
  }
  EXPECT_EQ(releasesig::KeysFrom({maker.PublicBase64(), "__x"}, {qa.PublicBase64()}).size(), 2u);
}

TEST(ReleaseSig, QAKeyOnlyInQAMode) {
  TestKey qa;
  std::string digest(kDigest);
  digest += '\t';
  launcherArtifactRecord a{.kind = " AppImage ", .platform = "", .url = "https://cdn.example/x.AppImage",
                           .size = 77, .sha256 = digest};
  // The adapter passes platform "linux" for an empty one and the kind as
  // the release check normalises it.
  a.signature = Hex(qa.Sign(releasesig::Message("2.0.0", "linux", "appimage", kDigest, 77)));
  struct Case {
    const char* qaMode;
    const char* key;
    bool keyUsed;
  };
  for (const Case& c : {Case{"1", "qa", true}, Case{"0", "qa", false}, Case{"1", "", false}}) {
    SCOPED_TRACE(std::string(c.qaMode) + "/" + c.key);
    EnvGuard env;
    env.Set("KESTROVA_QA", c.qaMode);
    env.Set("KESTROVA_QA_RELEASE_PUBKEY", *c.key ? "  " + qa.PublicBase64() + "\n" : "  ");
    EXPECT_EQ(launcherReleaseExtraKeys().size(), c.keyUsed ? 1u : 0u);
    auto st = verifyLauncherPackageSignature("2.0.0", a);
    if (c.keyUsed) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      // A build configured without a release key has no key at all;
      // one with a key finds that it did not make this signature.
      const bool builtinKey = !releasesig::Keys({}).empty();
      EXPECT_EQ(st.error().message(), builtinKey ? "подпись пакета appimage 2.0.0 (linux) не сходится ни с одним ключом"
                                                 : "в сборке нет ключа подписи релизов");
    }
  }
}

}  // namespace
}  // namespace kx::launcher::testing
