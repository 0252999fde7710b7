#pragma once
// Reading game version ids. Ids come in the classic scheme (1.<minor>.<patch>)
// and the newer one that drops the leading 1 and starts at 25; loaders and
// packs append "-suffix" parts. Everything here is a pure function of the
// id text.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kx::mine::versionutil {

struct ReleaseID {
  std::string Base;  // the trimmed id up to its first '-'
  std::int64_t Major = 0;
  std::int64_t Minor = 0;
  std::int64_t Patch = 0;
  int PartCount = 0;
  bool Legacy = false;     // Major == 1
  bool NewScheme = false;  // Major >= 25
  bool operator==(const ReleaseID&) const = default;
};

// The id read into numbers; parsed is false (and the record empty) for
// anything that is not dot-separated decimal numbers with at least two parts.
struct ParsedReleaseID {
  ReleaseID id;
  bool parsed = false;
};

ParsedReleaseID ParseReleaseID(std::string_view id);
bool LooksLikeReleaseID(std::string_view id);
// The base of a parsable id, else "".
std::string BaseReleaseID(std::string_view id);
// Whether the game accepts the quick-play arguments (1.20 and later).
bool SupportsQuickPlay(std::string_view id);
// The Java major the game needs when its description does not say; 0 when
// the id gives no answer.
int InferJavaMajor(std::string_view id);
// Ids that may name the same version in the manifest, the id itself first:
// a suffixed id also tries its base, and ids of the two schemes try each
// other (26.1 <-> 1.26.1).
std::vector<std::string> CandidateIDs(std::string_view id);

}  // namespace kx::mine::versionutil
