// What the drive shows the user about the paths of a link (issues: drive_issue rows, plus the
// link lane's blocked queue actions shown as REFUSED), and the engine's holds (drive_hold): refused
// or failed remote operations it remembers per path so that later plans leave them out.
//
//   auto guard = engine.state();
//   TRY_VOID(record_issue(*guard, link.id, "a.pdf", IssueKind::Locked, kLockedText, now_ms));
//   for (const Issue& issue : TRY(engine.issues(link.id))) show(issue);   // Engine locks itself
//
// The functions here use the connection they are given and lock nothing; each statement commits on
// its own. The `Engine` operations of the same names (engine.hpp) take the state lock around them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "drive/engine/store.hpp"
#include "drive/local/tree.hpp"
#include "result.hpp"
#include "sqlite.hpp"

namespace quelt::drive::engine {

// The kind of an issue, stored in drive_issue.kind (and the stop codes in drive_link.stopped) by
// its name.
class IssueKind {
 public:
  enum Value : std::uint8_t {
    RootUnavailable = 0,  // "ROOT_UNAVAILABLE"
    NameRefused = 1,      // "NAME_REFUSED"
    TooLarge = 2,         // "TOO_LARGE"
    NotSent = 3,          // "NOT_SENT"
    DeleteRestored = 4,   // "DELETE_RESTORED"
    MassDeletion = 5,     // "MASS_DELETION"
    Locked = 6,           // "LOCKED"
    OtherDevice = 7,      // "OTHER_DEVICE"
    NoAccess = 8,         // "NO_ACCESS"
    ConflictKept = 9,     // "CONFLICT_KEPT"
    Refused = 10,         // "REFUSED", never stored
    AccessLost = 11,      // "ACCESS_LOST"
    RootMoved = 12,       // "ROOT_MOVED"
    Unsynced = 13,        // "UNSYNCED"
  };

  constexpr IssueKind(Value value) : m_value(value) {}  // NOLINT: implicit, as an enumerator
  // The kind stored under exactly this name (case and length); none for any other text.
  static std::optional<IssueKind> parse(std::string_view name);

  constexpr operator Value() const { return m_value; }  // NOLINT: switch over kinds
  std::uint8_t code() const { return m_value; }
  std::string_view name() const;

 private:
  Value m_value;
};

// One issue as the drive lists it.
struct Issue {
  std::optional<std::int64_t> action_id;  // the blocked queue action's row id; none when stored
  std::string link_id;
  std::string rel_path;  // "" for the link itself, or when the action's operation is gone
  std::string detail;    // the French text shown
  IssueKind kind = IssueKind::Unsynced;

  bool operator==(const Issue&) const = default;
};

// Hold codes of drive_hold.code.
inline constexpr std::string_view kHoldMoveFailed = "MOVE_FAILED";
inline constexpr std::string_view kHoldStepUp = "STEP_UP";
inline constexpr std::string_view kHoldStepUpRefused = "STEP_UP_REFUSED";
inline constexpr std::string_view kHoldTooLarge = "TOO_LARGE";

// Stop texts of a link-level issue.
inline constexpr std::string_view kRootMovedText =
    "le dossier du Drive lié a été déplacé hors de portée : la synchronisation est arrêtée, rien n'a été "
    "supprimé";
inline constexpr std::string_view kAccessLostText =
    "le dossier du Drive lié a été supprimé ou n'est plus dans vos accès : la synchronisation est arrêtée, "
    "rien n'a été supprimé ici";

// The round's local entries by relative path.
using LocalEntries = std::map<std::string, local::LocalEntry, std::less<>>;

// The text of a REFUSED issue from the blocked action's last error code and HTTP status.
std::string refused_detail(const std::optional<std::string>& code, std::optional<std::uint16_t> status);
// "non envoyé : … (« {name} » gardé à part)".
std::string not_sent_detail(std::string_view kept_name);

// Records or refreshes an issue; a repeat replaces the detail and keeps the first `at_ms`.
Result<void> record_issue(sqlite::Connection& db, std::string_view link_id, std::string_view rel_path,
                          IssueKind kind, std::string_view detail, std::int64_t at_ms);
Result<void> clear_issue(sqlite::Connection& db, std::string_view link_id, std::string_view rel_path,
                         IssueKind kind);
Result<bool> has_issue(sqlite::Connection& db, std::string_view link_id, std::string_view rel_path,
                       IssueKind kind);
// The kinds of the link's own issues (rel_path ""), in no set order; names of a later version left out.
Result<std::vector<IssueKind>> link_issues(sqlite::Connection& db, std::string_view link_id);
// The paths of the link's NAME_REFUSED issues, in no set order.
Result<std::vector<std::string>> refused_name_paths(sqlite::Connection& db, std::string_view link_id);
// The link's stored issues, oldest first and by path; rows of a kind this version does not know
// are left out.
Result<std::vector<Issue>> stored_issues(sqlite::Connection& db, std::string_view link_id);

// The attempts of a hold; 0 without one.
Result<std::int64_t> hold_attempts(sqlite::Connection& db, std::string_view link_id,
                                   std::string_view rel_path, std::string_view code);
// Whether the path's TOO_LARGE hold still fits the file as scanned (size, modification time, and
// the upload route when both are known); one that no longer fits goes with its issue.
Result<bool> held_too_large(sqlite::Connection& db, std::string_view link_id, std::string_view rel_path,
                            const local::LocalEntry& entry, std::optional<std::string_view> route);
// One drive_hold row of a link.
struct Hold {
  std::int64_t attempts = 0;
  std::optional<std::int64_t> size;  // TOO_LARGE: the file as it was refused
  std::optional<std::int64_t> mtime_ms;
  std::optional<std::string> route;
};

// What reconciliation reads of the link's records besides its items, read with them in the round's
// first job so that it decides over values: the holds, the paths kept aside, the confirmed deletions.
struct Records {
  std::map<std::string, std::map<std::string, Hold, std::less<>>, std::less<>> holds;  // by path, then code
  std::set<std::string, std::less<>> not_sent;                                         // NOT_SENT issues
  std::optional<std::string> confirmed_deletions;  // drive_link.deletions_confirmed

  const Hold* hold(std::string_view rel_path, std::string_view code) const;
  // The attempts of a hold; 0 without one.
  std::int64_t attempts(std::string_view rel_path, std::string_view code) const;
  // Whether any path has a hold of that code.
  bool any(std::string_view code) const;
};
Result<Records> read_records(sqlite::Connection& db, std::string_view link_id);

// Whether a TOO_LARGE hold still fits the file as scanned: size, modification time, and the upload
// route when both are known.
bool too_large_fits(const Hold& hold, const local::LocalEntry& entry, std::optional<std::string_view> route);

// What the STEP_UP and STEP_UP_REFUSED holds mean this round: the paths kept out of the plan, and
// the holds to drop because their path is no stored item any more or exists locally again.
struct StepUpHolds {
  std::vector<std::string> kept_out;
  std::vector<std::pair<std::string, std::string>> dropped;  // (path, code)
};
StepUpHolds step_up_holds(const Records& records, const ItemMap& items,
                          const std::function<bool(std::string_view)>& present);

// Drops the path's hold of that code with the issue it stands behind (TOO_LARGE's own, a
// STEP_UP_REFUSED's UNSYNCED).
Result<void> drop_hold(sqlite::Connection& db, std::string_view link_id, std::string_view rel_path,
                       std::string_view code);

// Forgets the link's MOVE_FAILED holds and their UNSYNCED issues.
Result<void> retry_held(sqlite::Connection& db, std::string_view link_id);
// Lets the held mass deletion through at the next round and drops its issue.
Result<void> confirm_deletions(sqlite::Connection& db, std::string_view link_id);
// drive_link.stopped = the kind's name.
Result<void> set_stopped(sqlite::Connection& db, std::string_view link_id, IssueKind kind);

}  // namespace quelt::drive::engine
