// The carried agent is a working java agent that points a game's session
// requests at the authentication root and makes the root's key the one
// textures are checked against.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>

#include "backend/velkapi/authlib/embedded.h"
#include "backend/velkapi/authlib/jar_fixture.h"
#include "core/files.h"
#include "support/http_server.h"
#include "support/tempdir.h"

namespace kx::velkapi::authlib {
namespace {

using kx::testing::HttpServer;
using kx::testing::SourceDir;
using kx::testing::TempDir;
using testing::runTool;

struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// An RSA key as the root publishes it (PEM) and a SHA1withRSA signature of
// value, base64, as textures carry it.
struct SigningKey {
  std::unique_ptr<EVP_PKEY, PKeyFree> key{EVP_RSA_gen(2048)};

  std::string publicPEM() const {
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_PUBKEY(bio.get(), key.get());
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, n);
  }
  std::string sign(std::string_view value) const {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha1(), nullptr, key.get());
    size_t n = 0;
    EVP_DigestSign(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(value.data()), value.size());
    std::string sig(n, '\0');
    EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &n,
                   reinterpret_cast<const unsigned char*>(value.data()), value.size());
    sig.resize(n);
    std::string b64(4 * ((n + 2) / 3) + 1, '\0');
    int m = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                            reinterpret_cast<const unsigned char*>(sig.data()), static_cast<int>(n));
    b64.resize(m);
    return b64;
  }
};

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetEmbeddedJar({});
    jar = tmp / "authlib.jar";
    ASSERT_TRUE(WriteFile(jar, EmbeddedJar()));
  }
  TempDir tmp;
  std::string jar;
};

TEST_F(AgentTest, StartsAJVM) {
  HttpServer root;
  std::string out = runTool("java", {"-javaagent:" + jar + "=" + root.url("/mine"), "-version"});
  EXPECT_FALSE(out.starts_with("!")) << out;
  EXPECT_NE(out.find("[authlib-injector] authentication root " + root.url("/mine")), std::string::npos) << out;
  EXPECT_EQ(ManifestVersion(EmbeddedJar()), "0.0.0");
}

TEST_F(AgentTest, SendsTheSessionRequestsToTheRootAndTrustsItsKey) {
  SigningKey key;
  HttpServer root;
  root.Reply("GET", "/mine/", 200,
             json::Value{{"meta", {{"serverName", "fake"}}}, {"signaturePublickey", key.publicPEM()}}.dump());
  root.Reply("POST", "/mine/sessionserver/session/minecraft/join", 204, "");
  root.Reply("GET", "/mine/sessionserver/session/minecraft/hasJoined", 200, R"({"id":"0","name":"abc"})");

  std::string classes = tmp / "classes";
  std::string src = SourceDir() + "/tests/backend/velkapi/authlib/agent_fixture";
  std::string built = runTool("javac", {"-d", classes, src + "/com/mojang/authlib/yggdrasil/FixtureSessionService.java"});
  ASSERT_EQ(built, "") << built;

  const std::string value = "eyJ0ZXh0dXJlcyI6e319";
  std::string out = runTool("java", {"-javaagent:" + jar + "=" + root.url("/mine/"), "-cp", classes,
                                     "com.mojang.authlib.yggdrasil.FixtureSessionService", value, key.sign(value)});
  EXPECT_NE(out.find("join 204"), std::string::npos) << out;
  EXPECT_NE(out.find("hasJoined 200"), std::string::npos) << out;
  EXPECT_NE(out.find("signature ok"), std::string::npos) << out;
  ASSERT_EQ(root.Hits("/mine/sessionserver/session/minecraft/join"), 1);
  ASSERT_EQ(root.Hits("/mine/sessionserver/session/minecraft/hasJoined"), 1);
  for (const auto& r : root.Requests()) {
    if (r.path.ends_with("/join")) {
      EXPECT_EQ(r.method, "POST");
      EXPECT_EQ(r.body, R"({"accessToken":"tok","serverId":"srv"})");
    }
    if (r.path.ends_with("/hasJoined")) {
      EXPECT_EQ(r.query, "username=abc&serverId=srv");
    }
  }

}

}  // namespace
}  // namespace kx::velkapi::authlib
