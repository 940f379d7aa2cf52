// What a check leaves behind: a verified update staged beside the AppImage, and the progress of a
// download while it runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "update/version.hpp"

namespace quelt::update {

struct Ready {
  std::filesystem::path path;  // the staged file beside the AppImage
  std::string sha256;          // 64 lower-case hexadecimal digits
  Version version;
  std::uint64_t size = 0;

  bool operator==(const Ready&) const = default;
};

struct Progress {
  Version version;
  std::uint64_t received = 0;  // bytes taken so far
  std::uint64_t total = 0;     // the manifest's size

  bool operator==(const Progress&) const = default;
};

}  // namespace quelt::update
