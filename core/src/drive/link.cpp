/*
 * Keeps the rows of drive_link and the marker in each linked folder in step. Creating a link
 * resolves the local folder, compares it and the remote path with the existing links, writes the
 * marker, then inserts the row and commits; a failed insert or commit takes the marker away again.
 * Removal goes the other way: rows in one transaction, then files on disk. Loading goes through
 * one shared column list and one row reader, while the small accessors read or update single
 * columns by id.
 */
#include "drive/link.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <system_error>

#include "drive/local/beneath.hpp"
#include "drive/remote/helpers.hpp"
#include "drive/root.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace quelt::drive::link {
namespace {

using error::IoError;

// read_link picks these columns by position, counted from 0, so a change of order here must be
// made there too.
constexpr std::string_view kSelect =
    "SELECT id, org_id, space_id, kind, folder_id, source_id, source_path, remote_path, local_root, "
    "root_device, "
    "root_index FROM drive_link";

// Empty pieces are dropped, so "/a//b/" gives "a" and "b", and "/" gives none. The views point
// into `path`, whose text must outlive them.
std::vector<std::string_view> pieces_of(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (end > start) out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Equal, or one lies inside the other, piece by piece.
bool nested(const std::filesystem::path& a, const std::filesystem::path& b) {
  // Compares the shorter list with the start of the longer: /a/b and /a/b/c agree on two pieces
  // and are nested, /a/b and /a/bc differ at the second. The root folder has no pieces and so
  // nests with everything.
  const auto pa = pieces_of(a.native());
  const auto pb = pieces_of(b.native());
  const std::size_t n = std::min(pa.size(), pb.size());
  return std::equal(pa.begin(), pa.begin() + static_cast<std::ptrdiff_t>(n), pb.begin());
}

bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
  // pieces_of loses the leading slash, so without this test "a/b" and "/a/b" would count as the
  // same folder.
  return a.native().starts_with('/') == b.native().starts_with('/') &&
         pieces_of(a.native()) == pieces_of(b.native());
}

// Remote paths, normalised: equal, or one begins with the other and "/"; "/" holds every path.
bool remote_nested(std::string_view a, std::string_view b) {
  // The character after the prefix must be a slash, so "/ab" is not under "/a". "/" needs its own
  // case because it already ends in the slash that the last test looks for.
  auto under = [](std::string_view path, std::string_view top) {
    if (top == "/" || path == top) return true;
    return path.size() > top.size() && path.starts_with(top) && path[top.size()] == '/';
  };
  return under(a, b) || under(b, a);
}

// Tells whether two remote paths can be compared at all: Zadedo links share a drive per
// organisation, Source links per space. Links of different kinds never clash remotely, even with
// equal paths.
bool same_remote_drive(const Link& existing, std::string_view org_id, std::string_view space_id,
                       const LinkKind& kind) {
  if (std::holds_alternative<Zadedo>(existing.kind) && std::holds_alternative<Zadedo>(kind)) {
    return existing.org_id == org_id;
  }
  if (std::holds_alternative<Source>(existing.kind) && std::holds_alternative<Source>(kind)) {
    return existing.space_id == space_id;
  }
  return false;
}

Result<Link> read_link(const sqlite::Statement& row) {
  Link link;
  const std::string kind = TRY(row.column<std::string>(3));
  if (kind == "cellar") {
    // A NULL column falls back to the top: "root" here, "/" for a source path. Any kind other than
    // "cellar" is read as a Source.
    link.kind = Zadedo{TRY(row.column<std::optional<std::string>>(4)).value_or("root")};
  } else {
    link.kind = Source{TRY(row.column<std::optional<std::string>>(5)).value_or(""),
                       TRY(row.column<std::optional<std::string>>(6)).value_or("/")};
  }
  const std::string index = TRY(row.column<std::string>(10));
  link.root.index = local::index_from_text(index).value_or(0);
  link.id = TRY(row.column<std::string>(0));
  link.org_id = TRY(row.column<std::string>(1));
  link.space_id = TRY(row.column<std::string>(2));
  link.remote_path = TRY(row.column<std::string>(7));
  link.local_root = TRY(row.column<std::string>(8));
  // SQLite integers are signed 64-bit, so create casts the device number to signed and this cast
  // restores the same bits, even above the signed maximum.
  link.root.device = static_cast<std::uint64_t>(TRY(row.column<std::int64_t>(9)));
  return link;
}

Result<std::vector<Link>> query_links(sqlite::Connection& db, std::string_view sql,
                                      std::optional<std::string_view> id) {
  auto stmt = TRY(db.cached(sql));
  // Without an id nothing is bound, so `sql` must then have no parameter.
  if (id) {
    TRY_VOID(stmt->bind_all(*id));
  }
  std::vector<Link> links;
  while (TRY(stmt->step())) links.push_back(TRY(read_link(*stmt)));
  return links;
}

}  // namespace

std::int64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

Result<std::optional<Link>> Link::load(sqlite::Connection& db, std::string_view id) {
  auto links = TRY(query_links(db, fmt::format("{} WHERE id = ?1", kSelect), id));
  if (links.empty()) return std::optional<Link>{};
  return std::optional<Link>(std::move(links.front()));
}

Result<std::vector<Link>> Link::all_in(sqlite::Connection& db) {
  return query_links(db, fmt::format("{} ORDER BY created_at", kSelect), std::nullopt);
}

Result<Link> Link::create(sqlite::Connection& db, const NewLink& wanted, std::string_view remote_path) {
  std::error_code ec;
  // Resolves symbolic links and fails if the folder does not exist, so two routes to one folder
  // compare as equal below.
  const std::filesystem::path root = std::filesystem::canonical(wanted.local_root, ec);
  if (ec) return std::unexpected(IoError::from_error_code(ec));
  if (!std::filesystem::is_directory(root, ec)) {
    return std::unexpected(error::Error::invalid_input("le dossier à lier n'est pas un dossier"));
  }
  const std::string remote = remote::normalize_path(remote_path);

  // Immediate takes SQLite's write lock before the links are read, so no other connection can add
  // an overlapping link between the checks and the insert.
  auto tx = TRY(db.begin(sqlite::Begin::Immediate));
  const std::vector<Link> links = TRY(all_in(db));
  for (const Link& existing : links) {
    std::error_code gone;
    std::filesystem::path existing_root = std::filesystem::canonical(existing.local_root, gone);
    // A linked folder that is gone or unreachable still blocks its place, compared by the path
    // stored in its row.
    if (gone) existing_root = existing.local_root;
    if (nested(root, existing_root)) {
      return std::unexpected(error::Error::invalid_input(
          fmt::format("ce dossier est déjà dans une liaison, ou en contient une ({})",
                      util::to_valid_utf8(existing_root.native()))));
    }
    if (same_remote_drive(existing, wanted.org_id, wanted.space_id, wanted.kind) &&
        remote_nested(remote::normalize_path(existing.remote_path), remote)) {
      return std::unexpected(
          error::Error::invalid_input("ce dossier du Drive est déjà lié, ou en contient un qui l'est"));
    }
  }
  // The loop sees just the links of this database; a marker also reveals a link that has no row
  // here. It must be read before link_root puts this link's own marker in the folder.
  if (auto marker = TRY(root::read_marker(root))) {
    return std::unexpected(error::Error::invalid_input(
        fmt::format("ce dossier porte le repère d'une autre liaison ({})", *marker)));
  }

  Link link;
  link.id = "link_" + util::uuid_v4();
  link.org_id = wanted.org_id;
  link.space_id = wanted.space_id;
  link.kind = wanted.kind;
  // find_planned compares kinds by exact text, so the source path is stored in its normalised
  // form.
  if (auto* source = std::get_if<Source>(&link.kind))
    source->source_path = remote::normalize_path(source->source_path);
  link.remote_path = remote;
  link.local_root = root;
  // Comes after the checks, so a refused folder is left without a new marker, and before the
  // insert, which needs the device and index it returns.
  link.root = TRY(root::link_root(root, link.id));

  // One of the two is null, and the columns of that other kind are stored as NULL.
  const auto* zadedo = std::get_if<Zadedo>(&link.kind);
  const auto* source = std::get_if<Source>(&link.kind);
  auto inserted = db.execute(
      "INSERT INTO drive_link (id, org_id, space_id, kind, folder_id, source_id, source_path, remote_path, "
      "local_root, root_device, root_index, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
      "?11, ?12)",
      link.id, link.org_id, link.space_id, std::string(zadedo ? "cellar" : "source"),
      zadedo ? std::optional<std::string>(zadedo->folder_id) : std::nullopt,
      source ? std::optional<std::string>(source->source_id) : std::nullopt,
      source ? std::optional<std::string>(source->source_path) : std::nullopt, link.remote_path,
      util::to_valid_utf8(root.native()), static_cast<std::int64_t>(link.root.device),
      local::index_to_text(link.root.index), now_ms());
  // Joins a failed insert and a failed commit into one result, so both reach the marker cleanup
  // below.
  Result<void> committed =
      inserted ? tx.commit() : Result<void>(std::unexpected(std::move(inserted).error()));
  if (!committed) {
    // The marker must not outlive the row it announces.
    ::unlink((root / std::string(root::kMarkerName)).c_str());
    return std::unexpected(std::move(committed).error());
  }
  return link;
}

Result<void> Link::remove(sqlite::Connection& db, std::string_view id) {
  const std::string lane = fmt::format("drive:{}", id);
  std::optional<std::string> local_root;
  // Gathered before the drive_op rows that name these files are deleted, but unlinked after the
  // commit: if the transaction fails, the rows remain and so do their files.
  std::vector<std::string> spools;
  {
    auto tx = TRY(db.begin(sqlite::Begin::Immediate));
    local_root = TRY(db.query_optional<std::string>("SELECT local_root FROM drive_link WHERE id = ?1", id));
    {
      auto ops = TRY(db.prepare("SELECT op FROM drive_op WHERE link_id = ?1"));
      TRY_VOID(ops.bind_all(id));
      for (;;) {
        auto has_row = ops.step();
        if (!has_row || !*has_row) break;  // what was gathered so far is enough
        auto op = ops.column<std::string>(0);
        if (!op) continue;
        // With exceptions turned off, malformed JSON yields a discarded value, which is not an
        // object, so a damaged op is skipped and does not block the removal.
        const auto json = nlohmann::json::parse(*op, nullptr, false);
        if (json.is_object()) {
          const auto spool = json.find("spool");
          if (spool != json.end() && spool->is_string()) spools.push_back(spool->get<std::string>());
        }
      }
    }
    // Uploads go first because their keys are found through drive_op and queue_action, which the
    // next statements empty.
    TRY_VOID(
        db.execute("DELETE FROM drive_upload WHERE key IN (SELECT key FROM drive_op WHERE link_id = ?1) OR "
                   "key IN (SELECT "
                   "idempotency_key FROM queue_action WHERE lane = ?2)",
                   id, lane));
    TRY_VOID(db.execute("DELETE FROM queue_action WHERE lane = ?1", lane));
    for (std::string_view table : {"drive_item", "drive_op", "drive_issue", "drive_pending", "drive_hold", "drive_placing"}) {
      TRY_VOID(db.execute(fmt::format("DELETE FROM {} WHERE link_id = ?1", table), id));
    }
    TRY_VOID(db.execute("DELETE FROM drive_link WHERE id = ?1", id));
    TRY_VOID(tx.commit());
  }
  // The result is ignored: a spool file that is already gone does not stop the removal.
  for (const std::string& spool : spools) ::unlink(spool.c_str());
  if (!local_root) return {};
  const std::filesystem::path root(*local_root);
  // The rows are already committed as deleted here, so an error from reading the marker does not
  // mean that the link still exists.
  auto marker = TRY(root::read_marker(root));
  // The folder may carry another link's marker by now, which must stay.
  if (marker && *marker == id) ::unlink((root / std::string(root::kMarkerName)).c_str());
  return {};
}

Result<bool> Link::folder_access(sqlite::Connection& db, std::string_view id) {
  auto read = TRY(db.cached("SELECT access_mode FROM drive_link WHERE id = ?1"));
  auto mode = TRY(read.query_optional<std::string>(id));
  return mode && *mode == "folders";
}

Result<void> Link::set_folder_access(sqlite::Connection& db, std::string_view id, bool folders) {
  TRY_VOID(db.execute("UPDATE drive_link SET access_mode = ?2 WHERE id = ?1", id,
                      std::string_view(folders ? "folders" : "member")));
  return {};
}

Result<void> Link::set_remote_path(sqlite::Connection& db, std::string_view id, std::string_view path) {
  // Create stores the source path and the remote path separately; for a source link this sets both
  // to the same normalised text, while other kinds keep their source_path as it is.
  TRY_VOID(
      db.execute("UPDATE drive_link SET remote_path = ?2, source_path = CASE WHEN kind = 'source' THEN ?2 "
                 "ELSE source_path END "
                 "WHERE id = ?1",
                 id, remote::normalize_path(path)));
  return {};
}

Result<std::optional<std::string>> Link::stopped(sqlite::Connection& db, std::string_view id) {
  auto read = TRY(db.cached("SELECT stopped FROM drive_link WHERE id = ?1"));
  // Two layers of optional: the outer is empty when no row has the id, the inner when the column
  // is NULL. Both come out as none.
  auto row = TRY(read.query_optional<std::optional<std::string>>(id));
  if (!row) return std::optional<std::string>{};
  return *row;
}

const Link* find_planned(std::span<const Link> links, const std::filesystem::path& folder,
                         std::string_view space_id, const LinkKind& kind) {
  for (const Link& link : links) {
    // Kinds are equal when the variant and its fields match: the folder id, or the source id and
    // source path, so `kind` needs a normalised source path to match. The result points into
    // `links` and is valid as long as that storage.
    if (same_folder(link.local_root, folder) && link.space_id == space_id && link.kind == kind) return &link;
  }
  return nullptr;
}

}  // namespace quelt::drive::link
