#pragma once
// The process's shared API socket outlives the tests, its loop running on
// (reconnecting, tracing) while exit destroys the statics it uses; the
// launcher stops it before it returns from main. A test binary whose code
// may open it includes this header: the socket stops once the tests end.
#include <gtest/gtest.h>

#include "backend/velkapi/friends/ws.h"

namespace kx::testing {

class StopSharedWSAtExit : public ::testing::Environment {
 public:
  void TearDown() override { velkapi::friends::StopShared(); }
};

inline const auto* const kStopSharedWSAtExit = ::testing::AddGlobalTestEnvironment(new StopSharedWSAtExit);

}  // namespace kx::testing
