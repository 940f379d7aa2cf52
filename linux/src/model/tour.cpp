/*
 * Parses the tour's environment values and formats the lines it prints. The three readers take the
 * raw result of std::getenv, null included, and answer with none instead of an error. parse_size()
 * cuts its text in two and hands each trimmed half to parse_int(), which accepts nothing but an
 * optional sign and digits.
 */
#include "model/tour.hpp"

#include <fmt/format.h>

#include <limits>

#include "util/utf8.hpp"

namespace quelt::model::tour {
namespace {

// A decimal with an optional leading "+" or "-", fitting a signed 32-bit integer.
std::optional<std::int32_t> parse_int(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // This is 2147483648, one above the largest value, because the smallest has that magnitude:
  // "-2147483648" is accepted, while "2147483648" is refused once the sign has been applied.
  constexpr std::int64_t kLimit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // Tested at each digit, so the value stays below about 2.2e10 and a text of any length cannot
    // overflow the 64 bits.
    if (value > kLimit) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

}  // namespace

std::optional<WindowSize> parse_size(const char* value) {
  if (value == nullptr) return std::nullopt;
  const std::string_view text(value);
  if (!util::is_valid_utf8(text)) return std::nullopt;
  const std::size_t x = text.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  auto width = parse_int(util::trim_white_space(text.substr(0, x)));
  // What follows the first "x" must be a number as a whole: "1280x720x2" leaves "720x2" and gives
  // none.
  auto height = parse_int(util::trim_white_space(text.substr(x + 1)));
  if (!width || !height) return std::nullopt;
  return WindowSize{*width, *height};
}

std::optional<Scheme> parse_scheme(const char* value) {
  if (value == nullptr) return std::nullopt;
  const std::string_view text(value);
  if (text == "dark") return Scheme::Dark;
  if (text == "light") return Scheme::Light;
  return std::nullopt;
}

std::optional<std::filesystem::path> shots_folder(const char* value) {
  if (value == nullptr) return std::nullopt;
  return std::filesystem::path(value);
}

std::filesystem::path shot_path(const std::filesystem::path& folder, std::string_view step) {
  return folder / fmt::format("{}.png", step);
}

std::string summary_line(const Summary& s) {
  // Values are matched to placeholders by position: two counters swapped here would still compile
  // and print under each other's names.
  return fmt::format(
      "smoke-test: ok, {} links, {} issues, {} transfers, {} waiting, {} channels, {} messages, {} notifications, "
      "{} answers, tray \u00ab {} \u00bb ({} pixmaps, service {}), keychain help {}, libadwaita \u00ab Details "
      "\u00bb = \u00ab {} \u00bb, core {}",
      s.links, s.issues, s.transfers, s.waiting, s.channels, s.messages, s.notifications, s.answers,
      s.tray_headline, s.tray_pixmaps, s.tray_running ? "running" : "none", s.keychain_families, s.details_word,
      s.core_version);
}

std::string failure_line(const std::vector<std::string>& failures) {
  return fmt::format("smoke-test: failed: {}", fmt::join(failures, ", "));
}

std::string kept_alive_line(std::size_t alive) {
  return fmt::format("smoke-test: {} closed Pr\u00e9f\u00e9rences still alive", alive);
}

}  // namespace quelt::model::tour
