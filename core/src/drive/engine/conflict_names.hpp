// The names the engine gives a local file it must keep under another name: a conflict copy that
// says which device kept it and when, a name with a suffix before its extension, the first free
// variant of a path; and an absolute path turned back into a link-relative one.
//
//   const std::string copy = conflict_name("docs/plan.odt", config.device_name, config.clock());
//   // "docs/plan (conflit — Bureau — 2025-03-30 14h05).odt"
//
// Pure functions of their arguments, except free_path, which reads metadata. None of them fails.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace quelt::drive::engine {

// `name` (a relative path or a bare name) with `suffix` before the extension of its last piece:
// before its last "." unless that dot opens the name, else at its end. Other pieces unchanged.
std::string suffixed(std::string_view name, std::string_view suffix);

// `name` with " (conflit — {device} — YYYY-MM-DD HHhMM)" inserted by `suffixed`, the time in
// Paris by the fixed European summer-time rule (no time-zone database). A "/" or NUL in the device
// name is written "-" so that only the last piece of `name` changes.
std::string conflict_name(std::string_view name, std::string_view device,
                          std::chrono::system_clock::time_point instant);

// `path` when nothing is there (metadata read without following a final link; any failure counts
// as free), else the first of its variants " 2", " 3", … (by `suffixed`) at which nothing is.
// Only a check: a step that creates the file must not rely on the place staying free.
std::filesystem::path free_path(const std::filesystem::path& path);

// `path` relative to `root`, pieces joined by "/" (bytes that are not UTF-8 as U+FFFD); empty when
// `path` is `root` itself or lies outside it (a ".." piece below the root counts as outside).
std::string rel_of(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace quelt::drive::engine
