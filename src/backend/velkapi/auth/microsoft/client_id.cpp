#include "backend/velkapi/auth/microsoft/mojang.h"

// The application id comes from the build (KX_MICROSOFT_CLIENT_ID); it has
// a file of its own so that a build of the executable for the end-to-end
// tests can carry a test registration without touching anything else.
#ifndef KX_MICROSOFT_CLIENT_ID
#define KX_MICROSOFT_CLIENT_ID ""
#endif

namespace kx::velkapi::auth::microsoft {

std::string BuiltClientID() { return KX_MICROSOFT_CLIENT_ID; }

}  // namespace kx::velkapi::auth::microsoft
