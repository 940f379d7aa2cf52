// The badge keeper's blocking work: naming and connecting a root, and the jobs of the badge
// steps (full pass, follow, removal, start-up cleanup).
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <algorithm>

#include "drive/log_fields.hpp"
#include "drive/runtime/explorer.hpp"
#include "drive/runtime/runtime.hpp"
#include "drive/runtime/status.hpp"
#include "util/ascii.hpp"
#include "util/utf8.hpp"

namespace quelt::drive::runtime::explorer {

namespace fs = std::filesystem;
namespace cfapi = quelt::drive::cfapi;
namespace log_fields = quelt::drive::log_fields;

namespace {

// Everything here blocks on the disk or on the cloud-files back-end, so callers run it in blocking
// jobs. A root is named, registered when the back-end does not know it yet, then connected. While
// it is followed, full passes and batches of changes share one keeper under its mutex and ask the
// status board for each path's state. Removal goes the other way: files are reverted first and the
// root is unregistered last. The start-up clean-up does the same for roots that no row claims.
constexpr std::string_view kProduct = "Quelt";

void warn_with_code(std::string_view message, const error::IoError& failure) {
  spdlog::warn("{}", log_fields::line(message, {{"code", log_fields::quoted(cfapi::code_of(failure))}}));
}

// The last component of a path, as Rust-like path handling names it: none for a root, "..", or an
// empty path; trailing slashes and "." parts do not count.
std::optional<std::string> last_component(const fs::path& path) {
  // The last part that counts wins: "/home/a/Docs/./" leaves "Docs", as the trailing "." and empty
  // parts are passed over.
  std::optional<std::string> last;
  for (const fs::path& part : path) {
    const std::string& text = part.native();
    if (text.empty() || text == ".") continue;
    last = text;
  }
  // "/" is left only when no named part followed the root. A final ".." is not resolved, so
  // "/a/b/.." gives none rather than "a".
  if (!last || *last == ".." || *last == "/") return std::nullopt;
  return util::to_valid_utf8(*last);
}

// The board's answer for a path, its text made valid UTF-8 first.
std::uint8_t state_of(const quelt::drive::status::StatusBoard& board, const fs::path& path) {
  const std::string& text = path.native();
  const auto answer = util::is_valid_utf8(text) ? board.state(text) : board.state(util::to_valid_utf8(text));
  return static_cast<std::uint8_t>(answer);
}

}  // namespace

// The drive's own name goes before the folder's, and a path without a usable last part falls back
// to the bare product name. A folder "Docs" shows as the product name followed by "(Docs)".
std::string display_name(const fs::path& root_path, const std::optional<std::string>& top) {
  const std::string name = top ? *top : last_component(root_path).value_or(std::string(kProduct));
  // Avoids the product name repeated in its own brackets, whatever the ASCII case of the folder's
  // name.
  if (util::ascii_iequal(name, kProduct)) return std::string(kProduct);
  return fmt::format("{} ({})", kProduct, name);
}

// Gives a name only to a link on the top of a drive; for none, display_name falls back to the
// folder's own name. It goes through drive_names, which reads the database, so it belongs in a
// blocking job.
std::optional<std::string> top_drive_name(const Shared& shared, std::string_view link_id) {
  auto links = shared.engine()->links();
  if (!links) return std::nullopt;
  const auto found = std::find_if(links->begin(), links->end(),
                                  [&](const quelt::drive::link::Link& l) { return l.id == link_id; });
  if (found == links->end()) return std::nullopt;
  const std::string_view remote = found->remote_path;
  const auto first = remote.find_first_not_of('/');
  // An empty remote path or one of slashes alone is the top of the drive; "/Docs" finds a letter
  // at 1 and gets no drive name.
  if (first != std::string_view::npos) return std::nullopt;
  const Names titles = shared.drive_names(std::vector<quelt::drive::link::Link>{*found});
  const auto title = titles.find(link_id);
  // The generic title says nothing about which drive it is, so it counts as no name.
  if (title == titles.end() || title->second == "Drive") return std::nullopt;
  return title->second;
}

// Returns the live connection, owned by the caller, or a message ready to be shown to the user. A
// root registered here stays registered when connecting fails, so the next attempt goes straight
// to the connection.
std::expected<std::unique_ptr<Connected>, std::string> begin(CloudFiles& cf, const Row& row,
                                                             const std::string& name) {
  // A root already known under this id is neither checked nor registered again, and so keeps the
  // name it was registered with.
  if (cf.root_of(row.root_path) != row.root_id) {
    if (auto refusal = cf.check(row.root_path))
      return std::unexpected(std::string(cfapi::refusal_text(*refusal)));
    if (auto registered = cf.register_(row.root_path, row.root_id, name); !registered) {
      warn_with_code("badges: register failed", registered.error());
      return std::unexpected(fmt::format(
          "Windows a refusé d'afficher l'état de ce dossier ({}) : nouvel essai dans quelques minutes.",
          cfapi::code_of(registered.error())));
    }
    // Asked again because a registration can succeed without the shell listing the root;
    // connecting then would show no badges.
    if (cf.root_of(row.root_path) != row.root_id) {
      spdlog::warn("badges: the root is registered and the shell does not know it");
      return std::unexpected(std::string(
          "L'Explorateur n'affiche pas l'état dans ce dossier (caché, ou dans AppData) : nouvel essai dans "
          "quelques minutes."));
    }
  }
  auto connected = cf.connect(row.root_path);
  if (!connected) {
    warn_with_code("badges: connect failed", connected.error());
    return std::unexpected(
        fmt::format("Quelt n'a pas pu se relier au dossier ({}) : nouvel essai dans quelques minutes.",
                    cfapi::code_of(connected.error())));
  }
  return std::move(*connected);
}

bool unplugged(const fs::path& path) {
  // A relative path's topmost ancestor is the empty path, which cannot be read.
  const fs::path top = path.has_root_path() ? path.root_path() : fs::path();
  // Only the root of the path is read: a deleted folder on a volume that is present does not count
  // as unplugged. "/a/b" asks for "/", while "a/b" asks for the empty path, fails and counts as
  // unplugged.
  struct stat info {};
  return ::stat(top.c_str(), &info) != 0;
}

bool ProgressGate::due(std::uint64_t done, std::uint64_t total, rt::Clock::Instant now) {
  // The last report passes even within the interval, so the display does not stop short of the
  // total. A refused report leaves m_last alone, or frequent calls would push the next one back
  // for ever.
  if (now - m_last < kProgressEvery && done != total) return false;
  m_last = now;
  return true;
}

cfapi::IoResult<Tally> full_pass(const std::shared_ptr<Shared>& shared, LockedKeeper& keeper,
                                 const StopFlag& stop, const std::string& link_id, bool show_progress) {
  const Explorer& explorer = *shared->explorer();
  const auto& clock = explorer.clock();
  // Starting the gate at the current time holds back early reports, so a short pass shows little
  // more than its end.
  ProgressGate gate(clock->now());
  // Held for the whole pass: a batch from follow_changes waits until it is over.
  std::lock_guard lock(keeper.mutex);
  const auto& board = *shared->feed()->board();
  const cfapi::PathStatus status = [&board](const fs::path& path) { return state_of(board, path); };
  // The callbacks refer to locals and to the stop flag of this call, so they must not be kept
  // beyond it.
  const cfapi::KeepGoing keep_going = [&stop] { return !stop->load(); };
  const cfapi::Progress progress = [&](std::uint64_t done, std::uint64_t total) {
    if (show_progress && gate.due(done, total, clock->now()))
      explorer.set(*shared, link_id, Change{Change::Progress{done, total}});
  };
  return keeper.keeper.pass(status, keep_going, progress);
}

// Takes no stop flag, so a batch is not cut short by one. The board is asked when each path is
// handled, which applies the current state and not the one that was current when the change was
// noted.
Tally follow_changes(const Shared& shared, LockedKeeper& keeper, const std::vector<fs::path>& changed) {
  std::lock_guard lock(keeper.mutex);
  const auto& board = *shared.feed()->board();
  const cfapi::PathStatus status = [&board](const fs::path& path) { return state_of(board, path); };
  return keeper.keeper.apply(changed, status);
}

// True only once the back-end no longer has the root. On false the caller keeps the row and tries
// again, so a repeated call must be harmless on files already reverted.
bool remove_root(const std::shared_ptr<Shared>& shared, const fs::path& root_path, const std::string& root_id,
                 const StopFlag& stop, const std::string& link_id) {
  if (unplugged(root_path)) return false;  // waits for the volume
  const Explorer& explorer = *shared->explorer();
  CloudFiles& cf = *explorer.cf();
  const auto& clock = explorer.clock();
  ProgressGate gate(clock->now());
  const cfapi::KeepGoing keep_going = [&stop] { return !stop->load(); };
  const cfapi::Progress progress = [&](std::uint64_t done, std::uint64_t total) {
    if (gate.due(done, total, clock->now()))
      explorer.set(*shared, link_id, Change{Change::Progress{done, total}});
  };
  const Tally tally = cfapi::revert_all(cf, root_path, keep_going, progress);
  // The root stays registered while any file failed or was not reached, so that the next attempt
  // can still revert the rest.
  if (tally.failed() > 0 || tally.not_reached() > 0) return false;
  auto unregistered = cf.unregister(root_id);
  if (unregistered) return true;
  warn_with_code("badges: unregister failed", unregistered.error());
  // Gone all the same when the back-end no longer lists it.
  auto roots = cf.roots();
  // An unreadable list proves nothing, so the root counts as still there.
  if (!roots) return false;
  return std::none_of(roots->begin(), roots->end(),
                      [&](const cfapi::RootInfo& root) { return root.id == root_id; });
}

// Returns the number of strays found, including those left for an absent volume or whose
// unregistering failed.
std::uint64_t undo_stray_roots(CloudFiles& cf, const std::vector<Row>& rows) {
  const std::string user = cf.user();
  auto listed = cf.roots();
  // A list that cannot be read is taken as empty: nothing is undone and the count is 0.
  const std::vector<cfapi::RootInfo> roots = listed ? std::move(*listed) : std::vector<cfapi::RootInfo>{};
  std::uint64_t stray = 0;
  for (const cfapi::RootInfo& root : roots) {
    if (!cfapi::is_our_root(root.id, user)) continue;
    // Unwanted rows claim their root too; their own task removes it.
    if (std::any_of(rows.begin(), rows.end(), [&](const Row& row) { return row.root_id == root.id; }))
      continue;
    ++stray;
    spdlog::warn("badges: a root of ours no folder wants, undone.");
    // Without a path there are no files to revert, and the root is only unregistered.
    if (root.path) {
      if (unplugged(*root.path)) continue;  // left for a start with the volume there
      (void)cfapi::revert_all(
          cf, *root.path, [] { return true; }, [](std::uint64_t, std::uint64_t) {});
    }
    if (auto unregistered = cf.unregister(root.id); !unregistered)
      warn_with_code("badges: unregister failed", unregistered.error());
  }
  return stray;
}

}  // namespace quelt::drive::runtime::explorer
