// Folder links: one local folder paired with one remote folder, a row of `drive_link`. Creating a
// link checks every reason to refuse it and writes the root marker inside the same "BEGIN
// IMMEDIATE" transaction; removing one deletes every row and file that hangs on it.
//
//   auto link = TRY(Link::create(db, NewLink{org, space, chosen, Zadedo{"root"}}, "/"));
//   for (const Link& l : TRY(Link::all_in(db))) ...
//   TRY_VOID(Link::remove(db, link.id));
//
// Synchronous calls on the account's state connection: callers put them on the blocking pool and
// hold the connection for the call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "drive/local/file_id.hpp"
#include "result.hpp"
#include "sqlite.hpp"

namespace quelt::drive::link {

// A folder of the organisation's own drive, by id ("root" is the drive's top folder).
struct Zadedo {
  std::string folder_id;
  bool operator==(const Zadedo&) const = default;
};
// A path inside the source attached to a drive space.
struct Source {
  std::string source_id;
  std::string source_path;
  bool operator==(const Source&) const = default;
};
using LinkKind = std::variant<Zadedo, Source>;

struct NewLink {
  std::string org_id;
  std::string space_id;
  std::filesystem::path local_root;  // as the user chose it
  LinkKind kind;                     // a source path not yet normalised
};

struct Link {
  std::string id;  // "link_" and a UUID
  std::string org_id;
  std::string space_id;
  LinkKind kind;
  std::string remote_path;           // normalised
  std::filesystem::path local_root;  // canonical when the link was made
  local::FileId root;                // the local folder's identity when the link was made

  bool operator==(const Link&) const = default;

  static Result<std::optional<Link>> load(sqlite::Connection& db, std::string_view id);
  // In order of creation.
  static Result<std::vector<Link>> all_in(sqlite::Connection& db);
  static Result<Link> create(sqlite::Connection& db, const NewLink& link, std::string_view remote_path);
  // Rows first (in one transaction), then the spool files they named, then the marker when it
  // holds this id. An unknown id still clears its lane's queue rows.
  static Result<void> remove(sqlite::Connection& db, std::string_view id);

  // False for any access mode but "folders", and for an unknown id.
  static Result<bool> folder_access(sqlite::Connection& db, std::string_view id);
  static Result<void> set_folder_access(sqlite::Connection& db, std::string_view id, bool folders);
  // Normalises `path`; a source link's source path follows it.
  static Result<void> set_remote_path(sqlite::Connection& db, std::string_view id, std::string_view path);
  // The code of the issue that stopped the link; none while it runs or for an unknown id.
  static Result<std::optional<std::string>> stopped(sqlite::Connection& db, std::string_view id);
};

// Milliseconds since the Unix epoch; 0 before it.
std::int64_t now_ms();

// The first link of `links` for a planned sync-everything folder: the same local folder (compared
// piece by piece), space and remote target; the remote path and the organisation take no part.
const Link* find_planned(std::span<const Link> links, const std::filesystem::path& folder,
                         std::string_view space_id, const LinkKind& kind);

}  // namespace quelt::drive::link
