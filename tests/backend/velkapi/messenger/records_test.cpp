// The messenger's records against JSON written by hand: what the server
// sends comes back out byte for byte as the page and the server expect it.
#include <gtest/gtest.h>

#include <functional>

#include "backend/velkapi/messenger/client.h"

namespace kx::velkapi::messenger {
namespace {

// Decodes and encodes again in one call. A decoding error comes back as text that starts with
// "error: ", so the same function serves the table of good records and the table of wrong types.
template <class T>
std::string roundTrip(std::string_view in) {
  auto v = json::Parse<T>(in);
  if (!v) return "error: " + v.error().message();
  return json::Marshal(*v);
}

struct RecordCase {
  std::string name;
  // Holds one instance of roundTrip, which lets a single table mix record types.
  std::function<std::string(std::string_view)> trip;
  std::string in;
  std::string out;  // "" when the input is already the expected output
};

TEST(MessengerRecords, EncodeAsWrittenByHand) {
  const std::vector<RecordCase> cases = {
      {"member carries the card at its top level", roundTrip<Member>,
       R"({"user_id":5,"login":"ann","avatar":"a.png","public_id":12,"is_premium":false,"online":true,)"
       R"("is_friend":true,"role":2,"joined_at":100,"last_read_seq":4,"last_read_at":7})",
       ""},
      {"block entry nests the card under user", roundTrip<BlockEntry>,
       R"({"user":{"user_id":9,"login":"bob","avatar":"","public_id":0,"is_premium":false,"online":false,)"
       R"("blocked_by_me":true},"reason":"spam","created_at":1712000000})",
       ""},
      {"conversation without a newest message", roundTrip<Conversation>,
       R"({"id":1,"kind":1,"title":"","owner_user_id":0,"member_count":2,"last_seq":0,"last_message_at":0,)"
       R"("unread_count":0,"peer":{"user_id":3,"login":"c","avatar":"","public_id":1,"is_premium":true,"online":false},)"
       R"("my":{"role":3,"last_read_seq":0,"last_delivered_seq":0,"muted_until":-1,"archived":false,"pinned":true,)"
       R"("draft":""},"policy_mode":0,"created_at":1,"updated_at":2})",
       ""},
      {"conversation with its newest message and members", roundTrip<Conversation>,
       R"({"id":2,"kind":2,"title":"G","avatar_url":"u","owner_user_id":5,"member_count":1,"max_members":50,)"
       R"("last_seq":3,"last_message":{"id":30,"conversation_id":2,"seq":3,"sender_user_id":5,)"
       R"("client_message_id":"c","kind":1,"body":"hi","created_at":9},"last_message_at":9,"unread_count":1,)"
       R"("members":[{"user_id":5,"login":"a","avatar":"","public_id":0,"is_premium":false,"online":false,)"
       R"("role":1,"joined_at":1,"last_read_seq":3,"left":true}],"my":null,"policy_mode":2,"created_at":1,)"
       R"("updated_at":9,"deleted":true})",
       ""},
      {"link preview reply without a preview", roundTrip<PreviewResp>, R"({"status":true})",
       R"({"status":true,"preview":null})"},
      {"messages the server leaves out are null", roundTrip<MessagesResp>, R"({"status":true,"has_more":false})",
       R"({"status":true,"messages":null,"has_more":false})"},
      {"an empty list stays empty", roundTrip<MessagesResp>, R"({"status":true,"messages":[],"has_more":true})",
       ""},
      {"payload kept as the same value", roundTrip<Message>,
       R"({"id":1,"conversation_id":2,"seq":3,"sender_user_id":4,"client_message_id":"x","kind":5,"body":"",)"
       R"("payload":{"v":1,"card":{"n":[1,2.5,-3e2,12345678901234567890],"s":"\u00e9","o":{"deep":[{}]}}},)"
       R"("reply_to":{"id":9,"sender_user_id":8,"kind":1,"body":"q","deleted":true},"forward_of_id":6,)"
       R"("edited_at":11,"pinned":true,"created_at":10,"reactions":[{"emoji":"👍","count":2,"me":true,"users":[4,8]}],)"
       R"("attachments":[{"id":7,"kind":1,"mime":"image/png","file_name":"a.png","size":3,"width":1,"height":2,)"
       R"("url":"/u","preview_url":"/p","scan_status":1}]})",
       ""},
      {"preferences lose keys they do not declare", roundTrip<Prefs>,
       R"({"v":2,"recent_emoji":["😀"],"favorite_emoji":[],"theme":"dark","hide_ip":true,"client":{"z":1,"a":{"b":null}}})",
       R"({"v":2,"recent_emoji":["😀"],"hide_ip":true,"client":{"a":{"b":null},"z":1}})"},
      {"update log entry without data", roundTrip<UpdatesResp>,
       R"({"status":true,"gap":false,"events":[{"id":1,"event_id":"e","type":"msg_new","conversation_id":2,)"
       R"("actor_user_id":3,"created_at":4}],"has_more":false,"last_id":1,"server_time":5})",
       R"({"status":true,"gap":false,"events":[{"id":1,"event_id":"e","type":"msg_new","conversation_id":2,)"
       R"("actor_user_id":3,"data":null,"created_at":4}],"has_more":false,"last_id":1,"server_time":5})"},
      {"configuration with absent objects", roundTrip<ConfigResp>, R"({"status":true,"limits":{"max_file":1}})",
       R"({"status":true,"enabled":false,"upgrade_required":false,"minimum_supported_version":"",)"
       R"("protocol_version":0,"features":null,"limits":{"max_file":1},"quality":null,"is_premium":false,)"
       R"("policy_mode":0,"disclosure":null})"},
      {"sync reply", roundTrip<SyncResp>,
       R"({"status":true,"server_time":5,"conversations":null,"deltas":[{"conversation_id":2,"messages":null,)"
       R"("has_more":true,"last_seq":4}]})",
       ""},
      {"sticker pack", roundTrip<StickerPackResp>,
       R"({"status":true,"pack":{"id":1,"slug":"s","title":"t","animated":true,"vip_only":false,"sticker_count":1,)"
       R"("install_count":0,"installed":true,"position":2,"stickers":[{"id":3,"pack_id":1,"format":"lottie",)"
       R"("url":"u","width":1,"height":1,"size":9}]}})",
       ""},
      {"forward results", roundTrip<ForwardResp>,
       R"({"status":true,"results":[{"conversation_id":1,"message_id":2},{"conversation_id":3,"error":"no"}]})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty out stands for the input, so a row whose expected text really is empty cannot be
    // expressed here.
    EXPECT_EQ(c.trip(c.in), c.out.empty() ? c.in : c.out);
  }
}

// Starts from fields instead of JSON, which shows what is written for those never set: avatar,
// public_id and joined_at appear with their zero values, while is_friend is left out.
TEST(MessengerRecords, MemberWrittenFromItsFields) {
  Member m;
  m.user_id = 1;
  m.login = "x";
  m.role = 3;
  // Written only when true. The member in the table above has no such key and must not gain one.
  m.left = true;
  EXPECT_EQ(json::Marshal(m),
            R"({"user_id":1,"login":"x","avatar":"","public_id":0,"is_premium":false,"online":false,"role":3,)"
            R"("joined_at":0,"last_read_seq":0,"left":true})");
  // The last value is the id of the message replied to. Being 0 it is left out of the JSON, while
  // the payload is inserted as it stands and not as a quoted string.
  SendMessageReq req{"c1", 1, "hi", json::Raw{R"({"v":1})"}, 0};
  EXPECT_EQ(json::Marshal(req), R"({"client_message_id":"c1","kind":1,"body":"hi","payload":{"v":1}})");
}

// Each input has a value of the wrong JSON type: a string for a number, a number for a flag inside
// a nested card, an object for a list, a string for a flag, a list for an object and a string for
// an object. None may be converted or skipped silently.
TEST(MessengerRecords, WrongJSONTypeFailsDecoding) {
  const std::vector<std::pair<std::string, std::function<std::string(std::string_view)>>> cases = {
      {R"({"user_id":"5"})", roundTrip<Member>},
      {R"({"user":{"online":1}})", roundTrip<BlockEntry>},
      {R"({"status":true,"messages":{}})", roundTrip<MessagesResp>},
      {R"({"status":"yes"})", roundTrip<UnreadResp>},
      {R"({"v":1,"client":[1]})", roundTrip<Prefs>},
      {R"({"status":true,"features":"on"})", roundTrip<ConfigResp>},
  };
  for (const auto& [in, trip] : cases) {
    SCOPED_TRACE(in);
    // Only the start of the message is fixed, the "error: " of roundTrip followed by the decoder's
    // own text. The full result is printed on failure.
    EXPECT_TRUE(trip(in).starts_with("error: json: cannot unmarshal ")) << trip(in);
  }
}

}  // namespace
}  // namespace kx::velkapi::messenger
