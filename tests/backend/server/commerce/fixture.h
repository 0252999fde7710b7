#pragma once
// What the ads, wallet and support tests share: the loopback fake of the
// maker's API as the selected endpoint with a signed-in session, and
// python's urllib.parse as the oracle of URL escaping.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/velkapi/profile/transport.h"
#include "backend/velkapi_core/api_fixture.h"
#include "core/files.h"
#include "core/json.h"
#include "support/shell.h"

namespace kx::testing {

class CommerceFixture : public APIFixture {
 protected:
  void SetUp() override {
    APIFixture::SetUp();
    StoreSession(SignedIn("L1"));
    velkapi::profile::Timings t;
    t.clock = &clock;
    saved = velkapi::profile::SetTimings(t);
  }
  void TearDown() override {
    velkapi::profile::SetTimings(saved);
    APIFixture::TearDown();
  }
  void SignOut() { StoreSession(velkapi::auth::Session{}); }
  HttpRequest Last() const {
    auto r = srv.Requests();
    return r.empty() ? HttpRequest{} : r.back();
  }
  // python's quote(v, safe) for each value.
  std::vector<std::string> PythonQuote(const std::vector<std::string>& values, const std::string& fn,
                                       const std::string& safe) {
    const std::string in = tmp / "values.json";
    EXPECT_TRUE(WriteFile(in, json::Marshal(values)));
    const std::string out = ShellOutput(
        "/usr/bin/python3 -c 'import json,sys,urllib.parse as u; "
        "print(json.dumps([u." + fn + "(x, safe=sys.argv[2]) for x in json.load(open(sys.argv[1]))]))' " + in +
        " '" + safe + "'");
    auto r = json::Parse<std::vector<std::string>>(out);
    EXPECT_TRUE(r) << out;
    return r.value_or(std::vector<std::string>{});
  }

  RecordingClock clock;
  velkapi::profile::Timings saved;
};

// Values that would break a query or a path if sent unescaped.
inline const std::vector<std::string> kAwkwardValues = {"K",   "a b&c", "x/y z", "q?r=1#s", "ö",  "50%",
                                                        "~_.-", "$&+:=@", ";,",    "   ",     "a+b"};

}  // namespace kx::testing
