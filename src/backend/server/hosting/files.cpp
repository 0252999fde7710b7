/*
 * Moves files between the user's disk and a rented server's node, reporting
 * "hosting:file:progress" events on the way. Both directions first ask the API for a link under a
 * short limit, then transfer straight to or from the node under a longer one. A download is
 * written beside the chosen target and renamed over it at the end. Uploads from the dialog or from
 * given paths meet in UploadBatch, which sends them one after another through uploadOne.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>

#include "backend/server/hosting/progress.h"
#include "backend/server/hosting/service.h"
#include "core/files.h"
#include "core/goformat.h"
#include "core/strings.h"
#include "core/unique_fd.h"
#include "platform/http/client.h"
#include "platform/http/multipart.h"
#include "platform/http/url.h"

namespace kx::server::hosting {

using namespace kx::strings;

namespace {

// A path that ends in a slash has no filename part, so "/a/b/" comes back whole and the name is
// empty only for an empty path.
std::string baseName(const std::string& p) {
  std::string b = std::filesystem::path(p).filename().string();
  return b.empty() ? p : b;
}

// A missing, non-string or empty "url" gives the caller's own message, so a returned link is never
// empty.
Result<std::string> linkURL(const Object& reply, std::string_view missing) {
  auto it = reply.find("url");
  if (it == reply.end() || !it->second.is_string() || it->second.get<std::string>().empty()) return Fail(std::string(missing));
  return it->second.get<std::string>();
}

// A name beside target that no other download is using.
std::string partName(const std::string& target) {
  // The process id separates running instances and the counter separates downloads within one:
  // "/home/u/log.txt" may give "/home/u/log.txt.part-4711-0". Staying in the target's directory
  // keeps the later rename on one file system, where it can replace the target in a single step.
  static std::atomic<unsigned> seq{0};
  return target + ".part-" + std::to_string(::getpid()) + "-" + std::to_string(seq++);
}

}  // namespace

// One progress report: done and total count bytes, while index and count place the file in its
// batch, starting from 1.
struct progressEvent {
  std::string uuid;
  std::string op;
  std::string name;
  std::int64_t done = 0;
  std::int64_t total = 0;
  std::int64_t index = 0;
  std::int64_t count = 0;
  static constexpr auto json_fields() {
    using namespace kx::json;
    using R = progressEvent;
    return fields(field("uuid", &R::uuid), field("op", &R::op), field("name", &R::name), field("done", &R::done),
                  field("total", &R::total), field("index", &R::index), field("count", &R::count));
  }
};

Result<std::string> Service::FileDownload(std::string uuid, std::string remotePath) {
  uuid = TrimSpace(uuid);
  remotePath = TrimSpace(remotePath);
  if (uuid.empty() || remotePath.empty()) return Fail("не указан файл");
  std::string name = remotePath;
  // Works on a copy for the suggested name: "logs\latest.log" suggests "latest.log", while the
  // node is still asked for remotePath as given.
  std::replace(name.begin(), name.end(), '\\', '/');
  if (auto at = name.rfind('/'); at != std::string::npos) name = name.substr(at + 1);

  std::shared_ptr<Dialogs> dialogs;
  {
    std::lock_guard lk(mu_);
    // Copied so that mu_ is free while the dialog waits for the user.
    dialogs = opts_.dialogs;
  }
  if (!dialogs) return Fail("file dialogs are not available");
  std::string target = TrimSpace(KX_TRY(dialogs->SaveFile(WindowContext(), "Сохранить файл сервера", name)));
  // No chosen path ends the call with an empty string and no error, before any link is requested.
  if (target.empty()) return std::string();

  const Timings& t = opts_.timings;
  std::string url;
  {
    ScopedContext c(Context::Background(), t.link);
    auto reply = KX_TRY(api::FileLink(c, uuid, "", remotePath));
    url = KX_TRY(linkURL(reply, "нода не выдала ссылку на скачивание"));
  }

  const Clock& clock = opts_.clock ? *opts_.clock : SystemClock();
  auto tick = [&](std::int64_t done, std::int64_t total) {
    emit("hosting:file:progress", json::Marshal(progressEvent{uuid, "download", name, done, total, 1, 1}));
  };
  // The bytes go to a file beside the target, which replaces the target
  // only once they are all there: a failed download leaves whatever file
  // the user chose as it was.
  const std::string part = partName(target);
  UniqueFd fd;
  std::optional<progressReader> pr;
  ScopedContext dl(Context::Background(), t.download);
  http::Request req(dl, "GET", url);
  req.max_body = -1;
  http::BodySink sink;
  sink.on_head = [&](const http::Response& head) -> kx::Status {
    if (head.status_code != 200) return Fail(Sprintf("нода ответила HTTP %d", head.status_code));
    // Opened after the status check, so a refused request creates no file. O_EXCL makes an
    // existing file of that name an error instead of writing into it.
    int raw = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (raw < 0) return Fail(PathError("open", part, errno));
    fd.reset(raw);
    // The reader given here yields nothing because the bytes arrive through on_data; the object
    // serves to count them and pace the ticks.
    pr.emplace([](char*, size_t) -> Result<size_t> { return size_t{0}; }, head.content_length, tick, clock,
               t.progressEvery);
    return Ok();
  };
  sink.on_data = [&](std::string_view chunk) -> kx::Status {
    // Written before it is counted, so progress does not run ahead of the file.
    KX_CHECK(WriteAll(fd.get(), chunk, part));
    pr->note(chunk.size(), false);
    return Ok();
  };
  http::Client client;
  auto resp = client.Do(req, &sink);
  kx::Status st = resp ? kx::Status{} : kx::Status{Fail(resp.error())};
  if (fd) {
    // Closed and checked before the rename, because a close can report a write that failed late,
    // and the target must not be replaced then. An earlier error is kept over the close error.
    // Whatever failed, the rename included, the partial file is removed.
    if (int err = fd.Close(); err != 0 && st) st = Fail(PathError("close", part, err));
    if (st && ::rename(part.c_str(), target.c_str()) != 0) st = Fail(LinkError("rename", part, target, errno));
    if (!st) ::unlink(part.c_str());
  }
  KX_CHECK(st);
  const std::int64_t written = pr ? pr->done() : 0;
  // The last report has done equal to total, even if the pacing held back the final chunk.
  tick(written, written);
  return target;
}

Result<std::int64_t> Service::FileUploadDialog(std::string uuid, std::string directory) {
  std::shared_ptr<Dialogs> dialogs;
  {
    std::lock_guard lk(mu_);
    dialogs = opts_.dialogs;
  }
  if (!dialogs) return Fail("file dialogs are not available");
  // An empty choice is no error: UploadBatch then returns 0 files.
  auto paths = KX_TRY(dialogs->OpenFiles(WindowContext(), "Загрузить файлы на сервер"));
  return FileUploadPaths(std::move(uuid), std::move(directory), std::move(paths));
}

Result<std::int64_t> Service::FileUploadPaths(std::string uuid, std::string directory,
                                              std::vector<std::string> paths) {
  // A failure drops the count here; UploadBatch itself returns both the count and the error.
  auto [n, st] = UploadBatch(std::move(uuid), std::move(directory), std::move(paths));
  KX_CHECK(st);
  return n;
}

std::pair<std::int64_t, kx::Status> Service::UploadBatch(std::string uuid, std::string directory,
                                                         std::vector<std::string> paths) {
  uuid = TrimSpace(uuid);
  std::vector<std::string> keep;
  for (auto& p : paths)
    if (!TrimSpace(p).empty()) keep.push_back(std::move(p));
  if (uuid.empty() || keep.empty()) return {0, Ok()};
  if (directory.empty()) directory = "/";
  const int n = static_cast<int>(keep.size());
  for (int k = 0; k < n; ++k) {
    // Stops at the first failure, where k is also the number already sent. With a.txt, b.txt and
    // c.txt and a failure on the second, the result is 1 and an error that begins with "b.txt: ";
    // the first stays uploaded and the third is not tried.
    if (auto st = uploadOne(uuid, directory, keep[k], k + 1, n); !st)
      return {k, Fail(Errorf("%s: %w", baseName(keep[k]), st.error()))};
  }
  return {n, Ok()};
}

kx::Status Service::uploadOne(const std::string& uuid, const std::string& directory, const std::string& path,
                              int index, int count) {
  struct stat sb{};
  // stat follows symbolic links, so a link to a folder is refused like the folder itself.
  if (::stat(path.c_str(), &sb) != 0) return Fail(PathError("stat", path, errno));
  if (S_ISDIR(sb.st_mode)) return Fail("папки загружаются архивом: заархивируйте и распакуйте на сервере");
  const std::int64_t size = sb.st_size;
  const Timings& t = opts_.timings;

  std::string link;
  {
    ScopedContext c(Context::Background(), t.link);
    auto reply = KX_TRY(api::FileLink(c, uuid, "upload", ""));
    link = KX_TRY(linkURL(reply, "нода не выдала ссылку на загрузку"));
  }
  auto u = KX_TRY(http::ParseURL(link));
  // The directory is set among the link's parsed parameters, which keeps those the link already
  // carries and replaces a "directory" it may have.
  http::Values q = u.Query();
  q.Set("directory", directory);
  u.raw_query = q.Encode();

  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return Fail(PathError("open", path, errno));
  UniqueFd fd(raw);

  const std::string name = baseName(path);
  const Clock& clock = opts_.clock ? *opts_.clock : SystemClock();
  auto tick = [&](std::int64_t done, std::int64_t total) {
    emit("hosting:file:progress", json::Marshal(progressEvent{uuid, "upload", name, done, total, index, count}));
  };
  // Captures the bare descriptor, so fd above must stay open until the request is done. A result
  // of 0 marks the end of the file, and a read interrupted by a signal is tried again.
  auto file = [fd = fd.get(), path](char* buf, size_t cap) -> Result<size_t> {
    for (;;) {
      ssize_t n = ::read(fd, buf, cap);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return Fail(PathError("read", path, errno));
    }
  };
  auto pr = std::make_shared<progressReader>(file, size, tick, clock, t.progressEvery);

  ScopedContext c(Context::Background(), t.upload);
  http::Request req(c, "POST", u.String());
  http::MultipartBody form;
  form.AddFile("files", name, [pr](char* buf, size_t cap) { return pr->Read(buf, cap); }, -1);
  form.Attach(req);
  // The reply is used just for the error text below, so its first 512 bytes are enough.
  req.max_body = 512;
  req.truncate_body = true;
  http::Client client;
  auto resp = KX_TRY(client.Do(req));
  // Any status below 400 counts as uploaded, unlike a download, which needs exactly 200.
  if (resp.status_code < 400) {
    tick(size, size);
    return Ok();
  }
  return Fail(Sprintf("нода ответила HTTP %d: %s", resp.status_code, TrimSpace(resp.body.substr(0, 512))));
}

}  // namespace kx::server::hosting
