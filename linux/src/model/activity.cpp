/*
 * Turns a snapshot of the Drive's activity into French texts, icons, fractions and row keys ready
 * for display. page builds the whole view: the card through summary, then the rows through
 * transfer_row, queued_row and finished_row; link_progress does the same for a single link. They
 * share the number, size and time helpers above them, so one amount reads alike everywhere.
 * Nothing is kept between calls and the current time is passed in, so the functions can be called
 * in any order.
 */
#include "model/activity.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <type_traits>
#include <variant>

#include "ffi/unix_millis.hpp"

namespace quelt::model::activity {
namespace {

using ffi::drive::DriveEstimate;
using ffi::drive::DriveQueuedKind;
using ffi::drive::DriveWaitReason;
using Direction = ffi::drive::DriveDirection;

// A narrow no-break space, three bytes in UTF-8, so a grouped number does not wrap at the end of a
// line.
constexpr std::string_view kNarrowSpace = "\xE2\x80\xAF";  // U+202F
constexpr std::string_view kDot = " · ";
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Half away from zero, clamped to the unsigned 64-bit range.
std::uint64_t rounded(double x) {
  const double r = std::round(x);
  // Written as a negation so that NaN, for which every comparison is false, also gives 0.
  // Converting NaN or a value of -1 or less to an unsigned type is undefined.
  if (!(r > 0)) return 0;
  // The limit is 2^64, which a double holds exactly. kMax has no exact double and would be rounded
  // up to this same value.
  if (r >= 18446744073709551616.0) return kMax;
  return static_cast<std::uint64_t>(r);
}

// Stops at the largest value instead of wrapping, so a huge total cannot turn into a tiny one.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? kMax : sum;
}

void append_number(std::string& out, std::uint64_t n) {
  const fmt::format_int digits(n);
  out.append(digits.data(), digits.size());
}

// Decimal units with at most one decimal and a comma: 1 234 567 is divided twice to 1.234567,
// gives 12 tenths and reads "1,2 Mo". Below 1000 the number is exact, in "o".
void append_bytes(std::string& out, std::uint64_t n) {
  static constexpr std::string_view kUnits[] = {"o", "Ko", "Mo", "Go", "To"};
  if (n < 1000) {
    append_number(out, n);
    out += " o";
    return;
  }
  // Divide while the value shown (rounded to one decimal) would still read 1000 or more, so
  // 999 950 is "1 Mo", never "1000 Ko".
  double x = static_cast<double>(n);
  std::size_t unit = 0;
  // The first condition stops at the last unit, so larger amounts stay in "To": 5 000 000 000 000
  // 000 reads "5000 To".
  while (unit + 1 < std::size(kUnits) && std::round(x * 10) >= 10'000) {
    x /= 1000;
    ++unit;
  }
  // Works in whole tenths from here on, so the integer part and the decimal come from a single
  // rounding. 2 000 000 gives 20 tenths and reads "2 Mo", without ",0".
  const std::uint64_t tenths = rounded(x * 10);
  append_number(out, tenths / 10);
  if (tenths % 10 != 0) {
    out += ',';
    out += static_cast<char>('0' + tenths % 10);
  }
  out += ' ';
  out += kUnits[unit];
}

void append_rate(std::string& out, std::uint64_t n) {
  append_bytes(out, n);
  out += "/s";
}

// "{n} {singular}" or "{n} {plural}".
void append_counted(std::string& out, std::string_view number, bool one, std::string_view singular,
                    std::string_view plural) {
  out += number;
  out += ' ';
  out += one ? singular : plural;
}

// Parts joined with " · ".
class Parts {
 public:
  // Starts from the string's present state: if it already holds text, the first part gets a
  // separator too.
  explicit Parts(std::string& out) : m_out(out), m_empty(out.empty()) {}
  // Returns the whole string, not a new piece. Callers must append and not assign, must add
  // something or a separator is left hanging, and must finish a part before asking for the next.
  std::string& next() {
    if (!m_empty) m_out += kDot;
    m_empty = false;
    return m_out;
  }

 private:
  std::string& m_out;
  bool m_empty;
};

// The last non-empty "/"-separated segment.
std::string_view name_of(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // "a/b/" loses its trailing slash and gives "b"; a path without "/" is returned whole, and one
  // made of slashes alone gives an empty name.
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The path up to its last "/", when that "/" exists and is not the first character.
std::optional<std::string_view> folder_of(std::string_view path) {
  // "a/b/c.txt" gives "a/b", while "c.txt" and "/c.txt" give nothing, so the row shows no folder
  // part.
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  return path.substr(0, slash);
}

// With nothing done and nothing left the result is 0, where dividing would give NaN. The saturated
// sum is at least `done`, which keeps the fraction at 1 or below.
double fraction_of(std::uint64_t done, std::uint64_t left) {
  const std::uint64_t all = saturating_add(done, left);
  if (all == 0) return 0;
  return static_cast<double>(done) / static_cast<double>(all);
}

// The caller decides on the singular. Exploration passes n < 2, so 0 is singular there, and the
// fixed counts pass n == 1.
void append_files(std::string& out, std::uint64_t n, bool one) {
  out += count(n);
  out += ' ';
  out += one ? "fichier" : "fichiers";
}

struct KindLook {
  std::string_view label;
  std::string_view icon;
};

KindLook look_of(DriveQueuedKind kind) {
  // Without a default, a compiler's switch warning can point out an enumerator added later. A
  // value outside the list falls through to the upload look below.
  switch (kind) {
    case DriveQueuedKind::Upload:
      return {"Envoi", "go-up-symbolic"};
    case DriveQueuedKind::Mkdir:
      return {"Dossier à créer", "folder-new-symbolic"};
    case DriveQueuedKind::Move:
      return {"Déplacement", "go-next-symbolic"};
    case DriveQueuedKind::Delete:
      return {"Suppression", "user-trash-symbolic"};
  }
  return {"Envoi", "go-up-symbolic"};
}

}  // namespace

std::string count(std::uint64_t n) {
  const fmt::format_int digits(n);
  const std::string_view text(digits.data(), digits.size());
  std::string out;
  // One separator for every three digits after the first: 7 digits need 2, so 7 + 2 * 3 = 13
  // bytes. The text has at least one digit, so size() - 1 cannot wrap.
  out.reserve(text.size() + (text.size() - 1) / 3 * kNarrowSpace.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Counts the digits still to come. For 1234567 that is 6 at i = 1 and 3 at i = 4, which gives
    // 1 234 567.
    if (i != 0 && (text.size() - i) % 3 == 0) out += kNarrowSpace;
    out += text[i];
  }
  return out;
}

std::string bytes(std::uint64_t n) {
  std::string out;
  append_bytes(out, n);
  return out;
}

// The plural follows the number as displayed, not the byte count: 1 900 000 reads "1,9 Mo restant"
// but 1 960 000, shown as 2, reads "2 Mo restants".
std::string bytes_left(std::uint64_t n) {
  std::string s = bytes(n);
  std::string number = s.substr(0, s.find(' '));
  // from_chars accepts a period as its decimal mark whatever the locale, so the comma has to go
  // first. This touches the copy, not the text returned.
  std::replace(number.begin(), number.end(), ',', '.');
  double value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // A number that cannot be read to its end falls back to the singular.
  const bool few = ec != std::errc{} || end != number.data() + number.size() || value < 2;
  s += few ? " restant" : " restants";
  return s;
}

// Under a minute it is at least "1 s", even for 0. From an hour on, minutes are cut and not
// rounded, so they stay below 60: 7 325 s reads "2 h 02" and 3 630 s reads "1 h".
std::string duration(std::uint64_t s) {
  if (s < 60) return fmt::format("{} s", std::max<std::uint64_t>(s, 1));
  if (s < 3'600) return fmt::format("{} min", rounded(static_cast<double>(s) / 60));
  const std::uint64_t h = s / 3'600;
  const std::uint64_t rest = s % 3'600;
  if (rest >= 60) return fmt::format("{} h {:02}", h, rest / 60);
  return fmt::format("{} h", h);
}

// Coarser than duration, and coarser still as the time grows: single minutes below 10, then steps
// of 5, steps of 10 from an hour on, whole hours from 10 h and days from 48 h.
std::string roughly(std::uint64_t s) {
  if (s < 60) return "moins d'une minute";
  const std::uint64_t m = rounded(static_cast<double>(s) / 60);
  if (m < 10) return fmt::format("environ {} min", m);
  // Rounds to 5 minutes before a branch is chosen, so 58 min becomes 60 and reads "environ 1 h",
  // not "environ 60 min".
  const std::uint64_t g = rounded(rounded(static_cast<double>(m) / 5) * 5.0);
  if (g < 60) return fmt::format("environ {} min", g);
  if (g < 600) {
    // 65 min becomes 70 and reads "environ 1 h 10". 595 becomes 600 and reads "environ 10 h", in
    // line with the branch that follows.
    const std::uint64_t t = rounded(rounded(static_cast<double>(g) / 10) * 10.0);
    const std::uint64_t h = t / 60;
    const std::uint64_t r = t % 60;
    if (r != 0) return fmt::format("environ {} h {:02}", h, r);
    return fmt::format("environ {} h", h);
  }
  const std::uint64_t h = rounded(static_cast<double>(g) / 60);
  if (h < 48) return fmt::format("environ {} h", h);
  // h is at least 48 here, so the count is at least 2 and the plural is right.
  return fmt::format("environ {} jours", rounded(static_cast<double>(h) / 24));
}

std::optional<std::string> estimate_label(const std::optional<DriveEstimate>& estimate) {
  if (!estimate) return std::nullopt;
  return std::visit(
      [](const auto& e) -> std::optional<std::string> {
        using E = std::decay_t<decltype(e)>;
        // Chosen at compile time because the lambda is compiled for every alternative, and
        // e.seconds need not exist in the others. An alternative not named here gives no label,
        // and the callers then leave the part out.
        if constexpr (std::is_same_v<E, DriveEstimate::Seconds>) {
          return roughly(e.seconds);
        } else if constexpr (std::is_same_v<E, DriveEstimate::Offline>) {
          return "en attente du réseau";
        } else if constexpr (std::is_same_v<E, DriveEstimate::Paused>) {
          return "en pause";
        } else {
          return std::nullopt;
        }
      },
      estimate->value);
}

// Equal limits are merged: 2 000 000 both ways reads "limité à 2 Mo/s". A single limit of 500 000
// for sending reads "envoi limité à 500 Ko/s", and no limit at all gives nullopt.
std::optional<std::string> limit_label(std::optional<std::uint64_t> up, std::optional<std::uint64_t> down) {
  std::string out;
  if (up && down && *up == *down) {
    out = "limité à ";
    append_rate(out, *up);
    return out;
  }
  if (up) {
    out = "envoi limité à ";
    append_rate(out, *up);
  }
  if (down) {
    if (up) out += kDot;
    out += "réception limitée à ";
    append_rate(out, *down);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::string reason_label(const DriveWaitReason& reason) {
  return std::visit(
      [](const auto& r) -> std::string {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, DriveWaitReason::Network>) {
          return "En attente du réseau";
        } else if constexpr (std::is_same_v<R, DriveWaitReason::Retry>) {
          if (r.code == "DRIVE_TRANSFER_IN_PROGRESS")
            return "Un déplacement est en cours dans le Drive : nouvel essai bientôt";
          // Server errors such as HTTP_503, too many requests (429) and request timeout (408)
          // share one text. Other codes get the plain retry text below.
          if ((r.code.size() > 5 && r.code.starts_with("HTTP_5")) || r.code == "HTTP_429" ||
              r.code == "HTTP_408")
            return "Quelt est momentanément indisponible : nouvel essai bientôt";
          return "Nouvel essai bientôt";
        } else if constexpr (std::is_same_v<R, DriveWaitReason::Conflict>) {
          return "Conflit : les deux versions sont gardées, puis il part";
        } else if constexpr (std::is_same_v<R, DriveWaitReason::Blocked>) {
          return "Attend un envoi à régler";
        } else {
          return "En attente";  // Queued, and the queue waiting for the lane's handler
        }
      },
      reason.value);
}

// The subtitle runs from direction to folder. Sending 3 000 000 bytes with 1 500 000 done at 500
// 000 per second gives "Envoi · 1,5 Mo sur 3 Mo · 500 Ko/s · encore 3 s", then the folder if there
// is one.
Row transfer_row(const ffi::drive::DriveTransferInfo& t) {
  const bool sending = t.direction == Direction::Upload;
  Row row;
  // An empty file would divide by zero, so it gets 0. The minimum keeps the bar at full when more
  // was sent than the announced size.
  row.progress = t.size == 0 ? 0.0 : std::min(1.0, static_cast<double>(t.done) / static_cast<double>(t.size));
  // The letters "t", "q" and "f" keep the keys of the three kinds of row apart even when their
  // numbers are the same.
  row.key = "t";
  append_number(row.key, t.id);
  row.title = name_of(t.path);
  Parts parts(row.subtitle);
  parts.next() += sending ? "Envoi" : "Réception";
  std::string& size = parts.next();
  if (t.done > 0) {
    append_bytes(size, t.done);
    size += " sur ";
  }
  append_bytes(size, t.size);
  if (t.speed > 0) {
    append_rate(parts.next(), t.speed);
    // Without this test the subtraction below would wrap once `done` passes `size`.
    if (t.done < t.size) {
      const std::uint64_t left = t.size - t.done;
      // Rounds up without adding to `left`, which could overflow: 1 000 001 bytes at 500 000 per
      // second take 3 s, not 2.
      const std::uint64_t seconds = left / t.speed + (left % t.speed != 0 ? 1 : 0);
      parts.next() += "encore " + duration(seconds);
    }
  }
  if (auto folder = folder_of(t.path)) parts.next() += *folder;
  row.icon = sending ? "go-up-symbolic" : "go-down-symbolic";
  row.tone = "accent";
  return row;
}

Row queued_row(const ffi::drive::DriveQueuedInfo& q) {
  const KindLook look = look_of(q.kind);
  Row row;
  row.key = "q";
  const fmt::format_int id(q.action_id);
  row.key.append(id.data(), id.size());
  row.title = name_of(q.path);
  Parts parts(row.subtitle);
  parts.next() += look.label;
  // Tests whether a size is present and not its value, so an empty file still reads "0 o".
  if (q.size) append_bytes(parts.next(), *q.size);
  parts.next() += reason_label(q.reason);
  // A conflict or a blocked action replaces the kind's icon with a warning and is the one case
  // with a tone. Waiting for the network replaces the icon too; other reasons keep the icon of the
  // kind.
  if (std::holds_alternative<DriveWaitReason::Conflict>(q.reason.value) ||
      std::holds_alternative<DriveWaitReason::Blocked>(q.reason.value)) {
    row.icon = "dialog-warning-symbolic";
    row.tone = "warning";
  } else if (std::holds_alternative<DriveWaitReason::Network>(q.reason.value)) {
    row.icon = "network-offline-symbolic";
  } else {
    row.icon = look.icon;
  }
  return row;
}

// The position is part of the key because one path may finish several times in the same list:
// "f0-a/b.txt" and "f3-a/b.txt" stay distinct.
Row finished_row(const ffi::drive::DriveFinishedInfo& f, std::size_t position, time::Instant now) {
  Row row;
  row.key = "f";
  append_number(row.key, position);
  row.key += '-';
  row.key += f.path;
  row.title = name_of(f.path);
  row.subtitle = f.direction == Direction::Upload ? "Envoyé" : "Reçu";
  row.subtitle += kDot;
  append_bytes(row.subtitle, f.size);
  row.subtitle += kDot;
  row.subtitle += time::ago(ffi::wall_time(f.finished_at), now);
  row.icon = "object-select-symbolic";
  row.tone = "success";
  return row;
}

std::optional<Summary> summary(const ffi::drive::DriveActivity& a) {
  // No card when nothing is queued, moving, left or being explored; the caller gets nullopt, not
  // an empty card.
  if (a.queued_total == 0 && a.transfers.empty() && a.files_left == 0 && !a.exploring) return std::nullopt;
  Summary card;
  card.pulse = a.exploring;
  Parts detail(card.detail);
  if (a.exploring) {
    card.title = "Exploration du Drive…";
    std::string& files = detail.next();
    files += "au moins ";
    // While exploring, the count is a lower bound, hence "au moins", and no estimate is shown.
    append_files(files, a.files_left, a.files_left < 2);
    if (a.bytes_left > 0) append_bytes(detail.next(), a.bytes_left);
  } else {
    const std::uint32_t ups = a.uploads_left;
    const std::uint32_t downs = a.downloads_left;
    if (ups > 0 && downs > 0) {
      std::uint32_t both = 0;
      // Stops at the 32-bit maximum instead of wrapping. Both sides are at least 1, so the sum is
      // at least 2 and the plural below is fixed.
      if (__builtin_add_overflow(ups, downs, &both)) both = std::numeric_limits<std::uint32_t>::max();
      card.title = "Synchronisation de ";
      append_files(card.title, both, false);
    } else if (ups > 0) {
      card.title = "Envoi de ";
      append_files(card.title, ups, ups == 1);
    } else if (downs > 0) {
      card.title = "Réception de ";
      append_files(card.title, downs, downs == 1);
    } else {
      card.title = "En attente d'envoi";
    }
    if (a.bytes_left > 0) detail.next() += bytes_left(a.bytes_left);
    if (a.files_left == 0) {
      const auto uploads = static_cast<std::uint64_t>(std::count_if(
          a.queued.begin(), a.queued.end(), [](const auto& q) { return q.kind == DriveQueuedKind::Upload; }));
      // Also protects the unsigned subtraction. With a queue of 5 of which 2 are listed uploads,
      // the text is "3 changements en attente".
      if (uploads < a.queued_total) {
        const std::uint64_t n = a.queued_total - uploads;
        append_counted(detail.next(), fmt::format_int(n).str(), n <= 1, "changement en attente",
                       "changements en attente");
      }
    }
    if (auto eta = estimate_label(a.estimate)) detail.next() += *eta;
  }
  std::string rates;
  Parts rate_parts(rates);
  if (a.upload_speed > 0) {
    std::string& up = rate_parts.next();
    up += "↑ ";
    append_rate(up, a.upload_speed);
  }
  if (a.download_speed > 0) {
    std::string& down = rate_parts.next();
    down += "↓ ";
    append_rate(down, a.download_speed);
  }
  // Left unset when both speeds are 0, so the card can tell "no rates" from an empty text.
  if (!rates.empty()) card.rates = std::move(rates);
  // The total is not known yet while exploring, so the fraction stays at 0 and `pulse` shows
  // activity instead.
  card.fraction = a.exploring ? 0 : fraction_of(a.bytes_done, a.bytes_left);
  return card;
}

Page page(const ffi::drive::DriveActivity& a, time::Instant now) {
  Page p;
  // Takes at most the first ten entries in the order given. The summary further down counts these
  // and not the whole list, so 25 finished files read "10 fichiers".
  const std::size_t shown = std::min<std::size_t>(a.finished.size(), 10);
  p.finished.reserve(shown);
  for (std::size_t i = 0; i < shown; ++i) p.finished.push_back(finished_row(a.finished[i], i, now));
  p.card = summary(a);
  p.running.reserve(a.transfers.size());
  for (const auto& t : a.transfers) p.running.push_back(transfer_row(t));
  p.queued.reserve(a.queued.size());
  for (const auto& q : a.queued) p.queued.push_back(queued_row(q));

  const std::uint64_t listed = a.queued.size();
  // Takes the larger of the two, so the heading never announces fewer changes than there are rows,
  // even if queued_total lags behind the list.
  const std::uint64_t changes = std::max<std::uint64_t>(listed, a.queued_total);
  append_counted(p.queued_summary, fmt::format_int(changes).str(), changes <= 1, "changement", "changements");
  // Guards the subtraction. With 50 rows out of 120 the text is "et 70 autres en attente"; when
  // all are listed, queued_more stays unset.
  if (a.queued_total > listed) {
    const std::uint64_t more = a.queued_total - listed;
    std::string text = "et ";
    append_counted(text, fmt::format_int(more).str(), more == 1, "autre", "autres");
    text += " en attente";
    p.queued_more = std::move(text);
  }
  append_counted(p.finished_summary, fmt::format_int(shown).str(), shown <= 1, "fichier", "fichiers");
  return p;
}

std::optional<LinkProgress> link_progress(const ffi::drive::DriveLinkInfo& link,
                                          const ffi::drive::DriveActivity& a) {
  const auto entry =
      std::find_if(a.links.begin(), a.links.end(), [&](const auto& p) { return p.link_id == link.id; });
  if (entry == a.links.end()) return std::nullopt;
  // A link with no entry, or with nothing left and no exploration under way, has no progress to
  // show.
  if (!entry->exploring && entry->files_left == 0) return std::nullopt;
  LinkProgress out;
  Parts parts(out.text);
  if (link.paused) parts.next() += "En pause";
  if (entry->exploring) {
    std::string& files = parts.next();
    files += "Exploration… au moins ";
    append_files(files, entry->files_left, entry->files_left < 2);
    if (entry->bytes_left > 0) append_bytes(parts.next(), entry->bytes_left);
  } else {
    append_files(parts.next(), entry->files_left, entry->files_left == 1);
    parts.next() += bytes_left(entry->bytes_left);
    // Adds up the speeds of this link's own transfers; those of other links in the same activity
    // are skipped.
    std::uint64_t rate = 0;
    for (const auto& t : a.transfers) {
      if (t.link_id == link.id) rate = saturating_add(rate, t.speed);
    }
    if (rate > 0) append_rate(parts.next(), rate);
    // A paused link already begins with "En pause", and its estimate could say the same a second
    // time.
    if (!link.paused) {
      if (auto eta = estimate_label(entry->estimate)) parts.next() += *eta;
    }
  }
  out.pulse = entry->exploring;
  out.fraction = entry->exploring ? 0 : fraction_of(entry->bytes_done, entry->bytes_left);
  return out;
}

}  // namespace quelt::model::activity
