#include "platform/webview/assets.h"

#include <algorithm>
#include <cctype>
#include <exception>

#include "core/log.h"
#include "core/strings.h"

namespace kx::webview {

namespace {

std::string headerOf(const Headers& h, std::string_view name) {
  for (auto& [k, v] : h)
    if (strings::ASCIIEqualFold(k, name)) return v;
  return "";
}

// Front-end files by extension; the rest is sniffed.
const std::map<std::string, std::string, std::less<>>& mimeTable() {
  static const std::map<std::string, std::string, std::less<>> t = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".avif", "image/avif"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain; charset=utf-8"},
      {".mp3", "audio/mpeg"},
      {".ogg", "audio/ogg"},
      {".opus", "audio/ogg"},
      {".wav", "audio/wav"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
      {".pdf", "application/pdf"},
  };
  return t;
}


std::string sniff(std::string_view d) {
  auto has = [&](size_t at, std::string_view sig) { return d.size() >= at + sig.size() && d.substr(at, sig.size()) == sig; };
  if (has(0, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (has(0, "\xff\xd8\xff")) return "image/jpeg";
  if (has(0, "GIF87a") || has(0, "GIF89a")) return "image/gif";
  if (has(0, "RIFF") && has(8, "WEBP")) return "image/webp";
  if (has(0, "RIFF") && has(8, "WAVE")) return "audio/wav";
  if (has(4, "ftyp")) return "video/mp4";
  if (has(0, "\x1a\x45\xdf\xa3")) return "video/webm";
  if (has(0, "OggS")) return "application/ogg";
  if (has(0, "ID3")) return "audio/mpeg";
  if (has(0, "%PDF-")) return "application/pdf";
  if (has(0, "PK\x03\x04")) return "application/zip";
  size_t i = 0;
  while (i < d.size() && std::isspace(static_cast<unsigned char>(d[i]))) ++i;
  std::string head = strings::ASCIIToLower(d.substr(i, 14));
  if (head.starts_with("<!doctype html") || head.starts_with("<html") || head.starts_with("<head") ||
      head.starts_with("<body"))
    return "text/html; charset=utf-8";
  // Text when the first bytes hold no control characters but white space.
  auto probe = d.substr(0, 512);
  bool binary = std::any_of(probe.begin(), probe.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 && u != '\n' && u != '\r' && u != '\t' && u != '\f';
  });
  return binary ? "application/octet-stream" : "text/plain; charset=utf-8";
}

}  // namespace

bool IsAppURI(std::string_view uri) {
  std::string origin(kAppOrigin);
  if (uri.size() < origin.size() || !strings::ASCIIEqualFold(uri.substr(0, origin.size()), origin)) return false;
  // "kx://app" must end the authority: "kx://app.evil/" is another origin.
  return uri.size() == origin.size() || uri[origin.size()] == '/' || uri[origin.size()] == '?' ||
         uri[origin.size()] == '#';
}

std::string AssetRequest::Header(std::string_view name) const { return headerOf(headers, name); }
std::string AssetResponse::Header(std::string_view name) const { return headerOf(headers, name); }

void AssetResponse::SetHeader(std::string name, std::string value) {
  for (auto& [k, v] : headers) {
    if (strings::ASCIIEqualFold(k, name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

AssetResponse AssetResponse::Text(int status, std::string text) {
  AssetResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  r.body = std::move(text);
  return r;
}

AssetResponse AssetResponse::Bytes(std::string contentType, std::string body) {
  AssetResponse r;
  r.headers = {{"Content-Type", std::move(contentType)}};
  r.body = std::move(body);
  return r;
}

std::optional<std::string_view> MapAssetSource::Find(std::string_view path) const {
  auto it = files_.find(path);
  if (it == files_.end()) return std::nullopt;
  return std::string_view(it->second);
}

bool MapAssetSource::HasDir(std::string_view path) const {
  if (path.empty()) return !files_.empty();
  std::string prefix(path);
  if (prefix.back() != '/') prefix += '/';
  auto it = files_.lower_bound(prefix);
  return it != files_.end() && strings::HasPrefix(it->first, prefix);
}

std::string CleanPath(std::string_view p) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    auto seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto s : parts) {
    out += '/';
    out += s;
  }
  return out.empty() ? "/" : out;
}

std::optional<std::string> UnescapePath(std::string_view p) {
  std::string out;
  out.reserve(p.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '%') {
      out += p[i];
      continue;
    }
    if (i + 2 >= p.size()) return std::nullopt;
    int hi = hex(p[i + 1]), lo = hex(p[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::string ContentTypeFor(std::string_view path, std::string_view data) {
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    auto& t = mimeTable();
    auto it = t.find(strings::ToLower(path.substr(dot)));
    if (it != t.end()) return it->second;
  }
  return sniff(data);
}

AssetServer::AssetServer(std::shared_ptr<const AssetSource> files) : files_(std::move(files)) {}

void AssetServer::Use(Middleware m) { chain_.push_back(std::move(m)); }

void AssetServer::Route(std::string prefix, AssetHandler handler) {
  Use([prefix = std::move(prefix), handler = std::move(handler)](const AssetRequest& req, const AssetHandler& next) {
    if (strings::HasPrefix(req.path, prefix)) return handler(req);
    return next(req);
  });
}

Middleware PageAsIndex(std::string page) {
  return [page = "/" + std::move(page)](const AssetRequest& req, const AssetHandler& next) {
    if (req.path != "/" && req.path != "/index.html") return next(req);
    AssetRequest r = req;
    r.path = page;
    // The written path named the root, not the page.
    r.rawPath.clear();
    return next(r);
  };
}

void AssetServer::SetIndex(std::string page) { index_ = std::move(page); }
void AssetServer::SetNotFound(AssetHandler handler) { notFound_ = std::move(handler); }
void AssetServer::SetPagePolicy(std::string policy) { pagePolicy_ = std::move(policy); }

AssetResponse AssetServer::ServeFile(const AssetRequest& req) const {
  if (req.method != "GET" && req.method != "HEAD") {
    auto r = AssetResponse::Text(405, "Method Not Allowed");
    r.SetHeader("Allow", "GET, HEAD");
    return r;
  }
  std::string rel = CleanPath(req.path).substr(1);
  if (rel.empty() || rel == index_) rel = index_;
  std::optional<std::string_view> data;
  if (files_) {
    data = files_->Find(rel);
    if (!data && files_->HasDir(rel)) {
      rel += "/index.html";
      data = files_->Find(rel);
    }
  }
  if (!data) {
    if (notFound_) return notFound_(req);
    return AssetResponse::Text(404, "Not Found");
  }
  AssetResponse r;
  r.headers = {{"Content-Type", ContentTypeFor(rel, *data)}};
  if (!pagePolicy_.empty() && r.headers.front().second.starts_with("text/html"))
    r.SetHeader("Content-Security-Policy", pagePolicy_);
  if (req.method != "HEAD") r.body.assign(*data);
  return r;
}

AssetResponse AssetServer::Serve(const AssetRequest& req) const {
  // next(i) runs the i-th middleware with next(i+1) as its continuation;
  // past the end it is the file handler.
  std::function<AssetResponse(size_t, const AssetRequest&)> step = [&](size_t i, const AssetRequest& r) {
    if (i >= chain_.size()) return ServeFile(r);
    AssetHandler next = [&, i](const AssetRequest& nr) { return step(i + 1, nr); };
    return chain_[i](r, next);
  };
  try {
    return step(0, req);
  } catch (const std::exception& e) {
    log::Printf("webview: asset %s: %s", req.path, e.what());
    return AssetResponse::Text(500, "Internal Server Error");
  } catch (...) {
    log::Printf("webview: asset %s failed", req.path);
    return AssetResponse::Text(500, "Internal Server Error");
  }
}

}  // namespace kx::webview
