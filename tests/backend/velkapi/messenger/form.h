/*
 * Hands a received body, together with the Content-Type that holds its boundary, to a child
 * process and decodes the JSON it prints into FormPart values.
 */
#pragma once
// Upload forms as the server side reads them: python3-multipart parses the
// body a fake received (parse_form.py beside this file).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "platform/proc/process.h"
#include "support/http_server.h"
#include "support/tempdir.h"

namespace kx::testing {

struct FormPart {
  std::string name;
  // Unset for a plain field such as kind, which sends no file name.
  std::optional<std::string> filename;
  std::string type;
  json::Bytes data;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("name", &FormPart::name), field("filename", &FormPart::filename),
                  field("type", &FormPart::type), field("data", &FormPart::data));
  }
};

inline std::vector<FormPart> parseForm(const HttpRequest& r) {
  proc::Command py;
  py.path = "/usr/bin/python3";
  py.args = {SourceDir() + "/tests/backend/velkapi/messenger/parse_form.py", r.header.Get("Content-Type")};
  py.stdinMode = proc::Input::Bytes;
  py.stdinData = r.body;
  py.stdoutMode = proc::Output::Capture;
  py.stderrMode = proc::Output::Capture;
  auto out = proc::Run(Context::Background(), py);
  EXPECT_TRUE(out) << out.error().message();
  // ASSERT cannot be used in a function that returns a value, so the failure is recorded and an
  // empty list returned. Callers should check the count before indexing.
  if (!out) return {};
  auto parts = json::Parse<std::vector<FormPart>>(out->stdoutData);
  EXPECT_TRUE(parts) << out->stdoutData;
  return parts.value_or(std::vector<FormPart>{});
}

inline json::Bytes bytesOf(std::string_view s) { return json::Bytes(s.begin(), s.end()); }

}  // namespace kx::testing
