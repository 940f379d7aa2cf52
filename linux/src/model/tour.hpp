// The screenshot tour's plain values: how it reads its environment (window size, colour scheme,
// screenshot folder) and the lines it prints at its end. Pure functions, no widget.
//
//   if (auto size = model::tour::parse_size(std::getenv(model::tour::kSizeVariable))) ...
//   std::puts(model::tour::summary_line(summary).c_str());
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelt::model::tour {

inline constexpr const char* kShotsVariable = "QUELT_SMOKE_SHOTS";
inline constexpr const char* kSizeVariable = "QUELT_SMOKE_SIZE";
inline constexpr const char* kSchemeVariable = "QUELT_SMOKE_SCHEME";

struct WindowSize {
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const WindowSize&) const = default;
};

enum class Scheme { Dark, Light };

// "W x H" split at the first lower-case "x", each side trimmed of white space and read as a signed
// 32-bit decimal with an optional sign; none for anything else (no message: the variable is a
// developer's switch). Null and text that is not UTF-8 give none too.
std::optional<WindowSize> parse_size(const char* value);
// Exactly "dark" or "light"; any other value, or none, leaves the scheme alone.
std::optional<Scheme> parse_scheme(const char* value);
// The folder the images go to, as given (any bytes; empty: the current folder); none without the
// variable, and then no image is taken.
std::optional<std::filesystem::path> shots_folder(const char* value);
// "<folder>/<step>.png".
std::filesystem::path shot_path(const std::filesystem::path& folder, std::string_view step);

// What the summary line reports, counted at the tour's start.
struct Summary {
  std::size_t links = 0;
  std::size_t issues = 0;
  std::size_t transfers = 0;
  std::size_t waiting = 0;
  std::size_t channels = 0;
  std::size_t messages = 0;
  std::size_t notifications = 0;
  std::size_t answers = 0;
  std::string tray_headline;
  std::size_t tray_pixmaps = 0;
  bool tray_running = false;
  std::size_t keychain_families = 0;
  std::string details_word;  // the toolkit's own translation of "Details"
  std::string core_version;
};

// "smoke-test: ok, 4 links, …, core …", without a line break.
std::string summary_line(const Summary& summary);
// "smoke-test: failed: " and the names joined by ", ".
std::string failure_line(const std::vector<std::string>& failures);
// The leak check's message for `alive` preferences dialogs not freed.
std::string kept_alive_line(std::size_t alive);
// The failure the leak check adds.
inline constexpr std::string_view kKeptAlive = "preferences (kept alive)";

}  // namespace quelt::model::tour
