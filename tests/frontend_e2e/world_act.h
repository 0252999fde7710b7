#pragma once
// What the servers and commerce page tests share: reading the world's state
// as a seeded player's own client would.
#include <gtest/gtest.h>

#include <string>

#include "core/json.h"
#include "frontend_e2e/support/page.h"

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

}  // namespace kx::e2e
