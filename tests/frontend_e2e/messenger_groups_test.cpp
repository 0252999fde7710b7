// Groups, their members, forwarding and reports in the messenger pages:
// alina and boris each in a launcher of their own against one world,
// whose own view of the messenger the results are checked against.
#include <gtest/gtest.h>

#include <string>

#include "core/json.h"
#include "frontend_e2e/support/page.h"
#include "frontend_e2e/world_act.h"
#include "support/tempdir.h"

namespace kx::e2e {
// Named: the page tests build as one unit, where the other files' unnamed
// namespaces hold the same constant names.
namespace groups {

// The seeded group of alina, boris and vera.
constexpr int kMiners = 3;
constexpr int kBorisChat = 1;
constexpr int kVeraChat = 2;

class MessengerGroups : public PageTest {
 protected:
  static void OpenMessenger(Launcher& app) {
    app.WaitFirstPaint();
    app.Click("[data-testid=nav-messenger]");
    EXPECT_TRUE(app.WaitShown("[data-testid=messenger-conversations]"));
  }

  static std::string Conv(int id) { return "[data-testid=messenger-conv-" + std::to_string(id) + "]"; }
  static std::string View(int id) {
    return "[data-testid=messenger-conversation][data-conversation=\"" + std::to_string(id) + "\"]";
  }

  static void OpenIn(Launcher& app, int id) {
    EXPECT_TRUE(app.WaitShown(Conv(id)));
    app.Click(Conv(id));
    EXPECT_TRUE(app.WaitShown(View(id) + " [data-testid=messenger-message]"));
  }

  // The world's own record of a conversation.
  json::Value Held(int id, const std::string& query = "") {
    auto r = world().Call("GET", "/_world/messenger/" + std::to_string(id) + query);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json();
  }

  // A launcher's messenger socket is open at the world: live frames reach it.
  void WaitLive(int user) {
    auto h = world().Call("GET", "/_world/health?kind=launcher&wait_online=" + std::to_string(user)).json();
    bool live = false;
    for (const auto& u : h["online"]) live = live || u.get<int>() == user;
    ASSERT_TRUE(live) << "user " << user << " has no live socket: " << h.dump();
  }

  static void Say(Launcher& app, const std::string& text) {
    app.Type("[data-testid=messenger-input]", text);
    app.Press("[data-testid=messenger-input]", "Enter");
  }

  // The newest message of the open list whose text holds part.
  static std::string MessageWith(const std::string& part) {
    return "[...document.querySelectorAll('[data-testid=messenger-message]')].filter(m => m.textContent.includes(" +
           json::Value(part).dump() + ")).pop()";
  }

  // Its id (or another of its data keys) once it is there; 0 when it never came.
  static int MessageID(Launcher& app, const std::string& part, const std::string& key = "id") {
    if (!app.WaitFor("!!(" + MessageWith(part) + ")?.dataset.id", "the message «" + part + "»")) return 0;
    return std::stoi(app.Eval("return " + MessageWith(part) + ".dataset." + key + ";").get<std::string>());
  }

  // The pointer comes over the message: its actions show.
  static void Hover(Launcher& app, int id) {
    const std::string sel = "[data-testid=messenger-message][data-id=\"" + std::to_string(id) + "\"]";
    app.Eval("kx.find(" + json::Value(sel).dump() +
             ").dispatchEvent(new PointerEvent('pointerover', { bubbles: true, pointerType: 'mouse' })); return true;");
    EXPECT_TRUE(app.WaitShown(sel + " [data-testid=messenger-reply]"));
  }

  static std::string Action(int id, const std::string& action) {
    return "[data-testid=messenger-message][data-id=\"" + std::to_string(id) + "\"] [data-testid=" + action + "]";
  }

  static std::string Member(int user) {
    return "[data-testid=messenger-member][data-user=\"" + std::to_string(user) + "\"]";
  }

  static void Replace(Launcher& app, const std::string& sel, const std::string& text) {
    app.SetValue(sel, "");
    app.Type(sel, text);
  }
};

TEST_F(MessengerGroups, AGroupIsMadeRenamedAndItsMembersManagedWhileTheOtherSideFollowsLive) {
  StartWorld();
  auto& alina = Launch({.signInAs = "alina@devworld.test", .password = "devworld-1"});
  ASSERT_TRUE(alina.ok());
  OpenMessenger(alina);
  auto& boris = LaunchPeer("boris", {.signInAs = "boris@devworld.test", .password = "devworld-2"});
  ASSERT_TRUE(boris.ok());
  OpenMessenger(boris);
  WaitLive(1);
  WaitLive(2);

  // A group of two friends, named; without a name it is not made.
  alina.Click("[data-testid=messenger-new-group]");
  ASSERT_TRUE(alina.WaitShown("[data-testid=messenger-friend-pick][data-user=\"2\"]"));
  EXPECT_EQ(alina.Text("[data-testid=messenger-group-count]"), "Выбрано: 0 из 199");
  alina.Check("[data-testid=messenger-friend-pick][data-user=\"2\"]", true);
  alina.Check("[data-testid=messenger-friend-pick][data-user=\"3\"]", true);
  alina.Click("[data-testid=messenger-group-create]");
  ASSERT_TRUE(alina.WaitText("[data-testid=messenger-group-dialog]", "Введите название группы"));
  alina.Type("[data-testid=messenger-group-name]", "Рейд в Незер");
  alina.Screenshot("new-group");
  alina.Click("[data-testid=messenger-group-create]");
  ASSERT_TRUE(alina.WaitText("[data-testid=messenger-title]", "Рейд в Незер"));
  const int group = std::stoi(alina.Eval("return kx.find('[data-testid=messenger-conversation]').dataset.conversation;").get<std::string>());
  ASSERT_GT(group, 4);
  auto held = Held(group);
  EXPECT_EQ(held["title"], "Рейд в Незер");
  EXPECT_EQ(held["members"].dump(), "[1,2,3]");
  EXPECT_EQ(held["owner"], 1);

  // boris has it in his list; what alina writes there reaches him live and
  // his launcher tells the server it was delivered.
  ASSERT_TRUE(boris.WaitText(Conv(group), "Рейд в Незер"));
  Say(alina, "Собираемся в 20:00");
  const int seq = MessageID(alina, "Собираемся в 20:00", "seq");
  ASSERT_GT(seq, 0);
  EXPECT_GE(Held(group, "?delivered_to=2&seq=" + std::to_string(seq))["delivered"]["2"].get<int>(), seq);
  OpenIn(boris, group);
  EXPECT_EQ(boris.Count("[data-testid=messenger-members-show]"), 1);

  // alina's group panel: boris becomes an administrator, the group a new name.
  alina.Click("[data-testid=messenger-members-show]");
  ASSERT_TRUE(alina.WaitShown(Member(2)));
  EXPECT_EQ(alina.Text(Member(1) + " [data-testid=messenger-member-role]"), "владелец");
  EXPECT_EQ(alina.Text(Member(2) + " [data-testid=messenger-member-role]"), "участник");
  alina.Click(Member(2) + " [data-testid=messenger-member-role-toggle]");
  ASSERT_TRUE(alina.WaitText(Member(2) + " [data-testid=messenger-member-role]", "администратор"));
  EXPECT_EQ(Held(group)["roles"]["2"], 2);
  Replace(alina, "[data-testid=messenger-group-title]", "Рейд в Энд");
  alina.Click("[data-testid=messenger-group-rename]");
  ASSERT_TRUE(alina.WaitText("[data-testid=messenger-title]", "Рейд в Энд"));
  EXPECT_EQ(Held(group)["title"], "Рейд в Энд");
  ASSERT_TRUE(boris.WaitText("[data-testid=messenger-title]", "Рейд в Энд"));
  ASSERT_TRUE(boris.WaitText(Conv(group), "Рейд в Энд"));
  boris.Screenshot("renamed-at-boris");

  // A picture for the group, picked in the file dialog: the world holds it
  // as it was, and both sides show it.
  kx::testing::TempDir pics;
  const std::string png = alina.DrawnPNG(96, 96);
  const std::string file = pics.Write("raid.png", png);
  alina.Click("[data-testid=messenger-group-avatar-pick]");
  AnswerFileDialog("Аватар группы", file);
  ASSERT_TRUE(alina.WaitShown("[data-testid=messenger-members-panel] [data-testid=messenger-group-avatar]"));
  const std::string avatar = Held(group)["avatar_url"].get<std::string>();
  ASSERT_NE(avatar.find("/files/"), std::string::npos) << avatar;
  EXPECT_EQ(world().Call("GET", avatar.substr(avatar.find("/files/"))).body, png);
  ASSERT_TRUE(boris.WaitShown(Conv(group) + " [data-testid=messenger-group-avatar]"));
  alina.Screenshot("group-avatar");

  // boris, an administrator now, sees the group's controls but cannot act
  // on its owner.
  boris.Click("[data-testid=messenger-members-show]");
  ASSERT_TRUE(boris.WaitShown(Member(1)));
  EXPECT_EQ(boris.Count("[data-testid=messenger-group-rename]"), 1);
  EXPECT_EQ(boris.Count(Member(1) + " [data-testid=messenger-member-remove]"), 0);
  EXPECT_EQ(boris.Count(Member(3) + " [data-testid=messenger-member-remove]"), 1);
  EXPECT_EQ(boris.Count("[data-testid=messenger-member-role-toggle]"), 0);
  boris.Screenshot("boris-admin-panel");

  // alina removes vera, then boris: his list loses the group at once.
  alina.Click(Member(3) + " [data-testid=messenger-member-remove]");
  alina.Click("[data-testid=messenger-member-remove-confirm]");
  ASSERT_TRUE(alina.WaitGone(Member(3)));
  alina.Click(Member(2) + " [data-testid=messenger-member-remove]");
  alina.Click("[data-testid=messenger-member-remove-confirm]");
  ASSERT_TRUE(alina.WaitGone(Member(2)));
  EXPECT_EQ(Held(group)["members"].dump(), "[1]");
  alina.Screenshot("alone-in-the-group");
  ASSERT_TRUE(boris.WaitGone(Conv(group)));
  ASSERT_TRUE(boris.WaitGone(View(group)));
  boris.Screenshot("removed-at-boris");

  // He comes back with an invite code: a wrong one is refused with the
  // server's text, the right one opens the group.
  auto invite = world().Call("POST", "/_world/messenger/" + std::to_string(group) + "/invite", "{}").json();
  const std::string code = invite["code"].get<std::string>();
  ASSERT_FALSE(code.empty());
  boris.Click("[data-testid=messenger-join]");
  boris.Type("[data-testid=messenger-join-code]", "нет/такого");
  boris.Click("[data-testid=messenger-join-go]");
  ASSERT_TRUE(boris.WaitText("[data-testid=messenger-join-field-error]", "Приглашение не найдено"));
  Replace(boris, "[data-testid=messenger-join-code]", code);
  boris.Click("[data-testid=messenger-join-go]");
  ASSERT_TRUE(boris.WaitShown(View(group)));
  ASSERT_TRUE(boris.WaitText("[data-testid=messenger-title]", "Рейд в Энд"));
  held = Held(group);
  EXPECT_EQ(held["members"].dump(), "[1,2]");
  EXPECT_EQ(held["roles"]["2"], 3);
  ASSERT_TRUE(alina.WaitText("[data-testid=messenger-members-count]", "Участники · 2"));
  boris.Screenshot("joined-by-invite");

  // And leaves by himself.
  boris.Click("[data-testid=messenger-members-show]");
  ASSERT_TRUE(boris.WaitShown("[data-testid=messenger-group-leave]"));
  EXPECT_EQ(boris.Count("[data-testid=messenger-group-rename]"), 0);
  boris.Click("[data-testid=messenger-group-leave]");
  ASSERT_TRUE(boris.WaitShown("[data-testid=messenger-leave-confirm]"));
  boris.Click("[data-testid=messenger-leave-confirm]");
  ASSERT_TRUE(boris.WaitGone(Conv(group)));
  EXPECT_EQ(Held(group)["members"].dump(), "[1]");
  ASSERT_TRUE(alina.WaitText("[data-testid=messenger-members-count]", "Участники · 1"));
}

// The group size the server allows bounds whom the new-group dialog lets
// the player pick.
TEST_F(MessengerGroups, TheServersGroupLimitBoundsThePicks) {
  StartWorld();
  ASSERT_EQ(world().Call("POST", "/_world/faults",
                         json::Value{{"method", "GET"},
                                     {"path", "/api/msg/config"},
                                     {"kind", "status"},
                                     {"status", 200},
                                     {"body",
                                      {{"status", true},
                                       {"enabled", true},
                                       {"upgrade_required", false},
                                       {"minimum_supported_version", "0.0.0"},
                                       {"protocol_version", 1},
                                       {"features", json::Value::object()},
                                       {"limits", {{"max_group_members", 2}}},
                                       {"quality", json::Value::object()},
                                       {"is_premium", false},
                                       {"policy_mode", 0},
                                       {"disclosure", json::Value::object()}}}}
                             .dump())
                .status,
            200);
  auto& alina = Launch({.signInAs = "alina@devworld.test", .password = "devworld-1"});
  ASSERT_TRUE(alina.ok());
  OpenMessenger(alina);
  alina.Click("[data-testid=messenger-new-group]");
  ASSERT_TRUE(alina.WaitText("[data-testid=messenger-group-count]", "Выбрано: 0 из 1"));
  const std::string boris = "[data-testid=messenger-friend-pick][data-user=\"2\"]";
  const std::string vera = "[data-testid=messenger-friend-pick][data-user=\"3\"]";
  // The count shows before the friends' list has come.
  ASSERT_TRUE(alina.WaitShown(vera));
  alina.Check(boris, true);
  ASSERT_TRUE(alina.WaitFor("kx.find(" + json::Value(vera).dump() + ").disabled", "vera no longer pickable"));
  EXPECT_EQ(alina.Text("[data-testid=messenger-group-count]"), "Выбрано: 1 из 1");
  alina.Screenshot("limit-reached");
  alina.Check(boris, false);
  ASSERT_TRUE(alina.WaitFor("!kx.find(" + json::Value(vera).dump() + ").disabled", "vera pickable again"));
}

TEST_F(MessengerGroups, AForwardedMessageCarriesItsMarkAndAReportReachesTheServerWithItsReason) {
  StartWorld();
  auto& alina = Launch({.signInAs = "alina@devworld.test", .password = "devworld-1"});
  ASSERT_TRUE(alina.ok());
  OpenMessenger(alina);

  // "Новый чат" with a friend she already talks to opens that chat.
  alina.Click("[data-testid=messenger-new-chat]");
  ASSERT_TRUE(alina.WaitShown("[data-testid=messenger-direct-pick][data-user=\"3\"]"));
  alina.Click("[data-testid=messenger-direct-pick][data-user=\"3\"]");
  ASSERT_TRUE(alina.WaitShown(View(kVeraChat) + " [data-testid=messenger-message]"));
  EXPECT_EQ(alina.Text("[data-testid=messenger-title]"), "vera");

  auto& boris = LaunchPeer("boris", {.signInAs = "boris@devworld.test", .password = "devworld-2"});
  ASSERT_TRUE(boris.ok());
  OpenMessenger(boris);
  OpenIn(boris, kMiners);
  WaitLive(1);
  WaitLive(2);

  // alina forwards what she wrote to boris into the group.
  OpenIn(alina, kBorisChat);
  Say(alina, "Координаты базы: 120 64 -300");
  const int original = MessageID(alina, "Координаты базы");
  ASSERT_GT(original, 0);
  Hover(alina, original);
  alina.Click(Action(original, "messenger-forward"));
  ASSERT_TRUE(alina.WaitShown("[data-testid=messenger-forward-pick][data-conversation=\"3\"]"));
  alina.Check("[data-testid=messenger-forward-pick][data-conversation=\"3\"]", true);
  alina.Screenshot("forward-picker");
  alina.Click("[data-testid=messenger-forward-go]");
  ASSERT_TRUE(alina.WaitGone("[data-testid=messenger-forward-dialog]"));

  // boris sees it in the group, live, marked as forwarded; the world holds
  // it as a forward of the original.
  const std::string copy = MessageWith("Координаты базы");
  ASSERT_TRUE(boris.WaitFor("!!(" + copy + ")?.querySelector('[data-testid=messenger-forwarded]')", "the forward at boris"));
  const int forwarded = std::stoi(boris.Eval("return " + copy + ".dataset.id;").get<std::string>());
  auto listed = world().Call("POST", "/_world/act",
                             json::Value{{"as", 2}, {"method", "GET"}, {"path", "/api/msg/conversations/3/messages"}}.dump())
                    .json();
  bool found = false;
  for (const auto& m : listed["body"]["messages"]) {
    if (m["id"].get<int>() != forwarded) continue;
    found = true;
    EXPECT_EQ(m["forward_of_id"], original);
    EXPECT_EQ(m["sender_user_id"], 1);
  }
  EXPECT_TRUE(found) << listed.dump();
  boris.Screenshot("forwarded-at-boris");

  // boris reports it: no reason, no report; with one, the world holds it
  // with his reason and text, and names the sender, the chat and the message.
  Hover(boris, forwarded);
  EXPECT_EQ(boris.Count(Action(forwarded, "messenger-report")), 1);
  boris.Click(Action(forwarded, "messenger-report"));
  ASSERT_TRUE(boris.WaitShown("[data-testid=messenger-report-dialog]"));
  EXPECT_TRUE(boris.Eval("return kx.find('[data-testid=messenger-report-go]').disabled;").get<bool>());
  boris.Click("[data-testid=messenger-report-reason][data-reason=spam]");
  boris.Type("[data-testid=messenger-report-text]", "рассылает всем подряд");
  boris.Screenshot("report-dialog");
  boris.Click("[data-testid=messenger-report-go]");
  ASSERT_TRUE(boris.WaitGone("[data-testid=messenger-report-dialog]"));
  auto reports = world().Call("GET", "/_world/messenger/reports").json();
  ASSERT_EQ(reports.size(), 1u) << reports.dump();
  EXPECT_EQ(reports[0]["by"], 2);
  EXPECT_EQ(reports[0]["user_id"], 1);
  EXPECT_EQ(reports[0]["conversation_id"], kMiners);
  EXPECT_EQ(reports[0]["message_id"], forwarded);
  EXPECT_EQ(reports[0]["reason"], "spam");
  EXPECT_EQ(reports[0]["text"], "рассылает всем подряд");

  // Our own messages offer no report.
  Hover(alina, original);
  EXPECT_EQ(alina.Count(Action(original, "messenger-report")), 0);
}

}  // namespace groups
}  // namespace kx::e2e
