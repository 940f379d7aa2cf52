/*
 * Reads and writes the SQLite rows behind sync-everything: the settings row with id 1, the
 * organisation rows, and the drive_link rows whose managed column is set. Reads turn tuples into
 * plain structs, while the writes rely on SQL conditions to keep or reset earlier state. The
 * lookup of an organisation ties these together, since a new one needs the other organisations,
 * the base and the managed links before its folder can be chosen. Nothing here opens a
 * transaction, so calls that must agree with each other need the same hold on the connection.
 */
#include "drive/runtime/everything/store.hpp"

#include <cstdint>
#include <tuple>

#include "drive/runtime/everything/names.hpp"
#include "drive/names.hpp"
#include "util/utf8.hpp"

namespace quelt::drive::everything {

Result<Settings> settings(sqlite::Connection& db) {
  std::optional<std::tuple<std::string, std::optional<std::string>, bool>> row;
  {
    // The block lets go of this statement before the count below runs.
    auto read = TRY(db.cached("SELECT mode, base, started FROM drive_everything WHERE id = 1"));
    row = TRY((read.query_optional<std::string, std::optional<std::string>, bool>()));
  }
  if (row) {
    auto& [mode, base, started] = *row;
    return Settings{mode == "all" ? Mode::All : Mode::Chosen, std::move(base), started};
  }
  // Counts every link, managed or not, so a single hand-made link is enough for Chosen.
  const auto links = TRY(db.query_one<std::int64_t>("SELECT count(*) FROM drive_link"));
  return Settings{links > 0 ? Mode::Chosen : Mode::Undecided, std::nullopt, false};
}

Result<void> set_everything(sqlite::Connection& db, const std::filesystem::path& base) {
  // The CASE sees the row as it was before the update. With 'all', '/a' and started 1 stored, a
  // call with '/a' keeps 1 and a call with '/b' gives 0. Bases compare as text, so '/a/' also
  // differs from '/a'.
  TRY_VOID(
      db.execute("INSERT INTO drive_everything (id, mode, base, started) VALUES (1, 'all', ?1, 0) ON "
                 "CONFLICT (id) DO UPDATE "
                 "SET mode = 'all', base = ?1, started = CASE WHEN drive_everything.mode = 'all' AND "
                 "drive_everything.base = ?1 "
                 "THEN drive_everything.started ELSE 0 END",
                 util::to_valid_utf8(base.native())));
  return {};
}

Result<void> set_chosen(sqlite::Connection& db) {
  // The NULL base only reaches a fresh row; the conflict branch leaves a stored base alone.
  TRY_VOID(
      db.execute("INSERT INTO drive_everything (id, mode, base, started) VALUES (1, 'chosen', NULL, 0) ON "
                 "CONFLICT (id) DO "
                 "UPDATE SET mode = 'chosen', started = 0"));
  return {};
}

Result<void> set_started(sqlite::Connection& db) {
  TRY_VOID(db.execute("UPDATE drive_everything SET started = 1 WHERE id = 1"));
  return {};
}

Result<void> set_excluded(sqlite::Connection& db, std::string_view org_id, bool excluded) {
  // SQLite counts matched rows even if the value stays the same, so repeating a flag is no error.
  const auto changed =
      TRY(db.execute("UPDATE drive_everything_org SET excluded = ?2 WHERE org_id = ?1", org_id, excluded));
  if (changed == 0) return std::unexpected(error::Error::invalid_input("organisation inconnue"));
  return {};
}

Result<std::vector<OrgRow>> orgs(sqlite::Connection& db) {
  auto read = TRY(db.cached(
      "SELECT org_id, name, folder, excluded, gone_at IS NOT NULL, gone_told FROM drive_everything_org ORDER "
      "BY name "
      "COLLATE NOCASE, org_id"));
  auto rows = TRY((read.query_all<std::string, std::string, std::string, bool, bool, bool>()));
  std::vector<OrgRow> out;
  out.reserve(rows.size());
  for (auto& [org_id, name, folder, excluded, gone, gone_told] : rows) {
    out.push_back(OrgRow{std::move(org_id), std::move(name), std::move(folder), excluded, gone, gone_told});
  }
  return out;
}

Result<std::vector<Managed>> managed(sqlite::Connection& db) {
  // Retiring links are included, which keeps their folders reserved in met and lets a later pass
  // bring them back.
  auto read = TRY(db.cached(
      "SELECT id, managed, org_id, local_root, managed_retiring FROM drive_link WHERE managed IS NOT NULL "
      "ORDER BY "
      "created_at"));
  auto rows = TRY((read.query_all<std::string, std::string, std::string, std::string, bool>()));
  std::vector<Managed> out;
  out.reserve(rows.size());
  for (auto& [id, key, org_id, local_root, retiring] : rows) {
    out.push_back(Managed{std::move(id), std::move(key), std::move(org_id), std::move(local_root), retiring});
  }
  return out;
}

Result<OrgRow> met(sqlite::Connection& db, std::string_view org_id, std::string_view name) {
  // A known organisation, met at every pass: one row read, and a write only for a new name.
  std::optional<std::tuple<std::string, std::string, bool, bool, bool>> known;
  {
    // Reset before anything is written.
    auto read = TRY(db.cached(
        "SELECT name, folder, excluded, gone_at IS NOT NULL, gone_told FROM drive_everything_org WHERE org_id = "
        "?1"));
    known = TRY((read.query_optional<std::string, std::string, bool, bool, bool>(org_id)));
  }
  if (known) {
    auto& [stored, folder, excluded, gone, gone_told] = *known;
    // Only the name changes: an organisation renamed from "Val" to "Mont" keeps the folder "Val".
    if (stored != name)
      TRY_VOID(db.execute("UPDATE drive_everything_org SET name = ?2 WHERE org_id = ?1", org_id, name));
    return OrgRow{std::string(org_id), std::string(name), std::move(folder), excluded, gone, gone_told};
  }
  std::vector<OrgRow> rows = TRY(orgs(db));

  Keys taken;
  // The set holds keys, not raw names, so whatever is added must go through names::key as well.
  for (const OrgRow& row : rows) taken.insert(names::key(row.folder));
  if (const std::optional<std::string> base = TRY(settings(db)).base) {
    const std::vector<Managed> links = TRY(managed(db));
    for (const Managed& link : links) {
      // With base /b, a link at /b/Val/x reserves "Val", even if no organisation row has that
      // folder.
      if (auto first = first_name_under(*base, link.local_root)) taken.insert(names::key(*first));
    }
  }
  OrgRow row{std::string(org_id), std::string(name), unique_name(folder_name(name), taken)};
  TRY_VOID(db.execute("INSERT INTO drive_everything_org (org_id, name, folder) VALUES (?1, ?2, ?3)", org_id,
                      name, row.folder));
  return row;
}

Result<void> back(sqlite::Connection& db, std::string_view org_id) {
  // The gone_at condition spares a write when the organisation was not gone.
  TRY_VOID(
      db.execute("UPDATE drive_everything_org SET gone_at = NULL, gone_told = 0 WHERE org_id = ?1 AND "
                 "gone_at IS NOT NULL",
                 org_id));
  return {};
}

Result<void> told_gone(sqlite::Connection& db) {
  // Covers whatever is gone when it runs, so the telling must have been based on the same rows.
  TRY_VOID(db.execute("UPDATE drive_everything_org SET gone_told = 1 WHERE gone_at IS NOT NULL"));
  return {};
}

}  // namespace quelt::drive::everything
