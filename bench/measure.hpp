// What the transfer benchmarks share: medians, curl's own timings, and a sink that only counts.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace quelt::bench {

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The sum of the time_total of each transfer of one curl command (`arguments` already quoted).
// Each address needs its own "-o /dev/null", or curl prints the answers into its timings.
inline double curl_seconds(const std::string& arguments) {
  FILE* pipe = ::popen(fmt::format("curl -s -o /dev/null -w '%{{time_total}}\\n' {}", arguments).c_str(), "r");
  if (!pipe) throw std::runtime_error("curl did not start");
  double total = 0;
  int lines = 0;
  char line[128] = {};
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    total += std::strtod(line, nullptr);
    ++lines;
  }
  ::pclose(pipe);
  if (lines == 0) throw std::runtime_error("curl said nothing");
  return total;
}

// A download sink that counts the bytes and keeps none.
struct Discard {
  std::uint64_t bytes = 0;
  Result<void> operator()(std::string_view chunk) {
    bytes += chunk.size();
    return {};
  }
};

}  // namespace quelt::bench
