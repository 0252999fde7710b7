#pragma once
// What a worker does with one task: tries each address a fixed number of
// times into a fresh temporary file, hashing while it writes, and puts the
// finished file in place. Also the check installers use to skip files that
// are already good.
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace kx::downloader {

// Whether the file is present, not empty and matches the SHA-1 (else the
// SHA-256) digest. A missing file is false without error; an empty one is
// the error "zero size"; other failures to stat, open or read are errors.
// With both digests empty any non-empty file is good.
Result<bool> FileValid(const std::string& path, std::string_view sha1, std::string_view sha256);

// Whether a failed try should move on to the next address at once rather
// than try the same address again.
bool shouldSwitchDownloadURL(const Error& err);

// The first address followed by the fallbacks, trimmed, without blanks or
// repeats, in first-seen order.
std::vector<std::string> uniqURLs(std::string_view first, const std::vector<std::string>& more);

}  // namespace kx::downloader
