#pragma once
// What the servers and commerce page tests share: reading the world's state
// as a seeded player's own client would, and answering the launcher's file
// dialog the way the player does (typing the path into the GTK chooser).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>

#include "core/json.h"
#include "frontend_e2e/support/page.h"
#include "support/tempdir.h"

namespace kx::e2e {

inline json::Value ActAs(World& world, int as, const std::string& method, const std::string& path,
                         const json::Value& body = nullptr) {
  auto r = world.Call("POST", "/_world/act",
                      json::Value{{"as", as}, {"method", method}, {"path", path}, {"body", body}}.dump());
  EXPECT_EQ(r.status, 200) << r.body;
  auto v = r.json();
  EXPECT_EQ(v["status"], 200) << method << " " << path << ": " << r.body;
  return v["body"];
}

// The launcher's file dialog (a window whose title holds title) answered
// with path, the way the player picks a file in it (pick_file.py).
inline void AnswerFileDialog(const std::string& title, const std::string& path) {
  const std::string cmd = "/usr/bin/python3 '" + kx::testing::SourceDir() + "/tests/frontend_e2e/pick_file.py' '" + title +
                          "' '" + path + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// A page test that opens one tab of one area as alina, the seeded player
// whose world state (wallet, servers) these tests read and change.
class AreaTabTest : public PageTest {
 protected:
  explicit AreaTabTest(std::string area) : area_(std::move(area)) {}
  Launcher& Open(const std::string& tab) {
    StartWorld();
    auto& app = Launch({.signInAs = "alina@devworld.test", .password = "devworld-1"});
    if (!app.ok()) return app;
    app.WaitFirstPaint();
    app.Click("[data-testid=nav-" + area_ + "]");
    EXPECT_TRUE(app.WaitShown("[data-testid=" + area_ + "-page]"));
    app.Click("[data-testid=" + area_ + "-tab-" + tab + "]");
    return app;
  }
  json::Value Act(const std::string& method, const std::string& path, const json::Value& body = nullptr) {
    return ActAs(world(), 1, method, path, body);
  }

 private:
  std::string area_;
};

}  // namespace kx::e2e
