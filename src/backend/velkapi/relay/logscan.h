#pragma once
// What the running game tells us through its own log ("logs/latest.log"
// in the game directory): the TCP port of a world opened to the local
// network, and the UDP ports of a voice-chat mod. The game writes the file
// while we read it, so every read opens it afresh and tolerates a file
// that is missing, cut or replaced.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace kx::velkapi::relay {

inline constexpr int kDefaultVoicePort = 24454;
// How much of the end of the log a tail read looks at.
inline constexpr std::int64_t kLogTailBytes = 256 * 1024;

struct LogTimings {
  Duration poll = std::chrono::milliseconds(500);
};

// "<gameDir>/logs/latest.log" (gameDir trimmed).
std::string latestLogPath(std::string_view gameDir);

// Blocks until the game announces its LAN port: first the last one in the
// log's tail, if it still answers; then the first one in lines written
// after the call began. Fails with "empty gameDir" or the context's error.
Result<int> WaitForLANPort(const Context& ctx, std::string_view gameDir, const LogTimings& t = {});
// Blocks until the game opens its world to the network anew after the
// opening on port, which is not to be taken again as it stands: the port
// of a LAN line after the last one naming port (at once when the log's
// last LAN line names another), or port itself once it has refused a
// connection and answers again. Fails as WaitForLANPort does.
Result<int> WaitForLANReopen(const Context& ctx, std::string_view gameDir, int port, const LogTimings& t = {});
// The voice-chat ports to bridge: 24454, every extra port from 1024 up and
// the ports the log's tail names; each once, unordered.
std::vector<int> DetectVoicePorts(std::string_view gameDir, const std::vector<int>& extraPorts);

// Inside the package, visible for tests.
int parseLANPortLine(std::string_view line);
// Every voice port of one line (1024 to 65535), pattern by pattern.
std::vector<int> parseVoicePortsLine(std::string_view line);
int scanLANPortFromLogTail(const std::string& path, std::int64_t bytes);
// The last LAN port from offset on (0 if none) and where the next call
// starts. A last line without its line feed is left for the next call.
std::pair<int, std::int64_t> scanLANPortFromLogSince(const std::string& path, std::int64_t offset);
std::vector<std::string> tailLogLines(const std::string& path, std::int64_t bytes);

}  // namespace kx::velkapi::relay
