// The French texts of linked folders and sync issues: titles, paths, state lines, the pause toggle,
// issue rows with their actions, confirmation texts, and the paused links kept in the desktop
// settings. Pure: the only clock is the "now" the caller passes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ffi/drive_records.hpp"
#include "model/time.hpp"

namespace quelt::model::drive {

// How a link's state or an issue is coloured.
enum class Tone : std::uint8_t { Plain, Busy, Warning, Error };

struct LinkRow {
  std::string title;
  std::string_view icon;
  Tone tone = Tone::Plain;

  bool operator==(const LinkRow&) const = default;
};

// What the user can do about an issue.
struct IssueAction {
  struct Retry {
    std::int64_t action_id = 0;
    bool operator==(const Retry&) const = default;
  };
  struct Discard {
    std::int64_t action_id = 0;
    bool operator==(const Discard&) const = default;
  };
  struct ResumeLink {
    bool operator==(const ResumeLink&) const = default;
  };
  struct ConfirmDeletions {
    bool operator==(const ConfirmDeletions&) const = default;
  };
  struct RetryHeld {
    bool operator==(const RetryHeld&) const = default;
  };
  struct OpenFolder {
    bool operator==(const OpenFolder&) const = default;
  };

  std::variant<Retry, Discard, ResumeLink, ConfirmDeletions, RetryHeld, OpenFolder> value;

  std::string_view label() const;
  // Discarding an upload and confirming deletions lose something: their buttons say so.
  bool destructive() const;

  bool operator==(const IssueAction&) const = default;
};

struct IssueRow {
  std::string title;
  std::string text;
  std::vector<IssueAction> actions;  // never empty; the first is the row's button
  std::string_view icon;
  Tone tone = Tone::Plain;

  bool operator==(const IssueRow&) const = default;
};

// The paused links to keep in the settings, and those the core must be asked to pause again.
struct Restore {
  std::vector<std::string> kept;
  std::vector<std::string> to_pause;

  bool operator==(const Restore&) const = default;
};

// The remote folder's name, else the drive's title, else "Drive".
std::string link_title(const ffi::drive::DriveLinkInfo& link);
// "~" for the home folder and "~/…" below it; the home is used only when it is valid UTF-8.
std::string short_path(std::string_view path, std::optional<std::string_view> home);
// The drive's title followed by each segment of the remote path, joined with " › ".
std::string remote_place(const ffi::drive::DriveLinkInfo& link);
std::pair<std::string, Tone> state_text(const ffi::drive::DriveLinkInfo& link, time::Instant now);
LinkRow link_row(const ffi::drive::DriveLinkInfo& link, time::Instant now);
// (icon name, tooltip) of the button that toggles the pause.
std::pair<std::string_view, std::string_view> pause_toggle(bool paused);
// The first character in upper case (its full mapping), and a final "." unless the text already
// ends a sentence.
std::string capitalised(std::string_view text);
IssueRow issue_row(const ffi::drive::DriveIssueInfo& issue);
std::string issues_visible(std::uint64_t count);
std::string discard_warning(const ffi::drive::DriveIssueInfo& issue);
std::string confirm_deletions_warning(const ffi::drive::DriveIssueInfo& issue);
// The body of the unlink confirmation: what stops, what stays, and the changes still waiting that
// will not leave.
std::string unlink_warning(const ffi::drive::DriveLinkInfo& link);
// Removes every occurrence of the id, then appends it once when paused.
void set_paused(std::vector<std::string>& paused_links, std::string_view id, bool paused);
// The saved ids whose link still exists, in their order, and those of them the core has not paused.
Restore pauses_to_restore(const std::vector<std::string>& saved,
                          const std::vector<ffi::drive::DriveLinkInfo>& links);

}  // namespace quelt::model::drive
