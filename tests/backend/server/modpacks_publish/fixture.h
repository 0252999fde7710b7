#pragma once
// Publishing tests: the modpack service reached through its bound methods,
// the maker's API as a loopback fake and an upload node behind TLS that
// keeps every request; form bodies are read back by Python's email parser
// and images are made and read by Pillow.
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>

#include "backend/server/modpacks/fixture.h"
#include "backend/velkapi/modpacks/core.h"
#include "backend/velkapi/modpacks/fixture.h"
#include "platform/proc/process.h"
#include "support/digest.h"

namespace kx::server::modpacks::testing {

using kx::testing::HttpRequest;
using kx::testing::HttpResponseWriter;
using kx::testing::HttpServer;
using kx::testing::Sha256Hex;

struct FormPart {
  std::string name;
  std::optional<std::string> filename;
  std::string type;
  kx::json::Bytes data;
  static constexpr auto json_fields() {
    using namespace kx::json;
    return fields(field("name", &FormPart::name), field("filename", &FormPart::filename),
                  field("type", &FormPart::type), field("data", &FormPart::data));
  }
  std::string text() const { return std::string(data.begin(), data.end()); }
};

// Runs the system's Python (it has Pillow) with a script and arguments.
inline Result<std::string> Python(const std::vector<std::string>& args, const std::string& input = "") {
  proc::Command py;
  py.path = "/usr/bin/python3";
  py.args = args;
  py.stdinMode = proc::Input::Bytes;
  py.stdinData = input;
  py.stdoutMode = proc::Output::Capture;
  py.stderrMode = proc::Output::Capture;
  auto out = proc::Run(Context::Background(), py);
  if (!out) {
    auto* e = As<proc::ExitError>(out.error());
    return Fail("python: " + (e ? e->stderrData : out.error().message()));
  }
  return out->stdoutData;
}

inline std::map<std::string, FormPart> ParseForm(const HttpRequest& r) {
  auto out = Python({kx::testing::SourceDir() + "/tests/backend/velkapi/modpacks/parse_mime.py",
                     r.header.Get("Content-Type")},
                    r.body);
  EXPECT_TRUE(out) << out.error().message();
  std::map<std::string, FormPart> parts;
  if (!out) return parts;
  auto list = kx::json::Parse<std::vector<FormPart>>(*out);
  EXPECT_TRUE(list) << *out;
  for (auto& p : list.value_or(std::vector<FormPart>{})) parts[p.name] = p;
  return parts;
}

// An image of w x h made by Pillow in format (PNG, JPEG, WEBP, GIF).
inline void MakeImage(const std::string& path, int w, int h, const std::string& format = "PNG") {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  auto r = Python({"-c",
                   "import sys; from PIL import Image; im = Image.new('RGB', (int(sys.argv[2]), int(sys.argv[3])));"
                   "im.putdata([((x*7)%256, (y*5)%256, 90) for y in range(im.height) for x in range(im.width)]);"
                   "im.save(sys.argv[1], sys.argv[4])",
                   path, std::to_string(w), std::to_string(h), format});
  ASSERT_TRUE(r) << r.error().message();
}

// Format and size of a preview data URL as Pillow reads it.
inline std::string PillowReads(const std::string& dataURL) {
  auto r = Python({"-c",
                   "import sys, base64, io; from PIL import Image; d = sys.stdin.read();"
                   "assert d.startswith('data:image/jpeg;base64,'); "
                   "im = Image.open(io.BytesIO(base64.b64decode(d.split(',', 1)[1]))); "
                   "print('%s %dx%d' % (im.format, im.width, im.height), end='')"},
                  dataURL);
  return r ? *r : r.error().message();
}

class PublishFixture : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    saved = http::SetDefaultTransport(net);
    velkapi::modpacks::ResetPublishOrigin();
    // No node list: the fallback hosts are probed and only node 1 of the
    // preferred zone exists.
    api.Reply("GET", "/modpacks/upload-endpoints", 500, "down");
    api.Reply("GET", "/api/profile/moderation-bans", 200, R"({"status":true,"items":[]})");
    node = &net->Add(velkapi::modpacks::uploadNodeHost(config::kMainZone, 1));
    node->Reply("GET", "/healthz", 200, "ok");
    node->Handle("POST", "/modpacks/publish/upload/chunk", [this](const HttpRequest&, HttpResponseWriter& w) {
      if (onChunk) onChunk(w);
      else w.Write(R"({"status":true})");
    });
    node->Reply("POST", "/modpacks/publish/upload/complete", 200, R"({"ok":true})");
  }
  void TearDown() override {
    node = nullptr;
    http::SetDefaultTransport(saved);
    velkapi::modpacks::ResetPublishOrigin();
    ServiceFixture::TearDown();
  }

  std::vector<HttpRequest> To(HttpServer& s, const std::string& path) {
    std::vector<HttpRequest> out;
    for (auto& r : s.Requests())
      if (r.path == path) out.push_back(r);
    return out;
  }
  // The files the node received, rebuilt from their chunks by build-file
  // id, with the part numbers and totals each chunk carried.
  struct Received {
    std::string bytes;
    std::vector<int> parts;
    std::vector<int> totals;
  };
  std::map<std::string, Received> Rebuilt() {
    std::map<std::string, Received> out;
    for (auto& r : To(*node, "/modpacks/publish/upload/chunk")) {
      auto f = ParseForm(r);
      auto& got = out[f["build_file_id"].text()];
      got.bytes += f["chunk"].text();
      got.parts.push_back(std::stoi(f["part_number"].text()));
      got.totals.push_back(std::stoi(f["total_parts"].text()));
    }
    return out;
  }
  static void WriteBytes(const std::string& path, const std::string& data) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    ASSERT_TRUE(WriteFile(path, data));
  }
  static std::string Pattern(size_t n, int seed) {
    std::string s(n, '\0');
    std::uint32_t x = 2166136261u ^ static_cast<std::uint32_t>(seed);
    for (auto& c : s) {
      x = x * 1664525u + 1013904223u;
      c = static_cast<char>(x >> 24);
    }
    return s;
  }

  // Declared before the nodes: their chunk handler uses it until they are closed.
  std::function<void(HttpResponseWriter&)> onChunk;
  std::shared_ptr<kx::testing::NodeNet> net = std::make_shared<kx::testing::NodeNet>();
  std::shared_ptr<http::Transport> saved;
  HttpServer* node = nullptr;
};

}  // namespace kx::server::modpacks::testing
