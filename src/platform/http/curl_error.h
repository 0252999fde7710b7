#pragma once
// Internal: the one place where libcurl failures become errors worded like
// Go's net/http. Kept free of curl.h; `code` is a CURLcode.
#include <string>

#include "core/error.h"

namespace kx::http::detail {

struct CurlFailure {
  int code = 0;
  std::string message;  // the transfer's error buffer (may be empty)
  int os_errno = 0;     // CURLINFO_OS_ERRNO
  std::string scheme;   // of the request URL
  std::string host;     // of the request URL, without port or brackets
  int port = 0;         // of the request URL, default filled in
  std::string remote_ip;
  int remote_port = 0;
  std::string local_ip;
  int local_port = 0;
  bool connected = false;  // a TCP connection was established
  bool got_head = false;   // the response head had arrived
};

Error CurlError(const CurlFailure& f);

}  // namespace kx::http::detail
