#pragma once
// What the benchmarks time with: a call's wall time and the median of runs.
#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

namespace kx::bench {

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

inline double TimeMs(const std::function<void()>& fn) {
  const auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace kx::bench
