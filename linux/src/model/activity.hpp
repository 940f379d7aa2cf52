// The French texts of the drive's transfer activity: sizes, counts, durations, estimates, the rows of
// the running, queued and finished sections, the summary card and each link's progress line. Pure:
// the only clock is the "now" the caller passes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ffi/drive_records.hpp"
#include "model/time.hpp"

namespace quelt::model::activity {

// One row of an activity section.
struct Row {
  std::optional<double> progress;  // 0 to 1; running transfers only
  std::string key;                 // the row across redraws
  std::string title;
  std::string subtitle;
  std::string_view icon;
  std::optional<std::string_view> tone;  // "accent", "success" or "warning"

  bool operator==(const Row&) const = default;
};

// The summary card.
struct Summary {
  std::string title;
  std::string detail;  // possibly empty
  std::optional<std::string> rates;
  double fraction = 0;
  bool pulse = false;  // the bar pulses instead of showing the fraction

  bool operator==(const Summary&) const = default;
};

// Everything the activity part of the Drive page shows.
struct Page {
  std::vector<Row> running;
  std::vector<Row> queued;
  std::string queued_summary;
  std::vector<Row> finished;
  std::string finished_summary;
  std::optional<Summary> card;
  std::optional<std::string> queued_more;

  bool operator==(const Page&) const = default;
};

// The progress line of one linked folder.
struct LinkProgress {
  std::string text;
  double fraction = 0;
  bool pulse = false;

  bool operator==(const LinkProgress&) const = default;
};

// Digits with a narrow no-break space (U+202F) before each group of three, never first.
std::string count(std::uint64_t n);
// Decimal units "o", "Ko", "Mo", "Go", "To", one decimal at most, "," as decimal mark.
std::string bytes(std::uint64_t n);
// `bytes` followed by "restant" or "restants".
std::string bytes_left(std::uint64_t n);
// "{} s" (at least 1), "{} min", "{} h" or "{} h {:02}".
std::string duration(std::uint64_t seconds);
// A rounded estimate: "moins d'une minute", "environ …".
std::string roughly(std::uint64_t seconds);
std::optional<std::string> estimate_label(const std::optional<ffi::drive::DriveEstimate>& estimate);
// Limits in bytes per second; none when neither is set.
std::optional<std::string> limit_label(std::optional<std::uint64_t> upload,
                                       std::optional<std::uint64_t> download);
std::string reason_label(const ffi::drive::DriveWaitReason& reason);

Row transfer_row(const ffi::drive::DriveTransferInfo& transfer);
Row queued_row(const ffi::drive::DriveQueuedInfo& queued);
// `position` counts from 0 in the finished list.
Row finished_row(const ffi::drive::DriveFinishedInfo& finished, std::size_t position, time::Instant now);
// None when there is nothing to show.
std::optional<Summary> summary(const ffi::drive::DriveActivity& activity);
Page page(const ffi::drive::DriveActivity& activity, time::Instant now);
// None when the activity has no work for the link.
std::optional<LinkProgress> link_progress(const ffi::drive::DriveLinkInfo& link,
                                          const ffi::drive::DriveActivity& activity);

}  // namespace quelt::model::activity
