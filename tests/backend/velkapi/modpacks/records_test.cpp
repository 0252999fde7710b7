// The catalog's records read every shape the servers send and write one
// fixed shape back; the envelope decoders accept wrapped and bare replies.
#include <gtest/gtest.h>

#include "backend/velkapi/modpacks/client.h"
#include "core/json.h"

namespace kx::velkapi::modpacks {
namespace {

struct RoundTrip {
  const char* name;
  const char* in;
  const char* written;
};

TEST(ModpackRecords, PackReadsEveryShapeAndWritesOneShape) {
  const RoundTrip cases[] = {
      {"numeric id, text author, loader object, category names, average rating",
       R"({"id":42,"name":"  Pack  ","description":"\n\nText","created_at":1700000000,"author":"Alice",
           "modloader":{"type":" fabric ","version":"0.15.0"},"modloader_version":"",
           "categories":["Tech Mods"," "],"rating_average":4.5,"fingerprint_hash":"abc","version_label":"1.2",
           "modloader_info":{"type":"ignored"}})",
       R"({"id":"42","name":"Pack","description":"\n\nText","author":"Alice","modloader":"fabric",)"
       R"("modloader_version":"0.15.0","modloader_info":{"type":"fabric","version":"0.15.0"},)"
       R"("pack_version":"1.2","version_label":"1.2","pack_fingerprint":"abc","fingerprint_hash":"abc",)"
       R"("rating":4.5,"created_at":"1700000000","categories":[{"name":"Tech Mods","slug":"tech-mods"}]})"},
      {"author object, zero rating gives way to the average",
       R"({"id":" 42 ","author":{"public_id":"p-1","login":"bob","username":"Bobby"},"rating":0,
           "rating_sum":9,"rating_count":2})",
       R"({"id":"42","author":"p-1","author_name":"bob","author_info":{"public_id":"p-1","login":"bob",)"
       R"("username":"Bobby"},"modloader_info":{},"rating":4.5,"rating_sum":9,"rating_count":2})"},
      {"author object keeps a given author_info and author_name",
       R"({"author":{"login":"bob"},"author_name":"Shown","author_info":{"username":"kept"}})",
       R"({"author":"bob","author_name":"Shown","author_info":{"username":"kept"},"modloader_info":{}})"},
      {"null id, build files trimmed with icon fallback, fingerprint from hash",
       R"({"id":null,"uuid":" u ","files":[{"type":" mod ","icon":" i.png ","name":" A ","description":" d ",
           "url":" u "}],"pack_fingerprint":"","fingerprint_hash":"h","modloader":"forge"})",
       R"({"uuid":"u","modloader":"forge","modloader_info":{},"pack_fingerprint":"h","fingerprint_hash":"h",)"
       R"("files":[{"type":"mod","icon_url":"i.png","icon":"i.png","name":"A","description":" d ","url":"u"}]})"},
      {"category objects read text-like",
       R"({"created_at":1.5e3,"updated_at":true,"categories":[{"id":3,"name":" Tech ","parent_id":"7",
           "sort_order":"2.9","color":12},{"id":"4","parent_id":0,"sort_order":"x"},{"parent_id":"-1",
           "sort_order":-3}]})",
       R"({"modloader_info":{},"created_at":"1.5e3","updated_at":"true","categories":[{"id":"3","name":"Tech",)"
       R"("parent_id":7,"sort_order":2,"color":"12"},{"id":"4"},{"sort_order":-3}]})"},
      {"case-insensitive keys, empty category list",
       R"({"NAME":"x","Author":"y","Categories":[],"Can_Edit":true})",
       R"({"name":"x","author":"y","modloader_info":{},"can_edit":true})"},
      {"versions and nested records keep their kept keys",
       R"({"versions":[{"build_id":5,"published_at":null}],"owner":{"kind":"user"},"organization":{},
           "screenshots":[{"url":"s"}]})",
       R"({"modloader_info":{},"screenshots":[{"id":0,"url":"s","position":0}],)"
       R"("owner":{"kind":"user","name":"","modpacks":0,"projects":0},)"
       R"("organization":{"slug":"","name":"","modpacks":0,"projects":0},)"
       R"("versions":[{"build_id":5,"version_label":"","minecraft_version":"","modloader_type":"",)"
       R"("fingerprint_hash":"","total_size":0,"mod_count":0,"download_count":0,"current":false}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = json::Parse<PublishedModpack>(c.in);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(json::Marshal(*p), c.written);
    // The written shape reads back to itself, but for the loader info,
    // which only a loader object in "modloader" sets.
    auto again = json::Parse<PublishedModpack>(json::Marshal(*p));
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->ModloaderInfo.Type, "");
    again->ModloaderInfo = p->ModloaderInfo;
    EXPECT_EQ(json::Marshal(*again), c.written);
  }
}

TEST(ModpackRecords, PackShapesThatFailTheRecord) {
  const struct {
    const char* in;
    const char* error;
  } cases[] = {
      {R"({"author":7})", "decode published modpack author: "},
      {R"({"author":[1]})", "decode published modpack author: "},
      {R"({"modloader":[1]})", "decode published modpack modloader: "},
      {R"({"categories":{}})", "decode published modpack categories: "},
      {R"({"categories":[{"name":"a"},"b"]})", "decode published modpack categories: "},
      {R"({"categories":[1,2]})", "decode published modpack categories: "},
      {R"({"name":5})", "json: cannot unmarshal number"},
      {R"({"files":{"a":1}})", "json: cannot unmarshal object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto p = json::Parse<PublishedModpack>(c.in);
    ASSERT_FALSE(p);
    EXPECT_TRUE(p.error().message().starts_with(c.error)) << p.error().message();
  }
  // A failing pack fails the list that holds it.
  EXPECT_FALSE(decodePublishedList(R"([{"id":1},{"author":7}])"));
}

TEST(ModpackRecords, EffectiveValues) {
  PublishedModpack p;
  p.UUID = " u1 ";
  EXPECT_EQ(p.EffectiveUUID(), "u1");
  p.ModpackUUID = " m1 ";
  EXPECT_EQ(p.EffectiveUUID(), "m1");

  const struct {
    const char* in;
    const char* rel;
    const char* id;
    const char* hash;
  } files[] = {
      {R"({"file_path":".\\mods\\a.jar","id":3,"sha256":"ABC","hash":"def"})", "mods/a.jar", "3", "abc"},
      {R"({"relative_path":"/config/x.toml","path":"p","build_file_id":" 9 ","id":3,"hash":" DeF "})",
       "config/x.toml", "9", "def"},
      {R"({"relative_path":" ","path":" ./a/b ","name":"n"})", "a/b", "", ""},
      {R"({"file_name":"f.txt"})", "f.txt", "", ""},
      {R"({})", "", "", ""},
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.in);
    auto b = json::Parse<PublishBuildFile>(f.in);
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_EQ(b->RelativeFilePath(), f.rel);
    EXPECT_EQ(b->EffectiveBuildFileID(), f.id);
    EXPECT_EQ(b->EffectiveHash(), f.hash);
  }
}

TEST(ModpackRecords, StatusFlagsAndFinalizeKeys) {
  const struct {
    const char* in;
    bool status, ok;
    const char* written;
  } statuses[] = {
      {R"({"status":"Success"})", true, false, R"({"status":true})"},
      {R"({"status":2,"ok":"1"})", true, true, R"({"status":true,"ok":true})"},
      {R"({"status":true,"ok":0.0})", true, false, R"({"status":true})"},
      {R"({"status":"no","ok":" YES "})", false, true, R"({"ok":true})"},
      {R"({"status":null,"ok":"","message":" m ","error":" e "})", false, false, R"({"message":"m","error":"e"})"},
      {R"({"status":{},"ok":[true],"Message":"x"})", false, false, R"({"message":"x"})"},
      {R"({"status":1e400})", false, false, R"({})"},
  };
  for (const auto& s : statuses) {
    SCOPED_TRACE(s.in);
    auto r = json::Parse<StatusResponse>(s.in);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Status, s.status);
    EXPECT_EQ(r->OK, s.ok);
    EXPECT_EQ(json::Marshal(*r), s.written);
  }

  const struct {
    const char* in;
    const char* written;
  } finals[] = {
      {R"({"session_id":"s","build_id":15})", R"({"sessionId":"s","buildId":"15"})"},
      {R"({"sessionId":" ","session_id":" b ","buildId":"","build_id":" 7 "})", R"({"sessionId":"b","buildId":"7"})"},
      {R"({"sessionId":"a","session_id":"b","buildId":3,"build_id":4})", R"({"sessionId":"a","buildId":"3"})"},
      {R"({})", R"({"sessionId":"","buildId":""})"},
  };
  for (const auto& f : finals) {
    SCOPED_TRACE(f.in);
    auto r = json::Parse<PublishFinalizeRequest>(f.in);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(json::Marshal(*r), f.written);
  }
}

TEST(ModpackRecords, ReviewsKeepTheirReplyOnlyWhenItSaysSomething) {
  const RoundTrip cases[] = {
      {"reply with text-like dates", R"({"id":5,"rating":4,"reply":{"comment":"thanks","created_at":17}})",
       R"({"id":"5","rating":4,"reply":{"comment":"thanks","created_at":"17"}})"},
      {"blank reply dropped", R"({"review_id":"r","reply":{"comment":"  "},"created_at":"2024"})",
       R"({"review_id":"r","created_at":"2024"})"},
      {"garbled reply dropped, review kept", R"({"id":1,"reply":"oops","comment":" as sent "})",
       R"({"id":"1","comment":" as sent "})"},
      {"null reply", R"({"id":1,"reply":null,"liked_by_me":true,"like_count":3})",
       R"({"id":"1","like_count":3,"liked_by_me":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = json::Parse<Review>(c.in);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(json::Marshal(*r), c.written);
  }
  EXPECT_FALSE(json::Parse<Review>(R"({"login":5})"));
}

TEST(ModpackRecords, RequestsWriteTheirFixedShape) {
  EXPECT_EQ(json::Marshal(UpdatePublishedRequest{}), "{}");
  UpdatePublishedRequest u;
  u.Name = "n";
  u.CategoryIDs = {3, 7};
  EXPECT_EQ(json::Marshal(u), R"({"name":"n","category_ids":[3,7]})");
  EXPECT_EQ(json::Marshal(ReviewUpsertRequest{}), R"({"rating":0})");
  EXPECT_EQ(json::Marshal(ReviewReplyRequest{}), R"({"comment":""})");
  EXPECT_EQ(json::Marshal(ReportRequest{"spam", "", "d"}), R"({"reason":"spam","details":"d"})");
  EXPECT_EQ(json::Marshal(DownloadRecordResponse{}), R"({"status":false})");
  EXPECT_EQ(json::Marshal(PublishInitResponse{}), R"({"session":{}})");
}

TEST(ModpackDecoders, Lists) {
  const struct {
    const char* name;
    const char* in;
    const char* written;
  } cases[] = {
      {"bare list", R"([{"id":1},{"id":"2"},{"id":3}])",
       R"({"status":true,"items":[{"id":"1","modloader_info":{}},{"id":"2","modloader_info":{}},)"
       R"({"id":"3","modloader_info":{}}],"total":3})"},
      {"data only with a total", R"({"data":[{"name":"a"},{"name":"b"}],"total":40,"total_pages":20})",
       R"({"status":true,"items":[{"name":"a","modloader_info":{}},{"name":"b","modloader_info":{}}],)"
       R"("total":40,"total_pages":20})"},
      {"items win over data", R"({"items":[{"name":"i"}],"data":[{"name":"d"}],"page":2,"per_page":1})",
       R"({"status":true,"items":[{"name":"i","modloader_info":{}}],"page":2,"per_page":1})"},
      {"error without status", R"({"error":" bad ","message":" m "})", R"({"message":"m","error":"bad"})"},
      {"status true with error", R"({"status":true,"error":"x","page":1})",
       R"({"status":true,"error":"x","page":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decodePublishedList(c.in);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(json::Marshal(*r), c.written);
  }
  // An empty envelope is read again as a list, which an object is not.
  auto empty = decodePublishedList("{}");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().message().starts_with("json: cannot unmarshal object")) << empty.error().message();
  EXPECT_FALSE(decodePublishedList("not json"));
}

TEST(ModpackDecoders, DetailUpdateAndLogo) {
  const struct {
    const char* name;
    const char* in;
    const char* name_read;
    bool status;
  } details[] = {
      {"item before modpack", R"({"item":{"name":"I"},"modpack":{"name":"M"}})", "I", true},
      {"data first", R"({"modpack":{"name":"M"},"data":{"name":"D"},"error":"e"})", "D", false},
      {"bare pack whose status is a text", R"({"name":"B","status":"draft"})", "B", true},
      {"bare pack without envelope keys", R"({"name":"B"})", "B", true},
  };
  for (const auto& d : details) {
    SCOPED_TRACE(d.name);
    auto r = decodePublishedDetail(d.in);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Item.Name, d.name_read);
    EXPECT_EQ(r->Modpack.Name, d.name_read);
    EXPECT_EQ(r->Status, d.status);
  }
  auto detail = decodePublishedDetail(R"({"status":true,"item":{"id":1}})");
  ASSERT_TRUE(detail);
  EXPECT_EQ(json::Marshal(*detail),
            R"({"status":true,"item":{"id":"1","modloader_info":{}},"modpack":{"id":"1","modloader_info":{}}})");

  auto upd = decodePublishedUpdate(R"({"item":{"name":"I"},"data":{"name":"D"}})");
  ASSERT_TRUE(upd);
  EXPECT_EQ(json::Marshal(*upd), R"({"status":true,"modpack":{"name":"D","modloader_info":{}}})");
  // Only a status: no pack, so it is read as a bare pack, whose status is text.
  auto onlyStatus = decodePublishedUpdate(R"({"status":true})");
  ASSERT_FALSE(onlyStatus);
  EXPECT_TRUE(onlyStatus.error().message().starts_with("json: cannot unmarshal bool")) << onlyStatus.error().message();

  const struct {
    const char* in;
    const char* written;
  } logos[] = {
      {R"({"iconUrl":" u "})", R"({"status":true,"iconUrl":"u","modpack":{"modloader_info":{}}})"},
      {R"({"icon_url":"a","iconUrl":"b"})", R"({"status":true,"iconUrl":"a","modpack":{"modloader_info":{}}})"},
      {R"({"modpack":{"icon":" i "}})",
       R"({"status":true,"iconUrl":"i","modpack":{"icon":"i","modloader_info":{}}})"},
      {R"({"data":{"icon_url":"d"},"modpack":{"icon_url":"m"}})",
       R"({"status":true,"iconUrl":"d","modpack":{"icon_url":"d","modloader_info":{}}})"},
      {R"({"icon_url":"x","status":"draft"})",
       R"({"status":true,"iconUrl":"x","modpack":{"icon_url":"x","status":"draft","modloader_info":{}}})"},
  };
  for (const auto& l : logos) {
    SCOPED_TRACE(l.in);
    auto r = decodeLogoUpdate(l.in);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(json::Marshal(*r), l.written);
  }
}

TEST(ModpackDecoders, Categories) {
  const struct {
    const char* in;
    const char* written;
  } cases[] = {
      {R"({"categories":[{"id":1}],"items":[{"id":2}]})",
       R"({"status":true,"items":[{"id":"1"}],"categories":[{"id":"1"}]})"},
      {R"({"items":[],"data":[{"id":3,"name":5}]})",
       R"({"status":true,"items":[{"id":"3","name":"5"}],"categories":[{"id":"3","name":"5"}]})"},
      {R"({"message":"none yet"})", R"({"status":true,"message":"none yet"})"},
      {R"([{"slug":"a"}])", R"({"status":true,"items":[{"slug":"a"}],"categories":[{"slug":"a"}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = decodeCategories(c.in);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(json::Marshal(*r), c.written);
  }
  EXPECT_FALSE(decodeCategories("{}"));
  EXPECT_FALSE(decodeCategories(R"(["plain"])"));
}

TEST(ModpackDecoders, Reviews) {
  const struct {
    const char* in;
    const char* written;
  } cases[] = {
      {R"({"reviews":[],"items":[{"id":1}],"total":0})",
       R"({"status":true,"items":[{"id":"1"}],"reviews":[{"id":"1"}]})"},
      {R"({"data":[{"id":2}],"page":3,"per_page":5,"total":11,"total_pages":3})",
       R"({"status":true,"items":[{"id":"2"}],"reviews":[{"id":"2"}],"page":3,"per_page":5,"total":11,)"
       R"("total_pages":3})"},
      {R"({"error":" closed "})", R"({"error":"closed"})"},
      {R"({"message":"nothing"})", R"({"status":true,"message":"nothing"})"},
      {R"({"status":true})", R"({"status":true})"},
      {R"([{"id":1},{"id":2},{"id":3}])",
       R"({"status":true,"items":[{"id":"1"},{"id":"2"},{"id":"3"}],"reviews":[{"id":"1"},{"id":"2"},)"
       R"({"id":"3"}],"total":3})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = decodeReviews(c.in);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(json::Marshal(*r), c.written);
  }
  EXPECT_FALSE(decodeReviews("{}"));
  EXPECT_FALSE(decodeReviews(""));
}

TEST(ModpackDecoders, PublishStates) {
  const struct {
    const char* name;
    const char* in;
    const char* written;
  } inits[] = {
      {"all inside data", R"({"data":{"session_id":" s1 ","build_id":77,"missing_files":[{"id":1,"upload_status":"done"}]}})",
       R"({"status":true,"session":{"sessionId":"s1","buildId":"77","files":[{"id":"1","upload_status":"done"}]},)"
       R"("missingFiles":[{"id":"1","upload_status":"done"}]})"},
      {"publish session id", R"({"session_id":"","publish_session_id":"p2","build_id":"8"})",
       R"({"status":true,"session":{"sessionId":"p2","buildId":"8"}})"},
      {"build files by state", R"({"build_files":[{"id":1,"upload_status":"done"},
           {"id":2,"upload_status":" WAITING "},{"id":3}],"files":[{"id":9}]})",
       R"({"status":true,"session":{"files":[{"id":"1","upload_status":"done"},{"id":"2","upload_status":" WAITING "},)"
       R"({"id":"3"}]},"missingFiles":[{"id":"2","upload_status":" WAITING "},{"id":"3"}]})"},
      {"ok true, status false with an error", R"({"ok":true,"status":false,"error":"e"})",
       R"({"error":"e","session":{}})"},
      {"top wins over session over data", R"({"build_status":"top","session":{"build_status":"s",
           "modpack_status":"sm","session_id":"S"},"data":{"modpack_status":"dm","session_id":"D","modpack_uuid":" U "}})",
       R"({"status":true,"session":{"sessionId":"S","modpackUUID":"U","buildStatus":"top","modpackStatus":"sm"}})"},
  };
  for (const auto& c : inits) {
    SCOPED_TRACE(c.name);
    auto r = decodePublishInit(c.in);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(json::Marshal(*r), c.written);
  }
  auto fin = decodePublishFinalize(R"({"session":{"session_id":"s","modpack_status":"published"},"message":" m "})");
  ASSERT_TRUE(fin);
  EXPECT_EQ(json::Marshal(*fin), R"({"status":true,"message":" m ","session":{"sessionId":"s","modpackStatus":"published"}})");
  EXPECT_FALSE(decodePublishInit("[]"));

  auto conflict = decodePublishInitConflict(R"({"status":false,"error":"taken","suggested_uuid":"  new-uuid "})");
  ASSERT_TRUE(conflict);
  EXPECT_EQ(json::Marshal(*conflict), R"({"error":"taken","suggestedUUID":"new-uuid","session":{}})");
  EXPECT_FALSE(decodePublishInitConflict("<html>"));
}

TEST(ModpackDecoders, StatusValidation) {
  const struct {
    StatusResponse in;
    const char* error;  // nullptr: success
  } cases[] = {
      {{}, nullptr},
      {{{true, false, "", ""}}, nullptr},
      {{{false, true, "", ""}}, nullptr},
      {{{false, false, " m ", ""}}, "lbl: m"},
      {{{false, false, "m", " e "}}, "lbl: e"},
      {{{false, false, " ", ""}}, "lbl: request returned 200 but logical status=false"},
  };
  for (const auto& c : cases) {
    StatusResponse r = c.in;
    auto st = normalizeAndValidateStatusResponse(r, "lbl");
    if (!c.error) {
      EXPECT_TRUE(st);
      EXPECT_TRUE(r.Status || r.OK);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
  StatusResponse empty;
  ASSERT_TRUE(normalizeAndValidateStatusResponse(empty, "x"));
  EXPECT_TRUE(empty.Status && empty.OK);
}

}  // namespace
}  // namespace kx::velkapi::modpacks
