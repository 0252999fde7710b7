#include "backend/server/secureruntime/service.h"

namespace kx::server::secureruntime {

namespace {
const Error kUnavailable("secure runtime is only available on Windows");
}  // namespace

const Error& ErrUnavailable() { return kUnavailable; }

std::unique_ptr<Service> New() { return std::make_unique<Service>(); }

Result<json::Value> Service::Summary() const { return Fail(kUnavailable); }
Result<std::vector<Event>> Service::Events() const { return Fail(kUnavailable); }
Result<std::vector<Event>> Service::Processes() const { return Fail(kUnavailable); }
Result<std::vector<Event>> Service::Network() const { return Fail(kUnavailable); }
Result<std::vector<Event>> Service::Files() const { return Fail(kUnavailable); }
Result<std::vector<Event>> Service::Alerts() const { return Fail(kUnavailable); }
Status Service::KillProcess(std::uint32_t) const { return Fail(kUnavailable); }

}  // namespace kx::server::secureruntime
