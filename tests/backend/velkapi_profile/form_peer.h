#pragma once
// Multipart forms as an independent parser reads them: python3's email
// package, given the request's Content-Type and body.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.h"
#include "support/shell.h"
#include "support/tempdir.h"

namespace kx::testing {

struct FormPart {
  std::string name;
  std::string filename;  // "" for a text field
  std::string type;
  std::string value;     // a text field's value
  std::int64_t size = 0;
  std::string sha256;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using P = FormPart;
    return fields(field("name", &P::name), field("filename", &P::filename), field("type", &P::type),
                  field("value", &P::value), field("size", &P::size), field("sha256", &P::sha256));
  }
};

inline std::vector<FormPart> ParseForm(const std::string& contentType, const std::string& body) {
  TempDir dir;
  const std::string ct = dir.Write("ct", contentType), b = dir.Write("body", body);
  const std::string script = dir.Write("parse.py", R"PY(
import email, email.policy, hashlib, json, sys
ct = open(sys.argv[1]).read()
msg = email.message_from_bytes(b"Content-Type: " + ct.encode() + b"\r\n\r\n" + open(sys.argv[2], "rb").read(),
                               policy=email.policy.HTTP)
assert msg.is_multipart(), "not multipart"
assert not msg.defects, msg.defects
out = []
for part in msg.iter_parts():
    assert not part.defects, part.defects
    data = part.get_payload(decode=True)
    fn = part.get_filename() or ""
    out.append({"name": part.get_param("name", header="content-disposition"), "filename": fn,
                "type": part.get_content_type() if "content-type" in part else "",
                "value": "" if fn else data.decode(), "size": len(data),
                "sha256": hashlib.sha256(data).hexdigest()})
print(json.dumps(out))
)PY");
  std::vector<FormPart> parts;
  const std::string out = ShellOutput("/usr/bin/python3 " + script + " " + ct + " " + b);
  EXPECT_TRUE(json::Unmarshal(out, parts)) << out;
  return parts;
}

}  // namespace kx::testing
