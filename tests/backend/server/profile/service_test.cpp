// The page-bound profile and partner services as the page reaches them:
// through the shell's bindings registry (no GTK), against loopback fakes of
// the maker's API, the Minecraft services and the Microsoft sign-in with
// its stand-in browser.
#include "backend/server/profile/service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <future>

#include "backend/server/partner/service.h"
#include "core/base64.h"
#include "backend/velkapi/auth/ms_fixture.h"
#include "backend/velkapi_profile/form_peer.h"
#include "platform/webview/bindings.h"
#include "service_bindings.h"
#include "support/digest.h"
#include "support/fake_clock.h"

namespace kx::testing {
namespace {

using namespace std::chrono_literals;
namespace vp = velkapi::profile;

// The PNG signature followed by plain text. It does not decode as a picture, which is enough here:
// the tests compare the checksum of what was uploaded.
const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + "own picture bytes";

// Calls go through the bindings as the page makes them, with arguments and answers as JSON text,
// so the conversion in both directions is tested too. maker, mc and world come from the base
// fixture: the two fake servers and the account they serve.
class ProfileServiceTest : public MicrosoftSignInTest {
 protected:
  void SetUp() override {
    MicrosoftSignInTest::SetUp();
    // The profile cache belongs to no fixture object, so a profile read by an earlier test could
    // otherwise still be answered here.
    velkapi::ClearProfileCache();
    launcher::bindProfile(bindings, &svc);
    launcher::bindPartner(bindings, &partner);
    // This is the one token ServeProfile accepts. The empty refresh token leaves nothing to renew
    // it with.
    StoreMakerTokens("stored-launcher", "");
    // The same path also answers GET once ServeYggSkin is called. Hits counts by path and so sees
    // both; Sent tells them apart by method.
    maker.Handle("POST", "/api/profile/ygg/skin", [](const HttpRequest&, HttpResponseWriter& w) {
      w.Write(R"({"status":true})");
    });
    maker.Reply("GET", "/textures/own.png", 200, kPNG);
    // The name differs from world.name, so a test can tell the upload's reply from a profile that
    // was read.
    mc.Handle("POST", "/minecraft/profile/skins", [this](const HttpRequest&, HttpResponseWriter& w) {
      w.Write(R"({"id":")" + world.uuid + R"(","name":"Uploaded"})");
    });
  }

  // Starts from the stored session, if there is one, and replaces only the maker's two tokens. An
  // official half written by StoreOfficial survives, so the two can be called in either order.
  void StoreMakerTokens(const std::string& launcher, const std::string& refresh) {
    velkapi::auth::Session s = ms::LoadSession().value_or(velkapi::auth::Session{});
    s.LauncherToken = launcher;
    s.RefreshToken = refresh;
    s.SaveSplit();
    s.Save();
  }

  void StoreOfficial() {
    velkapi::auth::Session s = ms::LoadSession().value_or(velkapi::auth::Session{});
    s.MicrosoftTenant = "consumers";
    s.MicrosoftRefreshToken = world.msRefresh;
    s.McAccessToken = world.mcAccess;
    // An hour ahead of the real clock, in Unix seconds. The fake clock below is handed to the
    // partner service alone and does not count here.
    s.McExpiresAt = std::chrono::duration_cast<std::chrono::seconds>(WallClock::now().time_since_epoch()).count() + 3600;
    s.Username = world.name;
    s.UUID = world.uuid;
    s.SaveSplit();
    s.Save();
  }

  // Answers 401 to any other bearer token, so a profile that arrives also shows that the stored
  // token was sent. The text is captured by value because the handler outlives this call.
  void ServeProfile(const std::string& userJSON) {
    maker.Handle("GET", "/api/profile", [userJSON](const HttpRequest& r, HttpResponseWriter& w) {
      if (r.header.Get("Authorization") != "Bearer stored-launcher") {
        w.WriteHeader(401);
        w.Write(R"({"status":false,"message":"invalid token"})");
        return;
      }
      w.Write(R"({"status":true,"user":)" + userJSON + "}");
    });
  }

  // Hash and address are put in as given, blanks included, which lets a case check that they are
  // trimmed.
  void ServeYggSkin(const std::string& hash, const std::string& url) {
    maker.Reply("GET", "/api/profile/ygg/skin", 200,
                R"({"status":true,"skin_hash":")" + hash + R"(","skin_url":")" + url + R"("})");
  }

  // The raw answer of a bound method: its JSON, or its error's text.
  Result<std::string> Raw(const std::string& package, const std::string& method, const std::string& args = "[]") {
    return bindings.Call(package, "Service", method, args);
  }
  // For calls that must fail. An unexpected success is recorded with its answer and gives "", so
  // the test goes on and the comparison fails as well.
  std::string ErrorOf(const std::string& package, const std::string& method, const std::string& args = "[]") {
    auto r = Raw(package, method, args);
    EXPECT_FALSE(r) << method << " answered " << (r ? *r : "");
    return r ? "" : r.error().message();
  }
  template <class T>
  T Call(const std::string& package, const std::string& method, const std::string& args = "[]") {
    auto r = Raw(package, method, args);
    EXPECT_TRUE(r) << method << ": " << (r ? "" : r.error().message());
    // A failed call gives a default-made value after recording the failure, so the caller needs no
    // check of its own before reading fields.
    T out{};
    if (r) {
      EXPECT_TRUE(json::Unmarshal(*r, out)) << *r;
    }
    return out;
  }

  // The loopback page of a finished sign-in outlives it; the next sign-in
  // needs its port.
  void ReleaseLoginPage() {
    if (auto s = ms::rememberedLoginServer()) s->Close();
  }

  // In the order received, and empty when nothing matches; the callers take back() only after a
  // call that must have sent something.
  std::vector<HttpRequest> Sent(const HttpServer& s, const std::string& method, const std::string& path) {
    std::vector<HttpRequest> out;
    for (auto& r : s.Requests())
      if (r.method == method && r.path == path) out.push_back(r);
    return out;
  }
  // Looks at the latest POST alone, so inside a loop each case sees its own upload and not those
  // before it.
  std::vector<FormPart> LastForm(const HttpServer& s, const std::string& path) {
    auto sent = Sent(s, "POST", path);
    if (sent.empty()) {
      ADD_FAILURE() << "nothing sent to " << path;
      return {};
    }
    return ParseForm(sent.back().header.Get("Content-Type"), sent.back().body);
  }

  webview::Bindings bindings;
  server::profile::Service svc;
  // A fixed moment, which makes the distance to a token's expiry exact to the second. It is
  // declared before the partner service that is built with it.
  FakeClock clock{WallTime(std::chrono::seconds(1'800'000'000))};
  // The second argument sets the list of accepted partners for the tests; the service made without
  // it at the end of the file uses its own list.
  server::partner::Service partner{clock, {"partner-key", "other-partner"}};
};

TEST_F(ProfileServiceTest, EveryMethodIsBound) {
  for (const char* m :
       {"GetProfile", "Profile", "GetModerationBans", "PatchLogin", "PatchYggUsername", "CheckYggUsername",
        "CheckYggUsernamePublic", "GetYggSkin", "UploadYggSkin", "UploadYggSkinPreset", "SetYggSkinModel",
        "GetOfficialSkin", "UploadOfficialSkin", "UploadOfficialSkinPreset", "SetOfficialSkinModel",
        "RequestPasswordChangeCode", "ChangeAccountPassword", "RequestEmailCode", "ConfirmEmail",
        "RequestEmailChangeOldCode", "VerifyEmailChangeOld", "LinkMicrosoftAccount", "UploadAvatar",
        "UploadAvatarData", "UploadYggSkinData", "UploadOfficialSkinData"}) {
    EXPECT_TRUE(bindings.Has("profile", "Service", m)) << m;
  }
  for (const char* m : {"GetJWT", "RefreshJWT", "ClearJWT"}) EXPECT_TRUE(bindings.Has("partner", "Service", m)) << m;
}

TEST_F(ProfileServiceTest, ReplyRecordsReachThePageWithTheirKeys) {
  ServeProfile(R"({"id":7,"login":"neo","oficial_uuid":"ou","official":{"username":"N","extra":[1]},"friends":[2]})");
  auto profile = Raw("profile", "GetProfile");
  ASSERT_TRUE(profile) << profile.error().message();
  // Fields the server left out are filled with their empty values, so the page finds every key.
  // Objects under "official" pass through with unknown keys kept but sorted: "extra" comes before
  // "username" although it was sent after it.
  EXPECT_EQ(*profile,
            R"({"status":true,"user":{"id":7,"login":"neo","avatar":"","public_id":0,"has_license":false,"email":"",)"
            R"("email_confirmed":false,"reg_type":"","oficial_uuid":"ou","balance":"","balances":{},)"
            R"("official":{"extra":[1],"username":"N"},"unofficial":{},"friends":[2],"max_friends":0}})");
  EXPECT_EQ(*Raw("profile", "Profile"), *profile);

  maker.Reply("PATCH", "/api/profile/login", 200, R"({"status":true,"login":"new"})");
  EXPECT_EQ(*Raw("profile", "PatchLogin", R"([" new "])"), R"({"status":true,"login":"new"})");
  maker.Reply("POST", "/api/profile/password", 200, R"({"status":true,"message":"changed"})");
  EXPECT_EQ(*Raw("profile", "ChangeAccountPassword", R"(["1"," pw "])"), "null") << "the reply record is dropped";
  // A refusal inside an HTTP 200 answer has to become an error too, with the server's message
  // after the fixed prefix.
  maker.Reply("POST", "/api/profile/password", 200, R"({"status":false,"message":"bad code"})");
  EXPECT_EQ(ErrorOf("profile", "ChangeAccountPassword", R"(["1","pw"])"), "velkapi error: bad code");
}

// Changing the model uploads a picture again. With a real hash and an address the user's own
// picture is downloaded and sent back; with "default", no hash or no address the built-in picture
// of the chosen model goes up and nothing is downloaded.
TEST_F(ProfileServiceTest, SetYggSkinModel) {
  struct Case {
    std::string name, hash, url, model;
    std::string wantPicture;  // sha256 of what is uploaded
    std::string wantModel;    // "" when no model field is sent
    bool downloads;
  };
  const std::string slim = Sha256Hex(server::profile::builtinSkin("slim"));
  const std::string classic = Sha256Hex(server::profile::builtinSkin(""));
  const std::string own = maker.url("/textures/own.png");
  // The last case wraps hash and address in blanks. Both have to be trimmed, or the download would
  // go to a wrong address.
  const std::vector<Case> cases = {
      {"default hash gives the built-in slim skin", "default", own, "slim", slim, "slim", false},
      {"no hash gives the built-in classic skin", "", own, "", classic, "", false},
      {"no address gives the built-in skin", "abc", "", "slim", slim, "slim", false},
      {"own skin again as slim", "abc", own, "slim", Sha256Hex(kPNG), "slim", true},
      {"own skin again as classic", " abc ", " " + own + " ", "", Sha256Hex(kPNG), "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServeYggSkin(c.hash, c.url);
    // Counters run on over the whole test, so each case compares the difference.
    const int downloads = maker.Hits("/textures/own.png");
    ASSERT_EQ(*Raw("profile", "SetYggSkinModel", json::Marshal(std::vector<std::string>{c.model})), "null");
    EXPECT_EQ(maker.Hits("/textures/own.png") - downloads, c.downloads ? 1 : 0);
    auto parts = LastForm(maker, "/api/profile/ygg/skin");
    ASSERT_FALSE(parts.empty());
    // Classic is sent as no model field at all, leaving one part. Otherwise the model comes first
    // and the picture second, which is why the picture is read from the back.
    EXPECT_EQ(parts.size(), c.wantModel.empty() ? 1u : 2u);
    if (parts.size() == 2) {
      EXPECT_EQ(parts[0].value, c.wantModel);
    }
    EXPECT_EQ(parts.back().sha256, c.wantPicture);
  }
  // The download carries the launcher's User-Agent and nothing of the API's.
  auto got = Sent(maker, "GET", "/textures/own.png").back();
  EXPECT_EQ(got.header.Get("User-Agent"), "KestrovaLauncher");
  EXPECT_FALSE(got.header.Has("Authorization"));
  EXPECT_FALSE(got.header.Has("X-Device-Id"));

  // The preset's choice is case-sensitive; the model text still goes on.
  ASSERT_EQ(*Raw("profile", "UploadYggSkinPreset", R"(["Slim"])"), "null");
  auto parts = LastForm(maker, "/api/profile/ygg/skin");
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].value, "Slim");
  EXPECT_EQ(parts[1].sha256, classic);
}

TEST_F(ProfileServiceTest, SkinDownloadFailures) {
  maker.Reply("GET", "/textures/gone.png", 404, "not here");
  maker.Reply("GET", "/textures/empty.png", 200, "");
  // Each call first reads the current skin from this path and uploads to the same one. Two failed
  // downloads therefore add exactly 2 hits, both GET; a third would be an upload made without a
  // picture.
  const int uploads = maker.Hits("/api/profile/ygg/skin");
  ServeYggSkin("abc", maker.url("/textures/gone.png"));
  EXPECT_EQ(ErrorOf("profile", "SetYggSkinModel", R"(["slim"])"), "skin download http 404");
  ServeYggSkin("abc", maker.url("/textures/empty.png"));
  EXPECT_EQ(ErrorOf("profile", "SetYggSkinModel", R"(["slim"])"), "skin download: empty body");
  EXPECT_EQ(Sent(maker, "POST", "/api/profile/ygg/skin").size(), 0u);
  EXPECT_EQ(maker.Hits("/api/profile/ygg/skin") - uploads, 2) << "two reads, no upload";

  // A 404 on the skin read itself means that there is no such profile, and gets its own text
  // instead of an HTTP error.
  maker.Reply("GET", "/api/profile/ygg/skin", 404, "");
  EXPECT_EQ(ErrorOf("profile", "SetYggSkinModel", R"(["slim"])"), "velkapi error: no yggdrasil profile");
}

TEST_F(ProfileServiceTest, SetOfficialSkinModel) {
  StoreOfficial();
  maker.Reply("GET", "/textures/official.png", 200, kPNG);
  auto serveOfficial = [&](const std::string& skins) {
    mc.Handle("GET", "/minecraft/profile", [this, skins](const HttpRequest& r, HttpResponseWriter& w) {
      if (r.header.Get("Authorization") != "Bearer " + world.mcAccess) return w.WriteHeader(401);
      w.Write(R"({"id":")" + world.uuid + R"(","name":")" + world.name + R"(","skins":)" + skins + "}");
    });
  };

  // The inactive skin stands first, so code that took the first entry would fetch own.png and fail
  // below. The blanks around ACTIVE check that the state is trimmed before it is compared.
  serveOfficial(R"([{"id":"a","state":"INACTIVE","url":")" + maker.url("/textures/own.png") +
                R"("},{"id":"b","state":" ACTIVE ","url":")" + maker.url("/textures/official.png") + R"("}])");
  auto p = Call<ms::OfficialProfile>("profile", "SetOfficialSkinModel", R"(["slim"])");
  EXPECT_EQ(p.Name, "Uploaded") << "the upload's reply";
  EXPECT_EQ(maker.Hits("/textures/official.png"), 1);
  EXPECT_EQ(maker.Hits("/textures/own.png"), 0);
  auto parts = LastForm(mc, "/minecraft/profile/skins");
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].value, "slim");
  EXPECT_EQ(parts[1].sha256, Sha256Hex(kPNG));

  // No active skin: the built-in picture of the variant.
  for (const char* variant : {"slim", "classic"}) {
    SCOPED_TRACE(variant);
    // Neither entry can be used: the first has an address but is inactive, the second is active
    // but its address is blank. Both together count as having no skin.
    serveOfficial(R"([{"id":"a","state":"INACTIVE","url":"http://x"},{"id":"b","state":"ACTIVE","url":" "}])");
    Call<ms::OfficialProfile>("profile", "SetOfficialSkinModel", json::Marshal(std::vector<std::string>{variant}));
    parts = LastForm(mc, "/minecraft/profile/skins");
    // Unlike the maker's endpoint, this one is sent the word "classic" as well, so there are two
    // parts for either variant.
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].value, variant);
    EXPECT_EQ(parts[1].sha256, Sha256Hex(server::profile::builtinSkin(variant)));
  }

  // Reading the skins does not filter them: the inactive entry and the one without an address are
  // both returned.
  EXPECT_EQ(Call<ms::OfficialProfile>("profile", "GetOfficialSkin").Skins.size(), 2u);
}

TEST_F(ProfileServiceTest, LinkRestoresTheSameAccount) {
  Follow();
  // The same account in another spelling: upper case, split by dashes into 8-4-4-4-12, and padded
  // with blanks in the profile. The comparison has to ignore all three, or the user would be told
  // that this is someone else's account.
  std::string upper = strings::ToUpper(world.uuid);
  upper = upper.substr(0, 8) + "-" + upper.substr(8, 4) + "-" + upper.substr(12, 4) + "-" + upper.substr(16, 4) + "-" +
          upper.substr(20);
  ServeProfile(R"({"id":7,"oficial_uuid":" )" + upper + R"( "})");
  auto r = Raw("profile", "LinkMicrosoftAccount");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, R"({"status":true,"official_uuid":")" + world.uuid + R"(","official_username":")" + world.name +
                    R"(","message":"restored"})");
  // A known account is answered without asking the maker's API to link it again; only the new
  // tokens are stored.
  EXPECT_EQ(maker.Hits("/api/profile/link/microsoft"), 0);
  EXPECT_EQ(ms::LoadSession()->McAccessToken, world.mcAccess);
}

TEST_F(ProfileServiceTest, LinkRefusesAnotherLinkedAccount) {
  Follow();
  LogCapture logs;
  // The linked id differs from the one that signs in. The user's text names the account that was
  // used, and the log line adds which one is linked.
  ServeProfile(R"({"id":7,"oficial_uuid":"0000aaaa0000aaaa0000aaaa0000aaaa","official":{"uuid":"x"}})");
  EXPECT_EQ(ErrorOf("profile", "LinkMicrosoftAccount"),
            "Вы вошли в другой Microsoft-аккаунт: " + world.name +
                " (player@example.com). К Kestrova привязан другой Microsoft-аккаунт. Нажмите «Подключить» ещё раз и "
                "в окне Microsoft выберите именно его");
  EXPECT_EQ(maker.Hits("/api/profile/link/microsoft"), 0);
  auto stored = ms::LoadSession();
  // The sign-in has already stored its tokens by the time the accounts are compared, so the
  // refusal has to take them out again and leave the launcher's own token alone.
  EXPECT_EQ(stored->McAccessToken, "") << "the official half is gone from the store";
  EXPECT_EQ(stored->MicrosoftRefreshToken, "");
  EXPECT_EQ(stored->LauncherToken, "stored-launcher") << "the maker's tokens stay";
  EXPECT_NE(logs.Text().find("LinkMicrosoftAccount: other microsoft account: got " + world.name +
                             " (player@example.com), linked "),
            std::string::npos)
      << logs.Text();
}

TEST_F(ProfileServiceTest, LinkSendsTheTokenWhenNothingIsLinkedOrTheProfileFails) {
  Follow();
  maker.Reply("POST", "/api/profile/link/microsoft", 200,
              R"({"status":true,"official_uuid":"srv-uuid","official_username":"Srv","message":"linked"})");
  // An unreadable profile is handled like one with nothing linked: the token is sent and the
  // maker's API decides. The blank id in the other round has to count as no id, not as a different
  // account.
  for (const bool profileFails : {false, true}) {
    SCOPED_TRACE(profileFails ? "profile read fails" : "nothing linked");
    if (profileFails) maker.Reply("GET", "/api/profile", 500, "broken");
    else ServeProfile(R"({"id":7,"oficial_uuid":"  "})");
    const int before = maker.Hits("/api/profile/link/microsoft");
    ReleaseLoginPage();
    auto r = Raw("profile", "LinkMicrosoftAccount");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, R"({"status":true,"official_uuid":"srv-uuid","official_username":"Srv","message":"linked"})");
    EXPECT_EQ(maker.Hits("/api/profile/link/microsoft") - before, 1);
    auto sent = Sent(maker, "POST", "/api/profile/link/microsoft").back();
    // What is sent is the Minecraft access token gained by the sign-in, while the request itself
    // is authorised by the launcher's token.
    EXPECT_EQ(sent.body, R"({"mskey":")" + world.mcAccess + R"("})");
    EXPECT_EQ(sent.header.Get("Authorization"), "Bearer stored-launcher");
  }
}

TEST_F(ProfileServiceTest, LinkRefusalsCarryTextsForTheUser) {
  Follow();
  ServeProfile(R"({"id":7})");
  maker.Reply("POST", "/api/profile/link/microsoft", 200,
              R"({"status":false,"message":"Этот Microsoft-аккаунт уже привязан"})");
  LogCapture logs;
  EXPECT_EQ(ErrorOf("profile", "LinkMicrosoftAccount"), "Этот Microsoft-аккаунт уже привязан");
  // The log keeps the whole error with its prefix; the user sees only the server's sentence.
  EXPECT_NE(logs.Text().find("LinkMicrosoftAccount: velkapi refused: velkapi error: Этот Microsoft-аккаунт уже привязан"),
            std::string::npos)
      << logs.Text();
  // A refusal by the maker's API leaves the official tokens stored, unlike the case where the
  // account differs from the linked one.
  EXPECT_EQ(ms::LoadSession()->McAccessToken, world.mcAccess) << "the official session stays";

  maker.Reply("POST", "/api/profile/link/microsoft", 500, "");
  ReleaseLoginPage();
  // An HTTP failure carries no sentence from the server, so its text is passed on as it is.
  EXPECT_EQ(ErrorOf("profile", "LinkMicrosoftAccount"),
            "POST " + maker.url("/api/profile/link/microsoft") + " http 500:");

  struct Case {
    std::string text, want;
  };
  // The prefix counts only at the very start. "velkapi error: Нет" becomes "Нет", and a prefix
  // with nothing after it gives the fixed sentence. With a blank in front the text is only
  // trimmed, so the prefix stays.
  for (const Case& c : {Case{"velkapi error: Нет", "Нет"}, Case{"velkapi error:   ", "Kestrova не принял Microsoft-аккаунт"},
                        Case{"velkapi error:", "Kestrova не принял Microsoft-аккаунт"},
                        Case{" velkapi error: x", "velkapi error: x"}}) {
    EXPECT_EQ(server::profile::linkRefusalText(Error(c.text)), c.want) << c.text;
  }
}

TEST_F(ProfileServiceTest, LinkFailedSignInGivesTheClassifiedText) {
  // An empty client id makes the sign-in itself fail, so the method has to stop before it reads
  // the profile. The user gets a general sentence and the cause goes to the log.
  SetOption([](ms::Options& o) { o.clientID = ""; });
  LogCapture logs;
  EXPECT_EQ(ErrorOf("profile", "LinkMicrosoftAccount"), "Не удалось войти с помощью Microsoft");
  EXPECT_NE(logs.Text().find("LinkMicrosoftAccount: unknown: microsoft constants are empty"), std::string::npos)
      << logs.Text();
  EXPECT_EQ(maker.Hits("/api/profile"), 0);
}

TEST_F(ProfileServiceTest, ChosenFilesAreReadBoundedAndOnlyWhenRegular) {
  // A FIFO nobody writes to would block a plain read for ever.
  const std::string fifo = tmp / "skin.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Run on another thread so that a blocked read shows up as a timeout instead of stopping the
  // whole test program.
  auto call = std::async(std::launch::async, [&] {
    return Raw("profile", "UploadYggSkin", json::Marshal(std::vector<std::string>{fifo, ""}));
  });
  if (call.wait_for(60s) != std::future_status::ready) {
    // Opening the FIFO for writing releases a reader stuck in its own open. Without it the
    // future's destructor, which waits for the task, would hang on the way out of the test.
    std::ofstream unblock(fifo);  // lets the call end before failing the test
    FAIL() << "the FIFO blocked the call";
  }
  auto fifoResult = call.get();
  ASSERT_FALSE(fifoResult);
  EXPECT_EQ(fifoResult.error().message(), "read " + fifo + ": not a regular file");

  // Nine MiB and eight bytes, above both the skin limit and the avatar limit.
  const std::string big = tmp.Write("big.png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(9 << 20, 'x'));
  auto read = server::profile::readChosenFile(big, 8 << 20);
  ASSERT_TRUE(read) << read.error().message();
  // The byte beyond the limit is how the caller learns that a file is too large without reading
  // all of it: 8388609 bytes back for a limit of 8388608.
  EXPECT_EQ(read->size(), (8u << 20) + 1) << "at most the limit and one byte";
  read = server::profile::readChosenFile(big, 5 << 20);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size(), (5u << 20) + 1);
  const std::string small = tmp.Write("small.jpg", "\xff\xd8\xff");
  // The chosen path is trimmed, and a file under the limit comes back whole.
  read = server::profile::readChosenFile(" " + small + " ", 5 << 20);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, "\xff\xd8\xff");

  struct Case {
    std::string method, args, want;
  };
  auto args = [](std::vector<std::string> a) { return json::Marshal(a); };
  // The limits are 8 << 20 = 8388608 for skins and 5 << 20 = 5242880 for avatars. A missing file
  // fails on opening, while a directory opens but is refused for not being a regular file.
  const std::vector<Case> cases = {
      {"UploadYggSkin", args({big, "slim"}), "skin file exceeds 8388608 bytes"},
      {"UploadOfficialSkin", args({big, "slim"}), "skin file exceeds 8388608 bytes"},
      {"UploadAvatar", args({big}), "avatar file exceeds 5242880 bytes"},
      {"UploadAvatar", args({"   "}), "empty file path"},
      {"UploadYggSkin", args({tmp / "missing.png", ""}), "open " + tmp / "missing.png" + ": no such file or directory"},
      {"UploadOfficialSkin", args({tmp.path(), ""}), "read " + tmp.path() + ": not a regular file"},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrorOf("profile", c.method, c.args), c.want) << c.method << c.args;
  EXPECT_TRUE(Sent(maker, "POST", "/api/profile/ygg/skin").empty());
  EXPECT_TRUE(Sent(maker, "POST", "/api/profile/avatar").empty());

  maker.Reply("POST", "/api/profile/avatar", 200, R"({"status":true,"avatar":"https://cdn/new.jpg"})");
  EXPECT_EQ(*Raw("profile", "UploadAvatar", args({small})), R"({"status":true,"avatar":"https://cdn/new.jpg"})");
  auto parts = LastForm(maker, "/api/profile/avatar");
  ASSERT_EQ(parts.size(), 1u);
  // The file goes up under a fixed name with its type's ending, not under the name small.jpg that
  // the user chose.
  EXPECT_EQ(parts[0].filename, "avatar.jpg");
}

TEST_F(ProfileServiceTest, PicturesFromThePageGoUpAsTheirBytes) {
  auto args = [](std::vector<std::string> a) { return json::Marshal(a); };
  // Fourteen bytes, which is not a multiple of three, so its padded base64 ends in "=". The
  // unpadded encoding in the table below is therefore really different and has to be refused.
  const std::string jpeg = "\xff\xd8\xff\xe0 a picture";
  const std::string png = std::string(server::profile::builtinSkin("slim"));
  const std::string huge = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(9 << 20, 'x');
  struct Case {
    std::string method, args, want;
  };
  // The size is judged on the decoded bytes. The last entry is 6 MiB of "x", no picture at all,
  // and still gets the size message, so the limit is checked before the content.
  const std::vector<Case> refused = {
      {"UploadAvatarData", args({""}), "empty picture"},
      {"UploadAvatarData", args({"not base64!"}), "invalid picture data"},
      {"UploadYggSkinData", args({base64::Encode(jpeg, base64::Encoding::RawStd), "slim"}), "invalid picture data"},
      {"UploadYggSkinData", args({base64::Encode(huge, base64::Encoding::Std), ""}),
       "skin file exceeds 8388608 bytes"},
      {"UploadOfficialSkinData", args({base64::Encode(huge, base64::Encoding::Std), ""}),
       "skin file exceeds 8388608 bytes"},
      {"UploadAvatarData", args({base64::Encode(std::string(6 << 20, 'x'), base64::Encoding::Std)}),
       "avatar file exceeds 5242880 bytes"},
  };
  for (const Case& c : refused) EXPECT_EQ(ErrorOf("profile", c.method, c.args), c.want) << c.method;
  EXPECT_TRUE(Sent(maker, "POST", "/api/profile/ygg/skin").empty());
  EXPECT_TRUE(Sent(maker, "POST", "/api/profile/avatar").empty());

  maker.Reply("POST", "/api/profile/avatar", 200, R"({"status":true,"avatar":"https://cdn/new.jpg"})");
  // Blanks and line ends around the base64 text are dropped before it is decoded; the checksum
  // below shows that the bytes themselves are unchanged.
  EXPECT_EQ(*Raw("profile", "UploadAvatarData", args({" " + base64::Encode(jpeg, base64::Encoding::Std) + "\n"})),
            R"({"status":true,"avatar":"https://cdn/new.jpg"})");
  auto avatar = LastForm(maker, "/api/profile/avatar");
  ASSERT_EQ(avatar.size(), 1u);
  EXPECT_EQ(avatar[0].sha256, Sha256Hex(jpeg));

  maker.Reply("POST", "/api/profile/ygg/skin", 200, R"({"status":true})");
  EXPECT_EQ(*Raw("profile", "UploadYggSkinData", args({base64::Encode(png, base64::Encoding::Std), "slim"})), "null");
  auto skin = LastForm(maker, "/api/profile/ygg/skin");
  ASSERT_EQ(skin.size(), 2u);
  EXPECT_EQ(skin[0].value, "slim");
  EXPECT_EQ(skin[1].sha256, Sha256Hex(png));
}

// ------------------------------------------------------------ built-in skins

TEST(BuiltinSkins, AreSixtyFourSquareRGBAOfTheirArmModel) {
  // The script unpacks the PNG without an image library. It insists on filter type 0 for each row,
  // so pixels can be read at fixed offsets. A row of 64 pixels takes 1 + 64 * 4 = 257 bytes, so
  // pixel (54, 25) starts at 25 * 257 + 1 + 54 * 4 = 6642 and its alpha is at 6645.
  TempDir dir;
  // Rows of the decoded picture; the alpha of a pixel only the classic
  // arm's back face covers (x 54, y 25).
  const std::string script = dir.Write("read.py", R"PY(
import struct, sys, zlib
d = open(sys.argv[1], "rb").read()
assert d[:8] == b"\x89PNG\r\n\x1a\n"
pos, idat, ihdr = 8, b"", None
while pos < len(d):
    n, kind = struct.unpack(">I4s", d[pos:pos + 8])
    body = d[pos + 8:pos + 8 + n]
    if kind == b"IHDR": ihdr = struct.unpack(">IIBBBBB", body)
    if kind == b"IDAT": idat += body
    pos += 12 + n
w, h, depth, colour = ihdr[:4]
raw = zlib.decompress(idat)
assert len(raw) == h * (1 + w * 4) and all(raw[y * (1 + w * 4)] == 0 for y in range(h))
px = lambda x, y: raw[y * (1 + w * 4) + 1 + x * 4: y * (1 + w * 4) + 5 + x * 4]
print(w, h, depth, "RGBA" if colour == 6 else colour, px(54, 25)[3], px(12, 12)[3], px(40, 0)[3])
)PY");
  struct Case {
    std::string model, want;
  };
  // The first number after RGBA is the alpha that tells the models apart: 255 for classic, 0 for
  // slim. The other two are an opaque and a clear pixel that both share. Blanks around the model
  // are trimmed, but case counts: "SLIM" gives the classic picture.
  for (const Case& c : {Case{"", "64 64 8 RGBA 255 255 0"}, Case{"slim", "64 64 8 RGBA 0 255 0"},
                        Case{" slim ", "64 64 8 RGBA 0 255 0"}, Case{"SLIM", "64 64 8 RGBA 255 255 0"}}) {
    SCOPED_TRACE("'" + c.model + "'");
    const std::string_view png = server::profile::builtinSkin(c.model);
    ASSERT_FALSE(png.empty());
    const std::string path = dir.Write("skin.png", std::string(png));
    std::string out = ShellOutput("/usr/bin/python3 " + script + " " + path);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    EXPECT_EQ(out, c.want);
  }
  EXPECT_NE(server::profile::builtinSkin("slim"), server::profile::builtinSkin("classic"));
}

// ------------------------------------------------------------ partner

// A launcher token signed by python3-jwt, expiring at exp, with a key id.
std::string LauncherJWT(std::int64_t exp, const std::string& kid) {
  // Expiry and key id are put into the shell command unquoted, so a key id has to be a plain word
  // without blanks or shell characters.
  return RunShell("/usr/bin/python3 -c 'import jwt,sys; print(jwt.encode({\"sub\":\"7\",\"exp\":int(sys.argv[1])}, "
                  "\"k\", algorithm=\"HS256\", headers={\"kid\":sys.argv[2]}))' " +
                  std::to_string(exp) + " " + kid);
}

// Adds what is needed to make tokens that expire relative to the service's own clock.
class PartnerTest : public ProfileServiceTest {
 protected:
  // Seconds since the epoch on the fake clock, the unit of a token's "exp", so Now() + 60 is
  // exactly 60 seconds of life for the service.
  std::int64_t Now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
  }
  velkapi::PartnerJWTGetResponse GetJWT(const std::string& method = "GetJWT") {
    return Call<velkapi::PartnerJWTGetResponse>("partner", method, R"(["partner-key"])");
  }
};

TEST_F(PartnerTest, RenewsWithSixtySecondsLeft) {
  // The fake returns this token wrapped in blanks. Both the answer and the stored session have to
  // hold it trimmed.
  const std::string renewed = LauncherJWT(Now() + 3600, "kid-2");
  maker.Reply("POST", "/user/refresh/launcher", 200,
              R"({"status":true,"LauncherToken":" )" + renewed + R"( ","RefreshToken":" R2 "})");

  // One second above the limit: with 61 seconds left the token is kept. RefreshJWT follows the
  // same rule as GetJWT and does not force a renewal.
  const std::string lasting = LauncherJWT(Now() + 61, "kid-1");
  StoreMakerTokens(lasting, "R1");
  for (const char* method : {"GetJWT", "RefreshJWT"}) {
    auto kept = GetJWT(method);
    EXPECT_TRUE(kept.status);
    EXPECT_EQ(kept.token, lasting) << method;
    EXPECT_EQ(kept.expires_at, Now() + 61);
    EXPECT_EQ(kept.kid, "kid-1");
  }
  EXPECT_EQ(maker.Hits("/user/refresh/launcher"), 0);

  // Exactly at the limit: 60 seconds left already means renewal.
  const std::string dying = LauncherJWT(Now() + 60, "kid-1");
  StoreMakerTokens(dying, "R1");
  auto fresh = GetJWT();
  EXPECT_EQ(maker.Hits("/user/refresh/launcher"), 1);
  // The renewal is authorised by the refresh token, not by the launcher token that is running out.
  EXPECT_EQ(Sent(maker, "POST", "/user/refresh/launcher").back().header.Get("Authorization"), "Bearer R1");
  EXPECT_TRUE(fresh.status);
  EXPECT_EQ(fresh.token, renewed);
  // Expiry and key id are read from the new token; the renewal's reply does not carry them.
  EXPECT_EQ(fresh.expires_at, Now() + 3600);
  EXPECT_EQ(fresh.kid, "kid-2");
  auto stored = *ms::LoadSession();
  EXPECT_EQ(stored.LauncherToken, renewed);
  EXPECT_EQ(stored.RefreshToken, "R2");
  // The generic transport sends the launcher access token first: a stale
  // one there would meet a 401 and a second renewal.
  EXPECT_EQ(stored.LauncherAccessToken, renewed);
}

TEST_F(PartnerTest, FailedRenewalAndUnreadableTokensStillAnswer) {
  // A refused renewal is tried once and is no error for the caller, who gets the old token with
  // its past expiry and can judge by that.
  maker.Reply("POST", "/user/refresh/launcher", 401, R"({"status":false})");
  const std::string expired = LauncherJWT(Now() - 5, "kid-1");
  StoreMakerTokens(expired, "R1");
  auto old = GetJWT();
  EXPECT_EQ(maker.Hits("/user/refresh/launcher"), 1);
  EXPECT_TRUE(old.status);
  EXPECT_EQ(old.token, expired);
  EXPECT_EQ(old.expires_at, Now() - 5);

  // A token that is no JWT is still handed out, with expiry 0 and an empty key id because neither
  // can be read from it. The blanks are trimmed in the answer only; the stored copy keeps them, as
  // checked further down.
  StoreMakerTokens(" opaque-token ", " ");
  auto r = Raw("partner", "GetJWT", R"([" partner-key "])");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, R"({"status":true,"token":"opaque-token","expires_at":0,"kid":""})");
  EXPECT_EQ(maker.Hits("/user/refresh/launcher"), 1) << "a blank refresh token renews nothing";

  EXPECT_EQ(*Raw("partner", "ClearJWT", R"(["partner-key"])"), "null");
  // The same answer for another partner: the token belongs to the user and is not made for one
  // partner.
  EXPECT_EQ(*Raw("partner", "GetJWT", R"(["other-partner"])"), *r);
  EXPECT_EQ(ms::LoadSession()->LauncherToken, " opaque-token ") << "ClearJWT changes nothing";

  StoreMakerTokens("", "");
  EXPECT_EQ(ErrorOf("partner", "GetJWT", R"(["partner-key"])"), "empty launcher bearer token (not authorized)");
}

// Only partners on the list get the user's token; the others get no token
// and cost no renewal, whatever the session holds.
TEST_F(PartnerTest, OnlyKnownPartnersGetTheToken) {
  maker.Reply("POST", "/user/refresh/launcher", 200,
              R"({"status":true,"LauncherToken":"renewed","RefreshToken":"R2"})");
  // With 30 seconds left, below the 60, a call that gets through renews exactly once. The counter
  // thus shows whether a refused key was turned away before the session was used.
  const std::string token = LauncherJWT(Now() + 30, "kid-1");  // due for renewal
  StoreMakerTokens(token, "R1");
  // Keys are trimmed and then compared whole and with their case: a padded "other-partner" passes,
  // while "Partner-Key" and the shortened "partner" do not. The error quotes the key that was
  // refused.
  struct Case {
    std::string key;
    std::string refused;  // "" when the token is handed out
  } cases[] = {
      {"partner-key", ""},
      {"  other-partner\t", ""},
      {"Partner-Key", R"(unknown partner "Partner-Key")"},
      {"partner", R"(unknown partner "partner")"},
      {"", R"(unknown partner "")"},
      {"servers", R"(unknown partner "servers")"},  // built in, but not on this list
  };
  for (const auto& c : cases) {
    for (const char* method : {"GetJWT", "RefreshJWT"}) {
      // Stored again each round, because a successful one replaces both tokens with the renewed
      // pair and the next would no longer start from a token that is due.
      StoreMakerTokens(token, "R1");
      const int before = maker.Hits("/user/refresh/launcher");
      auto r = Raw("partner", method, "[" + json::Marshal(c.key) + "]");
      if (c.refused.empty()) {
        ASSERT_TRUE(r) << c.key << ": " << r.error().message();
        EXPECT_NE(r->find(R"("token":"renewed")"), std::string::npos) << c.key << " " << *r;
        EXPECT_EQ(maker.Hits("/user/refresh/launcher"), before + 1) << c.key;
      } else {
        ASSERT_FALSE(r) << c.key << " got " << *r;
        EXPECT_EQ(r.error().message(), c.refused);
        EXPECT_EQ(maker.Hits("/user/refresh/launcher"), before) << c.key;
      }
    }
  }
  // The launcher's own list holds the server catalog.
  server::partner::Service builtIn{clock};
  EXPECT_TRUE(builtIn.GetJWT(std::string(server::partner::kServerCatalogPartner)));
  auto other = builtIn.GetJWT("partner-key");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), R"(unknown partner "partner-key")");
}

}  // namespace
}  // namespace kx::testing
