// The stored state of sync-everything: the one settings row (mode, base folder, started), the
// organisations met so far with the folder fixed for each, and the drive links it manages.
//
//   auto now = TRY(settings(db));
//   if (now.mode == Mode::All) for (const Managed& link : TRY(managed(db))) ...
//   OrgRow org = TRY(met(db, "org1", "Ferme du Val"));  // its folder stays what it was first
//
// Synchronous calls on the engine's state connection, whose lock the caller holds for the call;
// none touches the network. A write that matches no row changes nothing and succeeds, but for
// set_excluded.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"
#include "sqlite.hpp"

namespace quelt::drive::everything {

enum class Mode {
  Undecided,  // never set up, and no link at all
  All,        // every organisation's drives under the base
  Chosen,     // only the links the user made
};

struct Settings {
  Mode mode = Mode::Undecided;
  std::optional<std::string> base;  // kept when the mode goes back to chosen
  bool started = false;             // receiving started for this mode and base

  bool operator==(const Settings&) const = default;
};

// An organisation met by sync-everything.
struct OrgRow {
  std::string org_id;
  std::string name;    // as last heard
  std::string folder;  // under the base, fixed when the row was made
  bool excluded = false;
  bool gone = false;
  bool gone_told = false;

  bool operator==(const OrgRow&) const = default;
};

// A drive link made by sync-everything.
struct Managed {
  std::string link_id;
  std::string key;  // what it points at: see managed_key
  std::string org_id;
  std::string local_root;
  bool retiring = false;

  bool operator==(const Managed&) const = default;
};

// Without a row: undecided when there is no link at all, else chosen. A stored mode other than
// "all" reads as chosen.
Result<Settings> settings(sqlite::Connection& db);
// Mode all under `base` (stored as lossy UTF-8 text); started survives only when the mode was
// already all with the same base.
Result<void> set_everything(sqlite::Connection& db, const std::filesystem::path& base);
// Mode chosen, not started; the base is kept.
Result<void> set_chosen(sqlite::Connection& db);
Result<void> set_started(sqlite::Connection& db);
// InvalidInput "organisation inconnue" when no such organisation was met.
Result<void> set_excluded(sqlite::Connection& db, std::string_view org_id, bool excluded);

// By name without regard to ASCII letter case, then by id.
Result<std::vector<OrgRow>> orgs(sqlite::Connection& db);
// In order of creation.
Result<std::vector<Managed>> managed(sqlite::Connection& db);

// The organisation's row with `name` stored. A new organisation gets a folder made from its name
// and told apart from every organisation's folder and from the first folder below the base of
// every managed link there.
Result<OrgRow> met(sqlite::Connection& db, std::string_view org_id, std::string_view name);
// The organisation is listed again: no longer gone, and to be told if it goes again.
Result<void> back(sqlite::Connection& db, std::string_view org_id);
// Every gone organisation has been told to the user.
Result<void> told_gone(sqlite::Connection& db);

}  // namespace quelt::drive::everything
