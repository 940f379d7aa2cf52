/*
 * Builds names for kept copies and maps local paths to link-relative ones. `conflict_name` turns
 * an instant into a local date with the calendar helpers, then lets `suffixed` place the text
 * before the extension; `free_path` uses the same helper to number names until one is unused. The
 * calendar arithmetic is done here, so the result does not depend on the machine's time zone.
 */
#include "drive/engine/conflict_names.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdint>
#include <vector>

#include "util/utf8.hpp"

namespace quelt::drive::engine {
namespace {

struct Civil {
  std::int64_t year;
  unsigned month;  // 1-12
  unsigned day;    // 1-31
};

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last and leaves the other month offsets
  // fixed.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down: year -1
  // belongs to era -1, not 0.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // The fraction gives the days before a month counted from March: 0 for March, 31 for April, 61
  // for May.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Leap days are taken out before dividing by 365. Without the last term, day 146096, the final
  // one of an era, would give year 400 instead of 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return Civil{static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

// 01:00 UTC on the last Sunday of `month`, in seconds since the epoch.
std::int64_t last_sunday_one_am(std::int64_t year, unsigned month) {
  const std::int64_t last = days_from_civil(year, month, 31);  // March and October have 31 days
  // For October 2024 the 31st is a Thursday, 4, so the last Sunday is the 27th. The second modulo
  // keeps the result in 0-6 before 1970.
  const std::int64_t weekday = ((last + 4) % 7 + 7) % 7;       // 1970-01-01 was a Thursday; Sunday is 0
  return (last - weekday) * 86400 + 3600;
}

std::string lossy(const std::filesystem::path& piece) {
  return util::to_valid_utf8(piece.native());
}

// The pieces of a path, without empty and "." pieces (a trailing separator gives an empty one).
std::vector<std::filesystem::path> pieces_of(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> out;
  for (const auto& piece : path) {
    if (piece.empty() || piece == ".") continue;
    out.push_back(piece);
  }
  return out;
}

}  // namespace

std::string suffixed(std::string_view name, std::string_view suffix) {
  // The folder part is set aside first, so that the dot in "v1.2/notes" is not taken for an
  // extension.
  const std::size_t slash = name.rfind('/');
  const std::string_view dir =
      slash == std::string_view::npos ? std::string_view() : name.substr(0, slash + 1);
  const std::string_view file = slash == std::string_view::npos ? name : name.substr(slash + 1);
  std::string out(dir);
  const std::size_t dot = file.rfind('.');
  // A leading dot marks a hidden file, not an extension: with " 2", ".profile" becomes ".profile
  // 2" and "a.tar.gz" becomes "a.tar 2.gz".
  if (dot != std::string_view::npos && dot != 0) {
    out += file.substr(0, dot);
    out += suffix;
    out += file.substr(dot);
  } else {
    out += file;
    out += suffix;
  }
  return out;
}

std::string conflict_name(std::string_view name, std::string_view device,
                          std::chrono::system_clock::time_point instant) {
  std::int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(instant.time_since_epoch()).count();
  if (secs < 0) secs = 0;
  // The UTC year is enough, as both clock changes fall far from New Year: 23:30 UTC on 31 December
  // 2023 is winter time and shows as 2024-01-01 00h30.
  const std::int64_t year = civil_from_days(secs / 86400).year;
  const bool summer = secs >= last_sunday_one_am(year, 3) && secs < last_sunday_one_am(year, 10);
  const std::int64_t local = secs + (summer ? 7200 : 3600);
  const Civil date = civil_from_days(local / 86400);
  const std::int64_t in_day = local % 86400;

  std::string shown(device);
  for (char& c : shown) {
    // A slash in the device name would add a folder level to the path, and a NUL would cut it
    // short.
    if (c == '/' || c == '\0') c = '-';
  }
  const std::string suffix = fmt::format(" (conflit \u2014 {} \u2014 {:04}-{:02}-{:02} {:02}h{:02})", shown,
                                         date.year, date.month, date.day, in_day / 3600, in_day % 3600 / 60);
  return suffixed(name, suffix);
}

std::filesystem::path free_path(const std::filesystem::path& path) {
  // `lstat` does not follow links, so a dangling symbolic link still counts as a taken name.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return path;
  const std::string name = lossy(path.filename());
  for (std::uint64_t n = 2;; ++n) {
    // Each try restarts from the original path, giving "a 2.txt" then "a 3.txt", not "a 2 3.txt".
    std::filesystem::path candidate = path;
    candidate.replace_filename(suffixed(name, fmt::format(" {}", n)));
    if (::lstat(candidate.c_str(), &st) != 0) return candidate;
  }
}

std::string rel_of(const std::filesystem::path& path, const std::filesystem::path& root) {
  const auto inner = pieces_of(path);
  const auto outer = pieces_of(root);
  // The root itself also gives an empty result, the same answer as a path outside it.
  if (inner.size() <= outer.size()) return {};
  for (std::size_t i = 0; i < outer.size(); ++i) {
    // Whole pieces are compared, so "/data/ab" is not under "/data/a". Symbolic links are not
    // resolved.
    if (inner[i] != outer[i]) return {};
  }
  std::string out;
  for (std::size_t i = outer.size(); i < inner.size(); ++i) {
    if (inner[i] == "..") return {};  // "root/../x" does not lie under the root
    if (!out.empty()) out += '/';
    out += lossy(inner[i]);
  }
  return out;
}

}  // namespace quelt::drive::engine
