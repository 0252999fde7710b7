// A host answers a record request for a real pack of its store; the
// requester's side of the same service code reassembles the frames into
// the exact bytes of the pack's "meta.vekta".
#include <gtest/gtest.h>

#include <zlib.h>

#include <nlohmann/json.hpp>

#include "backend/mine/modload/meta.h"
#include "backend/server/filesync/service.h"
#include "backend/server/filesync/sync_fixture.h"
#include "core/base64.h"
#include "platform/ws/ws.h"

namespace kx::server::filesync::testing {
namespace {

using namespace std::chrono_literals;

std::string Gunzip(const std::string& in) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[65536];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&z);
  return out;
}

// The API server's part: takes the host's frames, forwards them with
// the host as sender.
class Relay {
 public:
  Relay() {
    srv_ = std::move(*ws::Server::Listen("127.0.0.1:0", [this](ws::Exchange& ex) {
      auto c = ex.Upgrade({});
      if (!c) return;
      for (;;) {
        auto m = (*c)->ReadMessage();
        if (!m) return;
        std::lock_guard lk(mu_);
        frames_.push_back(m->data);
        cv_.notify_all();
      }
    }));
  }
  ~Relay() { srv_->Close(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(srv_->Port()); }
  std::vector<std::string> Frames(size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 10s, [&] { return frames_.size() >= n; });
    return frames_;
  }

 private:
  std::unique_ptr<ws::Server> srv_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> frames_;
};

class RespondMetaTest : public SyncFixture {};

TEST_F(RespondMetaTest, RequesterReassemblesTheExactRecordBytes) {
  const std::string folder = root + "/modpacks/Shared-pack";
  model::Modpack rec = Record("Shared", "pack-shared-1");
  // Hex digests do not compress: the reply needs many frames.
  for (int i = 0; i < 900; ++i) rec.Description += Sha256Hex(std::to_string(i));
  ASSERT_TRUE(mine::modload::PersistMetaModel(folder, "test", rec));
  Load();
  const std::string want = Slurp(folder + "/" + std::string(mine::modload::kRecordFile));
  ASSERT_GT(want.size(), 20000u);

  Relay relay;
  IdentityFixture::env.Set("VELKAPI_URL", relay.url());
  config::ApplyQAOverrides();
  Service host;
  host.Startup(Context::Background());
  ASSERT_TRUE(host.RespondMeta(" req-1 ", 77, " pack-shared-1 ", true));

  // The frames the host wrote, each within the limit.
  auto first = relay.Frames(1);
  ASSERT_FALSE(first.empty());
  const size_t count = nlohmann::json::parse(first[0])["data"]["chunk_count"].get<size_t>();
  ASSERT_GT(count, 2u);
  auto frames = relay.Frames(count);
  ASSERT_EQ(frames.size(), count);
  Service requester;
  auto ch = std::make_shared<Mailbox<metaResponseResult>>();
  requester.registerMetaWait("req-1", {ch, kMe});
  // Delivered out of order, as the server may.
  std::swap(frames[0], frames[1]);
  for (const auto& f : frames) {
    EXPECT_LE(f.size(), kMaxMetaMessageBytes);
    auto j = nlohmann::json::parse(f);
    EXPECT_EQ(j["target_user_id"], 77);
    j["from_user_id"] = kMe;
    requester.handleWSMessage(j.dump());
  }
  auto got = ch->Take(Context(), 0ms);
  ASSERT_TRUE(got);
  ASSERT_FALSE(got->Err);
  EXPECT_TRUE(got->Data.allow);
  EXPECT_EQ(got->Data.compression, "gzip");
  auto raw = base64::Decode(got->Data.payload, base64::Encoding::Std);
  ASSERT_TRUE(raw);
  const std::string back = Gunzip(*raw);
  EXPECT_EQ(back.size(), want.size());
  EXPECT_TRUE(back == want) << "the reassembled record differs";
}

}  // namespace
}  // namespace kx::server::filesync::testing
