#include "service_bindings.h"

#include "backend/server/friends/service.h"

namespace kx::launcher {

void bindFriends(webview::Bindings& b, server::friends::Service* s) {
  using S = server::friends::Service;
  b.Bind("friends", "Service", "Search", &S::Search, s);
  b.Bind("friends", "Service", "SendRequest", &S::SendRequest, s);
  b.Bind("friends", "Service", "GetRequests", &S::GetRequests, s);
  b.Bind("friends", "Service", "AcceptRequest", &S::AcceptRequest, s);
  b.Bind("friends", "Service", "DeclineRequest", &S::DeclineRequest, s);
  b.Bind("friends", "Service", "CancelRequest", &S::CancelRequest, s);
  b.Bind("friends", "Service", "InviteGame", &S::InviteGame, s);
  b.Bind("friends", "Service", "AcceptGameInvite", &S::AcceptGameInvite, s);
  b.Bind("friends", "Service", "DeclineGameInvite", &S::DeclineGameInvite, s);
  b.Bind("friends", "Service", "ListFriends", &S::ListFriends, s);
  b.Bind("friends", "Service", "WSStart", &S::WSStart, s);
  b.Bind("friends", "Service", "WSStop", &S::WSStop, s);
  // The page's predicate cannot cross into the back end; its place in the
  // argument list is taken and dropped.
  b.BindFunc("friends", "Service", "StartAFKReporter", [s](json::Value) { s->StartAFKReporter(nullptr); });
}

}  // namespace kx::launcher
