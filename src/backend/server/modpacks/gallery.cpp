// A pack's gallery: up to ten screenshots and YouTube or RuTube videos in
// the pack record, shown on the pack's catalog page once published. Every
// change goes through the store's record update under the pack's lock.
#include <fcntl.h>
#include <unistd.h>

#include <re2/re2.h>

#include <cerrno>

#include "backend/mine/modload/store.h"
#include "backend/server/modpacks/service.h"
#include "core/files.h"
#include "core/goformat.h"
#include "core/paths.h"
#include "core/strings.h"
#include "platform/http/url.h"

namespace kx::server::modpacks {

using namespace kx::strings;
namespace ml = kx::mine::modload;

namespace {

// The allowed characters need no escaping in a URL, so a matching ID can be appended to the embed
// address as it is. An empty ID fails on the minimum length. The expression is built once, on
// first use.
const RE2& youTubeID() {
  static const RE2 re("^[A-Za-z0-9_-]{6,20}$");
  return re;
}
const RE2& ruTubeID() {
  static const RE2 re("^[A-Za-z0-9-]{6,64}$");
  return re;
}

constexpr std::string_view kYouTubeHost = "youtube.com";
constexpr std::string_view kYouTubeShortHost = "youtu.be";
constexpr std::string_view kYouTubeNoCookieHost = "youtube-nocookie.com";
constexpr std::string_view kRuTubeHost = "rutube.ru";

// Every addition passes through here, so the limit and the duplicate check hold for images and
// videos alike. Items are equal when type, path and URL all match.
Status appendGalleryItem(model::Modpack& m, std::string type, std::string path, std::string url) {
  if (m.Gallery.size() >= kMaxGalleryItems) return Fail(Sprintf("в слайдере не больше %d элементов", kMaxGalleryItems));
  model::GalleryItem item{std::move(type), std::move(path), std::move(url)};
  if (std::find(m.Gallery.begin(), m.Gallery.end(), item) != m.Gallery.end()) return Fail("уже есть в слайдере");
  m.Gallery.push_back(std::move(item));
  return Ok();
}

// The copy's name: the source's own, then "<stem>-<seconds><ext>", then
// that with a counter. Each is created exclusively, so two copies made in
// one second never overwrite each other or a file planted there.
Result<std::string> writeGalleryCopy(const std::string& dir, const std::string& base, std::string_view bytes) {
  // Taken once before the loop, so later attempts differ by the counter alone.
  const std::int64_t seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The last dot splits the name: "shot.png" is tried as itself, then as "shot-1700000000.png",
  // then as "shot-1700000000-2.png". A name without a dot gets an empty extension.
  auto dot = base.rfind('.');
  const std::string stem = dot == std::string::npos ? base : base.substr(0, dot);
  const std::string ext = dot == std::string::npos ? "" : base.substr(dot);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const std::string name = attempt == 0   ? base
                             : attempt == 1 ? Sprintf("%s-%d%s", stem, seconds, ext)
                                            : Sprintf("%s-%d-%d%s", stem, seconds, attempt, ext);
    const std::string target = JoinPath({dir, name});
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      // Only a taken name moves on to the next attempt; any other error, such as a missing
      // permission, would repeat for each name and is returned at once.
      if (errno == EEXIST) continue;
      return Fail(PathError("open", target, errno));
    }
    Status st = WriteAll(fd, bytes, target);
    ::close(fd);
    // A partly written copy is removed, so a failed write does not leave a broken image among the
    // screenshots.
    if (!st) {
      ::unlink(target.c_str());
      return Fail(st.error());
    }
    return name;
  }
  return Fail(Sprintf("no free name for %s", base));
}

// Items that cannot be shown are left out, but each DTO keeps its position in the stored list. If
// item 0 has lost its image, the first DTO carries index 1, and that is the number
// RemovePackGalleryItem expects.
std::vector<PackGalleryItemDTO> galleryDTOs(const std::string& folder, const std::vector<model::GalleryItem>& items) {
  std::vector<PackGalleryItemDTO> out;
  for (size_t i = 0; i < items.size(); ++i) {
    const auto& it = items[i];
    if (it.Type == "image") {
      // Reduced to a bare name, so the preview is looked up directly in the pack's screenshots
      // folder whatever path the record holds.
      std::string name = baseOf(TrimSpace(it.Path));
      if (name.empty() || name == ".") continue;
      auto preview = makeScreenshotPreviewSized(JoinPath({folder, "screenshots", name}), 1280);
      if (!preview) continue;
      out.push_back({static_cast<int>(i), "image", name, "", std::move(*preview)});
    } else if (it.Type == "video") {
      // The stored address is checked again on reading. This works because the embed forms built
      // below are themselves accepted and come out unchanged.
      auto [embed, ok] = normalizeGalleryVideoEmbed(it.URL);
      if (!ok) continue;
      out.push_back({static_cast<int>(i), "video", "", std::move(embed), ""});
    }
  }
  return out;
}

}  // namespace

// Turns the supported link shapes into one embed address, so different links to the same video
// become equal and the duplicate check catches them. The second value is false when the link is
// not recognized.
std::pair<std::string, bool> normalizeGalleryVideoEmbed(std::string_view linkIn) {
  std::string link = TrimSpace(linkIn);
  if (link.empty()) return {"", false};
  if (!Contains(link, "://")) link = "https://" + link;
  auto u = http::ParseURL(link);
  if (!u || u->host.empty()) return {"", false};
  std::string host = u->Hostname();
  if (host.starts_with("www.")) host = host.substr(4);
  host = ToLower(host);
  // The escaped form is used on purpose: a percent sign stays visible and fails the ID patterns,
  // rather than being decoded into another character.
  std::string path = u->EscapedPath();
  std::vector<std::string> seg = Split(Trim(path, "/"), "/");
  std::string id;
  bool youTube = false;
  if (host == kYouTubeShortHost) {
    id = seg.empty() ? "" : seg[0];
    youTube = true;
  } else if (host == kYouTubeHost || host == "m." + std::string(kYouTubeHost) || host == kYouTubeNoCookieHost) {
    youTube = true;
    if (!seg.empty() && seg[0] == "watch") {
      // The watch page carries its ID in the query; the other shapes have it as the second path
      // segment.
      id = u->Query().Get("v");
    } else if (seg.size() >= 2 && (seg[0] == "embed" || seg[0] == "shorts" || seg[0] == "live" || seg[0] == "v")) {
      id = seg[1];
    }
  } else if (host == kRuTubeHost) {
    if (seg.size() >= 2 && (seg[0] == "video" || seg[0] == "shorts")) id = seg[1];
    else if (seg.size() >= 3 && seg[0] == "play" && seg[1] == "embed") id = seg[2];
  } else {
    return {"", false};
  }
  // An unknown path on a known host arrives with an empty ID and is refused by the pattern here.
  if (youTube) {
    if (!RE2::FullMatch(id, youTubeID())) return {"", false};
    return {"https://www." + std::string(kYouTubeHost) + "/embed/" + id, true};
  }
  if (!RE2::FullMatch(id, ruTubeID())) return {"", false};
  return {"https://" + std::string(kRuTubeHost) + "/play/embed/" + id, true};
}

// Shared path of the gallery changes: resolve the pack, run change inside MutatePack, then read
// the record again and build the answer from what was stored. change also gets the folder, for
// edits that have to look at or write files.
Result<std::vector<PackGalleryItemDTO>> Service::mutateGallery(
    const json::Raw& pack, const std::function<Status(const std::string&, model::Modpack&)>& change) {
  const std::string id = KX_TRY(resolvePackIDArg(pack));
  setLastPackID(id);
  if (!ensureModload() || !ml::PackManager()) return Fail("modpack manager is nil");
  auto p = KX_TRY(ml::GetPack(id));
  const std::string folder = TrimSpace(p.Folder);
  if (folder.empty()) return Fail("pack folder is empty");
  KX_CHECK(ml::MutatePack(id, [&](model::Modpack& m) { return change(folder, m); }));
  auto after = KX_TRY(ml::GetPack(id));
  return galleryDTOs(folder, after.Modpack.Gallery);
}

Result<std::vector<PackGalleryItemDTO>> Service::ListPackGallery(const json::Raw& pack) {
  auto fm = KX_TRY(packFolderAndMeta(pack));
  return galleryDTOs(fm.folder, fm.meta.Gallery);
}

Result<std::vector<PackGalleryItemDTO>> Service::AddPackGalleryScreenshot(const json::Raw& pack,
                                                                          const std::string& nameIn) {
  // Any directory part is dropped, so "a/b.png" means "b.png" in the screenshots folder. An empty
  // name, as from "a/", is refused.
  const std::string name = baseOf(TrimSpace(nameIn));
  if (name.empty() || name == "." || !isImageExtension(name)) return Fail("bad screenshot name");
  return mutateGallery(pack, [&](const std::string& folder, model::Modpack& m) -> Status {
    auto exists = FileExists(JoinPath({folder, "screenshots", name}));
    if (!exists || !*exists) return Fail(Sprintf("скриншот не найден: %s", name));
    return appendGalleryItem(m, "image", name, "");
  });
}

Result<std::vector<PackGalleryItemDTO>> Service::AddPackGalleryFile(const json::Raw& pack, const std::string& path) {
  // The picked image is read before the update starts, so an unreadable file fails without
  // touching the pack.
  auto img = KX_TRY(readPickedImage(path));
  const std::string base = baseOf(img.path);
  return mutateGallery(pack, [&](const std::string& folder, model::Modpack& m) -> Status {
    // Tested ahead of the copy, although appendGalleryItem tests it again, so that a full gallery
    // does not gain a file that no item refers to.
    if (m.Gallery.size() >= kMaxGalleryItems)
      return Fail(Sprintf("в слайдере не больше %d элементов", kMaxGalleryItems));
    const std::string dir = JoinPath({folder, "screenshots"});
    KX_CHECK(MkdirAll(dir, 0755));
    // The item must store the returned name, which differs from base when that name was already
    // taken.
    std::string name = KX_TRY(writeGalleryCopy(dir, base, img.bytes));
    return appendGalleryItem(m, "image", name, "");
  });
}

Result<std::vector<PackGalleryItemDTO>> Service::AddPackGalleryVideo(const json::Raw& pack, const std::string& link) {
  auto [embed, ok] = normalizeGalleryVideoEmbed(link);
  if (!ok) return Fail("ссылка не распознана — поддерживаются YouTube и RuTube");
  return mutateGallery(pack, [&](const std::string&, model::Modpack& m) { return appendGalleryItem(m, "video", "", embed); });
}

Result<std::vector<PackGalleryItemDTO>> Service::RemovePackGalleryItem(const json::Raw& pack, std::int64_t index) {
  return mutateGallery(pack, [&](const std::string&, model::Modpack& m) -> Status {
    // index is a position in the stored list: with three items, 0 to 2 are valid. Later items move
    // down by one after the removal, so the caller should go by the returned list.
    if (index < 0 || index >= static_cast<std::int64_t>(m.Gallery.size())) return Fail("элемент слайдера не найден");
    // Removes the record entry alone; an image file stays in the screenshots folder.
    m.Gallery.erase(m.Gallery.begin() + index);
    return Ok();
  });
}

// Text after the last slash: "a/b.png" gives "b.png", a name without a slash is returned whole,
// and a path ending in a slash gives an empty string, which callers have to handle.
std::string baseOf(std::string_view p) {
  auto i = p.rfind('/');
  return std::string(i == std::string_view::npos ? p : p.substr(i + 1));
}

}  // namespace kx::server::modpacks
