#pragma once
// std::string::resize_and_overwrite as the standard has it. The libstdc++ of
// GCC 12 hands the operation the grown capacity instead of the size asked
// for, so an operation that fills "n" bytes would fill, and keep, more.
#include <cstddef>
#include <string>

namespace kx {

// Resizes s to at most n bytes, the first op(data, n) of which op has
// written; op returns how many it wrote (no more than n).
template <class Op>
void ResizeAndOverwrite(std::string& s, std::size_t n, Op op) {
  s.resize_and_overwrite(n, [&](char* p, std::size_t) { return op(p, n); });
}

}  // namespace kx
