/*
 * Checks that multipart form bodies match the bytes Go's writer gives, whether written into a
 * string or streamed. MultipartWriter appends to its string as it is called, while MultipartBody
 * collects parts and, through Attach, gives a Request its content type, length and body source.
 * stringSource supplies file data and drain reads a source to its end, so both routes can be held
 * against the same expected text. The last test uploads through a real client to a loopback server
 * and takes MultipartWriter's output as the reference.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "core/context.h"
#include "platform/http/client.h"
#include "platform/http/curl_transport.h"
#include "platform/http/multipart.h"
#include "support/http_server.h"

namespace kx::http {
namespace {

// The bytes Go's mime/multipart writer produces for the same calls.
const std::string kGoForm =
    "--BOUNDARY\r\n"
    "Content-Disposition: form-data; name=\"name\"\r\n"
    "\r\n"
    "va\"lue\r\n"
    "--BOUNDARY\r\n"
    "Content-Disposition: form-data; name=\"file\"; filename=\"a\\\"b.txt\"\r\n"
    "Content-Type: application/octet-stream\r\n"
    "\r\n"
    "hello\r\nworld\r\n"
    "--BOUNDARY--\r\n";

TEST(HttpMultipart, WriterBytesMatchGo) {
  std::string out;
  MultipartWriter w(&out);
  ASSERT_TRUE(w.SetBoundary("BOUNDARY"));
  ASSERT_TRUE(w.WriteField("name", "va\"lue"));
  ASSERT_TRUE(w.CreateFormFile("file", "a\"b.txt"));
  // Both writes land in one part, so the CRLF ending the first is file content, not a separator.
  ASSERT_TRUE(w.Write("hello\r\n"));
  ASSERT_TRUE(w.Write("world"));
  ASSERT_TRUE(w.Close());
  EXPECT_EQ(out, kGoForm);
  EXPECT_EQ(w.FormDataContentType(), "multipart/form-data; boundary=BOUNDARY");
  EXPECT_FALSE(w.SetBoundary("OTHER"));  // after write

  // With no part before it, Close writes only the final delimiter, without the CRLF that otherwise
  // precedes one.
  std::string empty;
  MultipartWriter e(&empty);
  ASSERT_TRUE(e.SetBoundary("b"));
  ASSERT_TRUE(e.Close());
  EXPECT_EQ(empty, "--b--\r\n");
}

TEST(HttpMultipart, Boundaries) {
  std::string a, b;
  MultipartWriter w1(&a), w2(&b);
  EXPECT_EQ(w1.Boundary().size(), 60u);
  EXPECT_EQ(w1.Boundary().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(w1.Boundary(), w2.Boundary());

  // Nothing has been written yet, so the boundary can still be replaced. The space makes the
  // content type quote it.
  EXPECT_TRUE(w1.SetBoundary("with space"));
  EXPECT_EQ(w1.FormDataContentType(), "multipart/form-data; boundary=\"with space\"");
  EXPECT_EQ(w1.SetBoundary("").error().message(), "mime: invalid boundary length");
  EXPECT_EQ(w1.SetBoundary(std::string(71, 'x')).error().message(), "mime: invalid boundary length");
  EXPECT_EQ(w1.SetBoundary("trailing ").error().message(), "mime: invalid boundary character");
  EXPECT_EQ(w1.SetBoundary("semi;colon").error().message(), "mime: invalid boundary character");
}

// The offset sits behind a shared_ptr, so copies of the source go on from one position and the
// data can be read only once. At the end n is 0, which drain takes as the end of the body.
BodySource stringSource(std::string data) {
  auto st = std::make_shared<std::pair<std::string, size_t>>(std::move(data), 0);
  return [st](char* buf, size_t cap) -> Result<size_t> {
    size_t n = std::min(cap, st->first.size() - st->second);
    std::memcpy(buf, st->first.data() + st->second, n);
    st->second += n;
    return n;
  };
}

std::string drain(const BodySource& src, size_t chunk) {
  std::string out;
  std::vector<char> buf(chunk);
  for (;;) {
    auto n = src(buf.data(), buf.size());
    EXPECT_TRUE(n);
    if (!n || *n == 0) return out;
    out.append(buf.data(), *n);
  }
}

TEST(HttpMultipart, StreamingBodyHasTheWriterBytesAndLength) {
  // Chunks of 1 and 7 bytes split delimiters and headers across reads, so the source must resume
  // in the middle of a piece.
  for (size_t chunk : {1u, 7u, 4096u}) {
    MultipartBody body;
    ASSERT_TRUE(body.SetBoundary("BOUNDARY"));
    body.AddField("name", "va\"lue");
    body.AddFile("file", "a\"b.txt", stringSource("hello\r\nworld"), 12);
    Request req;
    body.Attach(req);
    EXPECT_EQ(req.header.Get("Content-Type"), "multipart/form-data; boundary=BOUNDARY");
    EXPECT_EQ(req.content_length, static_cast<std::int64_t>(kGoForm.size()));
    EXPECT_EQ(drain(req.body_source, chunk), kGoForm) << "chunk " << chunk;
  }
  // One file added without a size makes the total length unknown, reported as -1.
  MultipartBody unknown;
  unknown.AddFile("f", "x", stringSource("abc"));
  EXPECT_EQ(unknown.ContentLength(), -1);
  MultipartBody none;
  ASSERT_TRUE(none.SetBoundary("b"));
  Request req;
  none.Attach(req);
  // Only the closing line is left: two dashes, one letter, two dashes and CRLF make 7 bytes.
  EXPECT_EQ(req.content_length, 7);
  EXPECT_EQ(drain(req.body_source, 3), "--b--\r\n");
}

TEST(HttpMultipart, UploadReachesServerIntact) {
  kx::testing::HttpServer srv;
  srv.Handle("POST", "/upload", [](const kx::testing::HttpRequest& r, kx::testing::HttpResponseWriter& w) {
    w.Write(r.header.Get("Content-Length") + "|" + r.header.Get("Transfer-Encoding") + "|" + r.body);
  });
  Client client{std::make_shared<CurlTransport>()};
  const std::string big(300 * 1024, 'z');  // larger than one upload buffer
  // The body is built anew in each pass because the file source is used up by the upload.
  for (bool knownSize : {true, false}) {
    MultipartBody body;
    ASSERT_TRUE(body.SetBoundary("BOUNDARY"));
    body.AddField("kind", "log");
    body.AddFile("file", "big.bin", stringSource(big), knownSize ? static_cast<std::int64_t>(big.size()) : -1);

    std::string want;
    MultipartWriter w(&want);
    ASSERT_TRUE(w.SetBoundary("BOUNDARY"));
    ASSERT_TRUE(w.WriteField("kind", "log"));
    ASSERT_TRUE(w.CreateFormFile("file", "big.bin"));
    ASSERT_TRUE(w.Write(big));
    ASSERT_TRUE(w.Close());

    Request req(Context::Background(), "POST", srv.url("/upload"));
    body.Attach(req);
    auto resp = client.Do(req);
    ASSERT_TRUE(resp) << resp.error().message();
    // The handler puts the two header values before the body: a known size gives a Content-Length
    // and an empty Transfer-Encoding, an unknown one the reverse.
    std::string head = knownSize ? std::to_string(want.size()) + "||" : "|chunked|";
    EXPECT_EQ(resp->body.substr(0, head.size()), head);
    // A plain == keeps 300 KB of text out of the failure message.
    EXPECT_TRUE(resp->body.substr(head.size()) == want) << "knownSize=" << knownSize;
  }
}

}  // namespace
}  // namespace kx::http
