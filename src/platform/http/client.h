#pragma once
// Client: redirects, an overall time-out and Go's url.Error texts
// (`Get "http://host/x": context canceled`) over a Transport.
// Its calls are const and safe from many threads at once; set the fields
// before the client is shared.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/http/transport.h"
#include "platform/http/url.h"

namespace kx::http {

class Client {
 public:
  // nullptr: the process default at the time of each call.
  std::shared_ptr<Transport> transport;
  // Limit on the whole exchange including the body; zero means none.
  std::chrono::nanoseconds timeout{0};
  // Consulted before following a redirect to `next`, with the number of
  // requests already made. nullptr stops after 10 redirects. Returning
  // ErrUseLastResponse() yields the redirect response itself.
  std::function<Status(const Request& next, int via)> check_redirect;

  // Sends req and follows redirects. Transport failures read
  // `<Method> "<url>": <cause>`; errors from the sink come back unchanged.
  Result<Response> Do(Request& req, BodySink* sink = nullptr) const;

  Result<Response> Get(const Context& ctx, std::string url) const;
  Result<Response> Post(const Context& ctx, std::string url, std::string content_type, std::string body) const;
  Result<Response> PostJSON(const Context& ctx, std::string url, std::string json) const;
  Result<Response> PostForm(const Context& ctx, std::string url, const Values& form) const;
};

// "Get", "Post", ...: the method as Go's url.Error prints it.
std::string MethodOp(std::string_view method);

}  // namespace kx::http
