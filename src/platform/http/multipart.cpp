/*
 * Frames form fields and files as a multipart/form-data body and turns it into a pull source for a
 * request. MultipartWriter sends delimiters, part headers and data to an output function, with two
 * flags to keep the order. MultipartBody points such a writer at pending_, cuts that text into a
 * literal segment whenever a file comes, and Attach hands the segments to a callback that replays
 * them in order.
 */
#include "platform/http/multipart.h"

#include <openssl/rand.h>

#include <cstring>
#include <random>

namespace kx::http {

namespace {

// 30 random bytes give 60 hex digits, which fit SetBoundary's limit of 70 and need no quotes in
// the header. If RAND_bytes fails, the whole buffer is filled from std::random_device instead.
std::string randomBoundary() {
  unsigned char buf[30];
  if (RAND_bytes(buf, sizeof buf) != 1) {
    std::random_device rd;
    for (auto& c : buf) c = static_cast<unsigned char>(rd());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(60);
  for (unsigned char c : buf) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::string escapeQuotes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

MultipartWriter::MultipartWriter(std::string* out)
    : MultipartWriter(Output([out](std::string_view d) -> Status {
        out->append(d);
        return Ok();
      })) {}

MultipartWriter::MultipartWriter(Output out) : out_(std::move(out)), boundary_(randomBoundary()) {}

Status MultipartWriter::SetBoundary(std::string boundary) {
  // Delimiters already written carry the old boundary, and a reader would not match them with a
  // new one.
  if (wrote_) return Fail("mime: SetBoundary called after write");
  if (boundary.empty() || boundary.size() > 70) return Fail("mime: invalid boundary length");
  for (size_t i = 0; i < boundary.size(); ++i) {
    unsigned char c = boundary[i];
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) continue;
    if (std::strchr("'()+_,-./:=?", c) && c != 0) continue;
    if (c == ' ' && i + 1 < boundary.size()) continue;
    return Fail("mime: invalid boundary character");
  }
  boundary_ = std::move(boundary);
  return Ok();
}

std::string MultipartWriter::FormDataContentType() const {
  std::string b = boundary_;
  if (b.find_first_of("()<>@,;:\\\"/[]?= ") != std::string::npos) b = "\"" + b + "\"";
  return "multipart/form-data; boundary=" + b;
}

Status MultipartWriter::CreatePart(const Header& header) {
  if (closed_) return Fail("mime: part created after Close");
  std::string buf;
  // The CRLF before the delimiter ends the previous part's data; the first part has nothing to
  // end.
  if (wrote_) buf = "\r\n--" + boundary_ + "\r\n";
  else buf = "--" + boundary_ + "\r\n";
  for (const auto& [k, vs] : header) {
    for (const auto& v : vs) buf += k + ": " + v + "\r\n";
  }
  buf += "\r\n";
  wrote_ = true;
  return out_(buf);
}

Status MultipartWriter::CreateFormFile(std::string_view field, std::string_view filename) {
  Header h;
  h.Set("Content-Disposition",
        "form-data; name=\"" + escapeQuotes(field) + "\"; filename=\"" + escapeQuotes(filename) + "\"");
  h.Set("Content-Type", "application/octet-stream");
  return CreatePart(h);
}

Status MultipartWriter::CreateFormField(std::string_view field) {
  Header h;
  h.Set("Content-Disposition", "form-data; name=\"" + escapeQuotes(field) + "\"");
  return CreatePart(h);
}

Status MultipartWriter::WriteField(std::string_view field, std::string_view value) {
  KX_CHECK(CreateFormField(field));
  return Write(value);
}

Status MultipartWriter::Write(std::string_view data) {
  if (!wrote_ || closed_) return Fail("multipart: Write outside a part");
  return out_(data);
}

Status MultipartWriter::Close() {
  if (closed_) return Ok();
  // Set before the output runs, so a failed write is not tried again and a second Close reports
  // Ok.
  closed_ = true;
  if (wrote_) return out_("\r\n--" + boundary_ + "--\r\n");
  return out_("--" + boundary_ + "--\r\n");
}

// ---- MultipartBody ----

MultipartBody::MultipartBody() : writer_(&pending_) {}

Status MultipartBody::SetBoundary(std::string boundary) { return writer_.SetBoundary(std::move(boundary)); }
std::string MultipartBody::FormDataContentType() const { return writer_.FormDataContentType(); }

void MultipartBody::flushPending() {
  if (pending_.empty()) return;
  segments_.push_back(Segment{std::move(pending_), nullptr, 0});
  pending_.clear();
}

void MultipartBody::AddField(std::string_view field, std::string_view value) {
  (void)writer_.WriteField(field, value);  // writes to a string: cannot fail
}

void MultipartBody::AddFile(std::string_view field, std::string_view filename, BodySource content,
                            std::int64_t size) {
  (void)writer_.CreateFormFile(field, filename);
  // The part header must become a segment before the source does, or the file's bytes would go out
  // ahead of it.
  flushPending();
  segments_.push_back(Segment{{}, std::move(content), size});
}

// Holds only before Close, since it adds the closing delimiter itself: 6 characters around the
// boundary, or 8 with the leading CRLF once there is a part. With a 60-digit boundary an empty
// form is 66 bytes long.
std::int64_t MultipartBody::ContentLength() const {
  std::int64_t n = static_cast<std::int64_t>(pending_.size());
  for (const auto& s : segments_) {
    if (s.source) {
      if (s.size < 0) return -1;
      n += s.size;
    } else {
      n += static_cast<std::int64_t>(s.literal.size());
    }
  }
  // The closing delimiter is not written yet.
  n += static_cast<std::int64_t>(writer_.Boundary().size()) + (segments_.empty() && pending_.empty() ? 6 : 8);
  return n;
}

void MultipartBody::Attach(Request& req) {
  // Taken before Close, which puts the closing delimiter into pending_ and would have it counted
  // twice.
  std::int64_t length = ContentLength();
  (void)writer_.Close();
  flushPending();
  struct State {
    std::vector<Segment> segments;
    size_t index = 0;
    size_t offset = 0;
  };
  // std::function copies its target, so the read position sits behind a shared pointer: copies of
  // the body source continue one another and do not start over.
  auto st = std::make_shared<State>();
  st->segments = std::move(segments_);
  segments_.clear();
  req.header.Set("Content-Type", writer_.FormDataContentType());
  req.content_length = length;
  req.body.clear();
  req.body_source = [st](char* buf, size_t cap) -> Result<size_t> {
    size_t n = 0;
    while (n < cap && st->index < st->segments.size()) {
      Segment& seg = st->segments[st->index];
      if (!seg.source) {
        // With cap 100, a literal of 150 bytes goes out as 100 and then 50; offset holds the 100
        // between the calls.
        size_t k = std::min(cap - n, seg.literal.size() - st->offset);
        std::memcpy(buf + n, seg.literal.data() + st->offset, k);
        n += k;
        st->offset += k;
        if (st->offset == seg.literal.size()) {
          ++st->index;
          st->offset = 0;
        }
        continue;
      }
      auto r = seg.source(buf + n, cap - n);
      if (!r) return Fail(r.error());
      // An exhausted source leads on to the next segment, because returning 0 here would tell the
      // reader that the whole body is done.
      if (*r == 0) {
        ++st->index;
        st->offset = 0;
        continue;
      }
      n += *r;
      break;  // hand file data over as it comes
    }
    return n;
  };
}

}  // namespace kx::http
