#include "backend/stream/service.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <thread>

#include "backend/stream/sfu.h"
#include "core/base64.h"
#include "core/goformat.h"
#include "core/log.h"
#include "core/strings.h"
#include "core/task.h"

namespace kx::stream {

namespace {

const char* const kNotStreaming = "трансляция не идёт";
const char* const kNoSource = "источник не найден — обновите список";

std::string startErrorText(const Error& e) {
  const std::string& t = e.message();
  if (Is(e, native::ErrNotSupported()) || strings::Contains(t, "media_foundation_missing"))
    return "Нативная трансляция недоступна: в системе нет Media Foundation (Windows N без Media Feature Pack). "
           "Можно транслировать через совместимый режим.";
  if (strings::Contains(t, "window_closed")) return "Окно закрыто — выберите другой источник";
  if (strings::Contains(t, "window_minimized")) return "Окно свёрнуто — разверните его и попробуйте снова";
  if (strings::Contains(t, "wgc_unavailable"))
    return "Захват окон недоступен на этой версии Windows (нужна 10 версии 1903+). Выберите экран целиком.";
  if (strings::Contains(t, "encoder")) return "Не удалось запустить кодирование видео: " + t;
  if (strings::Contains(t, "camera")) return "Камера недоступна (занята другим приложением?): " + t;
  return "Не удалось начать трансляцию: " + t;
}

Result<ICEConfig> parseICE(const std::string& text) {
  ICEConfig c;
  if (strings::TrimSpace(text).empty()) return c;
  KX_CHECK(json::Unmarshal(text, c));
  return c;
}

// "pid:%d" with a non-zero number.
std::uint32_t pidOf(const std::string& id) {
  if (!strings::HasPrefix(id, "pid:")) return 0;
  try {
    long long n = std::stoll(id.substr(4));
    return n > 0 && n <= 0xffffffffLL ? std::uint32_t(n) : 0;
  } catch (...) {
    return 0;
  }
}

}  // namespace

std::string dataURL(const std::string& format, int width, int height, const std::vector<std::uint8_t>& rgb) {
  if (width <= 0 || height <= 0 || rgb.size() < size_t(width) * size_t(height) * 3) return "";
  GdkPixbuf* pb = gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, width, height, width * 3,
                                           nullptr, nullptr);
  if (!pb) return "";
  gchar* buf = nullptr;
  gsize len = 0;
  gboolean ok = format == "png" ? gdk_pixbuf_save_to_buffer(pb, &buf, &len, "png", nullptr, nullptr)
                                : gdk_pixbuf_save_to_buffer(pb, &buf, &len, "jpeg", nullptr, "quality", "78", nullptr);
  g_object_unref(pb);
  if (!ok) return "";
  std::string out = std::string(format == "png" ? "data:image/png;base64," : "data:image/jpeg;base64,") +
                    base64::Encode(std::string_view(buf, len), base64::Encoding::Std);
  g_free(buf);
  return out;
}

Service::Service(pid_t parentPID, std::string webviewDataDir)
    : parentPID_(parentPID), webviewDataDir_(std::move(webviewDataDir)) {}

Service::~Service() {
  StopPreviewAudio();
  Stop();
}

void Service::Startup(const Context& ctx) {
  WindowContextHolder::Startup(ctx);
  started_.store(true);
}

void Service::SetEmitter(EmitFn emit) {
  std::lock_guard lk(emitMu_);
  emit_ = std::move(emit);
}

EmitFn Service::emitter() {
  return [this](const std::string& event, std::string payload) { emit(event, std::move(payload)); };
}

void Service::emit(const std::string& event, std::string payload) {
  EmitFn fn;
  {
    std::lock_guard lk(emitMu_);
    fn = emit_;
  }
  // Before Startup there is no page to tell.
  if (!fn || !started_.load()) return;
  fn(event, std::move(payload));
}

void Service::InjectSource(native::QASource qa) {
  std::lock_guard lk(mu_);
  qa_ = std::move(qa);
}

void Service::SetSessionDeps(sessionDeps deps) {
  std::lock_guard lk(mu_);
  deps_ = std::move(deps);
}

Result<std::shared_ptr<Session>> Service::current() {
  std::lock_guard lk(mu_);
  if (!sess_) return Fail(kNotStreaming);
  return sess_;
}

bool Service::Active() {
  std::lock_guard lk(mu_);
  return sess_ && sess_->State() == "live";
}

native::Capabilities Service::Capabilities() {
  std::lock_guard lk(mu_);
  // The platform's answer: an injected source stands for a capture layer
  // only where a session is made, not here.
  return native::LinuxCapabilities();
}

std::vector<SourceDTO> Service::Sources(bool thumbnails, bool) {
  std::vector<native::Source> list;
  {
    std::lock_guard lk(mu_);
    if (qa_) list.push_back(qa_->Src);
    sources_.clear();
    for (const auto& s : list) sources_[s.ID] = s;
  }
  std::vector<SourceDTO> out(list.size());
  std::vector<std::thread> shots;
  for (size_t i = 0; i < list.size(); ++i) {
    out[i].src = list[i];
    if (!thumbnails || list[i].Kind == "camera" || list[i].Minimized) continue;
    shots.emplace_back([&, i] {
      if (auto t = native::Thumbnail(list[i], 320, 180)) out[i].Thumbnail = *t;
    });
  }
  for (auto& t : shots) t.join();
  return out;
}

Result<std::string> Service::Thumbnail(std::string id, int width, int height) {
  native::Source src;
  {
    std::lock_guard lk(mu_);
    auto it = sources_.find(id);
    if (it == sources_.end()) return Fail(kNoSource);
    src = it->second;
  }
  return native::Thumbnail(src, width, height);
}

std::optional<std::vector<native::AudioApp>> Service::AudioApps() {
  std::lock_guard lk(mu_);
  // This platform lists no audio applications.
  apps_.clear();
  return std::nullopt;
}

std::string Service::AudioAppForSource(std::string sourceID) {
  std::lock_guard lk(mu_);
  auto it = sources_.find(sourceID);
  if (it == sources_.end() || it->second.Kind != "window" || it->second.PID == 0) return "";
  std::string key = Sprintf("pid:%d", it->second.PID);
  auto app = apps_.find(key);
  return app == apps_.end() ? key : app->second.ID;
}

std::optional<native::AudioApp> Service::resolveApp(const std::string& mode, const std::string& appID) {
  // Called under mu_.
  if (auto it = apps_.find(appID); it != apps_.end()) return it->second;
  if (mode == "app") {
    if (std::uint32_t pid = pidOf(appID)) return native::AudioApp{appID, pid, "приложение"};
  }
  return std::nullopt;
}

Result<Stats> Service::Start(StartRequest req) {
  StopPreviewAudio();
  std::lock_guard start(startMu_);
  std::shared_ptr<Session> old;
  std::shared_ptr<sfuClient> oldSFU;
  std::optional<native::Source> src;
  std::optional<native::AudioApp> app;
  std::optional<native::QASource> qa;
  sessionDeps deps;
  {
    std::lock_guard lk(mu_);
    if (sess_) {
      std::string st = sess_->State();
      if (st != "stopped" && st != "error") return Fail("трансляция уже идёт");
      old = std::move(sess_);
      oldSFU = std::move(sfu_);
    }
    if (auto it = sources_.find(req.SourceID); it != sources_.end()) src = it->second;
    app = resolveApp(req.Audio, req.AudioAppID);
    if (qa_ && src && qa_->Src.ID == src->ID) qa = qa_;
    deps = deps_;
  }
  if (oldSFU) std::thread([oldSFU] { oldSFU->close(); }).detach();
  if (old && !old->stopWait(std::chrono::seconds(3)))
    log::Printf("[stream] прежняя трансляция не остановилась за 3 с — запускаем новую");
  if (!src) return Fail(kNoSource);
  auto s = Session::startSession(app ? &*app : nullptr, 0, emitter(), qa ? &*qa : nullptr, req, *src,
                                 std::move(deps));
  if (!s) return Fail(startErrorText(s.error()));
  {
    std::lock_guard lk(mu_);
    sess_ = *s;
  }
  log::Printf("[stream] трансляция: %s (%s), профиль %s, звук %s", src->Name, src->Kind, req.Profile, req.Audio);
  emit("stream:state", json::Marshal(json::Value{{"state", "live"}}));
  return (*s)->GetStats();
}

void Service::Stop() {
  std::shared_ptr<Session> s;
  std::shared_ptr<sfuClient> c;
  {
    std::lock_guard lk(mu_);
    s = std::move(sess_);
    c = std::move(sfu_);
  }
  if (s) s->Stop();
  if (c) c->close();
}

Stats Service::GetStats() {
  auto s = current();
  if (!s) {
    Stats out;
    out.State = "stopped";
    return out;
  }
  return (*s)->GetStats();
}

Result<std::string> Service::AddViewer(std::string id, std::string iceJSON) {
  auto ice = KX_TRY(parseICE(iceJSON));
  auto s = KX_TRY(current());
  return s->AddViewer(id, ice.Servers, ice.Policy, false);
}

Result<std::string> Service::PreviewOffer() {
  auto s = KX_TRY(current());
  return s->AddViewer("self", {}, "", true);
}

Status Service::ViewerAnswer(std::string id, std::string sdp) {
  auto s = KX_TRY(current());
  return s->ViewerAnswer(id, sdp);
}

Status Service::ViewerICE(std::string id, std::string candidateJSON) {
  auto s = KX_TRY(current());
  return s->ViewerICE(id, candidateJSON);
}

void Service::RemoveViewer(std::string id) {
  if (auto s = current()) (*s)->RemoveViewer(id);
}

void Service::SetICE(std::string iceJSON) {
  ICEConfig ice;
  if (!json::Unmarshal(iceJSON, ice)) return;
  if (auto s = current()) (*s)->SetICE(ice.Servers, ice.Policy);
}

std::vector<std::string> Service::Viewers() {
  std::vector<std::string> ids;
  auto s = current();
  if (!s) return ids;
  for (auto& v : (*s)->snapshot())
    if (v->id != "self") ids.push_back(v->id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

Result<Stats> Service::Update(UpdateRequest req) {
  auto s = KX_TRY(current());
  if (!req.Profile.empty()) s->setPlan(req.Profile, req.Tar);
  if (!req.Audio.empty()) {
    std::optional<native::AudioApp> app;
    {
      std::lock_guard lk(mu_);
      app = resolveApp(req.Audio, req.AudioAppID);
    }
    if (auto st = s->setAudio(req.Audio, app ? &*app : nullptr); !st) return Fail(audioErrorText(st.error()));
  }
  return s->GetStats();
}

Status Service::ConnectSFU(std::string wsURL, std::string token, std::string device, std::string iceJSON) {
  auto s = KX_TRY(current());
  ICEConfig ice;
  if (!strings::TrimSpace(iceJSON).empty() && !json::Unmarshal(iceJSON, ice)) ice = {};
  if (!sfuSupportsStream(Context::Background(), std::chrono::seconds(6), wsURL)) return Fail("sfu_no_stream");
  const Clock* clock;
  {
    std::lock_guard lk(mu_);
    clock = deps_.clock ? deps_.clock : &SystemClock();
  }
  auto c = std::make_shared<sfuClient>(s, emitter(), wsURL, token, device, ice, *clock);
  std::shared_ptr<sfuClient> old;
  {
    std::lock_guard lk(mu_);
    old = std::exchange(sfu_, c);
  }
  if (old) old->close();
  c->start();
  return Ok();
}

void Service::DisconnectSFU() {
  std::shared_ptr<sfuClient> c;
  {
    std::lock_guard lk(mu_);
    c = std::move(sfu_);
  }
  if (c) c->close();
}

Status Service::PreviewAudio(std::string mode, std::string appID) {
  StopPreviewAudio();
  native::AudioConfig cfg;
  if (mode.empty() || mode == "none") return Ok();
  if (mode == "app") {
    std::optional<native::AudioApp> app;
    {
      std::lock_guard lk(mu_);
      app = resolveApp(mode, appID);
    }
    if (!app) return Fail("приложение не найдено");
    cfg = {1, app->PID, app->Target};
  } else if (mode == "system") {
    cfg = {3, 0, ""};
  } else if (mode == "system_except") {
    // No launcher audio process is known on this platform.
    return Fail("не найден процесс звука лаунчера");
  } else {
    return Fail(Errorf("unknown audio mode %q", mode));
  }
  auto cap = native::OpenAudio(cfg);
  if (!cap) return Fail(audioErrorText(cap.error()));
  // Reached only with a capture platform: read to keep the level fresh,
  // and report it every 100 ms.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<native::AudioCapture> c = *cap;
  std::lock_guard lk(previewMu_);
  preview_ = c;
  previewStop_ = stop;
  previewTasks_.emplace_back([c] {
    std::vector<std::int16_t> buf(1920);
    for (;;) {
      auto r = c->Read(buf, std::chrono::milliseconds(100));
      if (!r && Is(r.error(), native::ErrClosed())) return;
    }
  });
  previewTasks_.emplace_back([this, c, stop, appID, mode] {
    while (!stop->load()) {
      if (!SystemClock().Sleep(Context::Background(), std::chrono::milliseconds(100))) return;
      if (stop->load()) return;
      emit("stream:audio_level", json::Marshal(json::Value{{"level", c->Peak()}, {"app_id", appID}, {"mode", mode}}));
    }
  });
  return Ok();
}

void Service::StopPreviewAudio() {
  std::shared_ptr<native::AudioCapture> c;
  std::vector<std::thread> tasks;
  {
    std::lock_guard lk(previewMu_);
    c = std::move(preview_);
    if (previewStop_) previewStop_->store(true);
    previewStop_.reset();
    tasks.swap(previewTasks_);
  }
  if (c) c->Close();
  for (auto& t : tasks) t.join();
}

std::unique_ptr<Service> New(pid_t parentPID, std::string webviewDataDir) {
  return std::make_unique<Service>(parentPID, std::move(webviewDataDir));
}

void StopForExit(Service* s, Duration limit) {
  if (!s) return;
  RunOrExit(limit, [s] { s->Stop(); }, "[stream] остановка трансляции зависла дольше %s — выходим");
}

}  // namespace kx::stream

