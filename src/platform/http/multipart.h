#pragma once
// multipart/form-data bodies, byte-compatible with Go's mime/multipart
// writer (random 60-hex-digit boundary, CRLF framing, sorted part headers).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/http/header.h"
#include "platform/http/transport.h"

namespace kx::http {

class MultipartWriter {
 public:
  using Output = std::function<Status(std::string_view)>;
  // Appends to *out.
  explicit MultipartWriter(std::string* out);
  explicit MultipartWriter(Output out);

  const std::string& Boundary() const { return boundary_; }
  // Replaces the random boundary; only before anything is written. Go's
  // rules: 1 to 70 characters from [a-zA-Z0-9'()+_,-./:=?] and spaces
  // (not last).
  Status SetBoundary(std::string boundary);
  // "multipart/form-data; boundary=<b>" (quoted when needed).
  std::string FormDataContentType() const;

  // Starts a new part with the given headers; Write fills it.
  Status CreatePart(const Header& header);
  // A file part: Content-Disposition form-data with name and filename,
  // Content-Type application/octet-stream.
  Status CreateFormFile(std::string_view field, std::string_view filename);
  Status CreateFormField(std::string_view field);
  Status WriteField(std::string_view field, std::string_view value);
  // Writes to the current part.
  Status Write(std::string_view data);
  // Writes the closing boundary.
  Status Close();

 private:
  Output out_;
  std::string boundary_;
  bool wrote_ = false;   // any part started
  bool closed_ = false;
};

// A multipart/form-data request body produced while the request is sent:
// fields are framed up front, file contents are pulled from their sources
// (files on disk, generated data) so nothing large is held in memory.
class MultipartBody {
 public:
  MultipartBody();
  Status SetBoundary(std::string boundary);
  std::string FormDataContentType() const;

  void AddField(std::string_view field, std::string_view value);
  // size -1: unknown (the request is then sent chunked).
  void AddFile(std::string_view field, std::string_view filename, BodySource content, std::int64_t size = -1);

  // Total length, or -1 when a file's size is unknown.
  std::int64_t ContentLength() const;
  // Closes the form and installs it on req: body_source, content_length
  // and the Content-Type header. The body can be attached once.
  void Attach(Request& req);

 private:
  struct Segment {
    std::string literal;
    BodySource source;
    std::int64_t size = 0;
  };
  void flushPending();
  std::string pending_;
  MultipartWriter writer_;
  std::vector<Segment> segments_;
};

}  // namespace kx::http
