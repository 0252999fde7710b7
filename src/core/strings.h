#pragma once
// Go's string helpers, once for the whole tree. The ASCII forms are for
// protocol tokens (header names, hex digests, schemes) where Go's code uses
// them too; the plain forms follow Go's Unicode rules.
#include <string>
#include <string_view>
#include <vector>

namespace kx::strings {

// strings.ToLower / ToUpper: Unicode simple case mapping, ASCII fast path.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// ASCII letters only; other bytes are kept as they are.
std::string ASCIIToLower(std::string_view s);
std::string ASCIIToUpper(std::string_view s);

// strings.EqualFold: equal under Unicode simple case folding.
bool EqualFold(std::string_view a, std::string_view b);
// Equal when ASCII letters are compared without case (other bytes exactly).
bool ASCIIEqualFold(std::string_view a, std::string_view b);

// strings.TrimSpace: Unicode white space at both ends.
std::string TrimSpace(std::string_view s);
// The same as a view into s.
std::string_view TrimSpaceView(std::string_view s);

inline bool HasPrefix(std::string_view s, std::string_view p) { return s.starts_with(p); }
inline bool HasSuffix(std::string_view s, std::string_view p) { return s.ends_with(p); }
inline std::string_view TrimPrefix(std::string_view s, std::string_view p) {
  return s.starts_with(p) ? s.substr(p.size()) : s;
}
inline std::string_view TrimSuffix(std::string_view s, std::string_view p) {
  return s.ends_with(p) ? s.substr(0, s.size() - p.size()) : s;
}
inline bool Contains(std::string_view s, std::string_view sub) { return s.find(sub) != std::string_view::npos; }

// strings.TrimLeft / TrimRight / Trim with a set of ASCII bytes.
std::string_view TrimLeft(std::string_view s, std::string_view cutset);
std::string_view TrimRight(std::string_view s, std::string_view cutset);
std::string_view Trim(std::string_view s, std::string_view cutset);

// strings.Split: n pieces around every sep; an empty sep is not supported
// (returns s whole).
std::vector<std::string> Split(std::string_view s, std::string_view sep);
// strings.Fields: the runs between Unicode white space.
std::vector<std::string> Fields(std::string_view s);
// strings.Cut: before and after the first sep, and whether it was found.
struct CutResult {
  std::string_view before, after;
  bool found = false;
};
CutResult Cut(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

}  // namespace kx::strings
