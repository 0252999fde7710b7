#pragma once
// What the servers and commerce page tests share: reading the world's state
// as a seeded player's own client would, and answering the launcher's file
// dialog the way the player does (typing the path into the GTK chooser).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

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

}  // namespace kx::e2e
