// The badge store: per signed-in account, which linked folders should carry file-manager badges,
// the sync root each was registered under, and which of its paths carry a note. Kept in
// "badges.json" in the account's directory, so that a root registered in one session is found,
// kept or undone in the next. Rows are only ever changed here, never made: they come from a file
// already there.
//
//   Store store = Store::open(account_dir);          // never fails; a broken file reads as empty
//   if (auto row = store.row(id)) { row->wanted = false; (void)store.put(*row); }
//
// Threads. Any thread. One mutex guards the rows for the whole of each call, the file write
// included, so writes never interleave and no reader sees a list that is not on disk. Blocking.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drive/cfapi/cloud_files.hpp"

namespace quelt::drive::cfapi {

inline constexpr std::string_view kStoreFileName = "badges.json";

// One linked folder's badge record. Copies are deep: every holder owns its own.
struct Row {
  std::string link_id;  // the key: at most one row per link id
  std::filesystem::path root_path;
  std::string root_id;
  // Relative paths, "/"-separated, that carry a note; kept sorted byte-wise by the writer.
  std::vector<std::string> noted;
  std::uint64_t since = 0;  // carried unchanged
  bool wanted = false;
  bool operator==(const Row&) const = default;
};

// The file's content.
struct StoreFile {
  std::vector<Row> links;
};

// Reads the file strictly: a required key missing ("missing field `since`") or a key given twice
// ("duplicate field `wanted`") fails the whole file; unknown keys are ignored; the text of the
// failure otherwise.
std::expected<StoreFile, std::string> parse_store(std::string_view text);
// Two-space pretty print, keys in the file's order, "noted" only when not empty, no final line
// feed. A root path that is not UTF-8 fails (kind Other).
IoResult<std::string> serialize_store(const StoreFile& file);

class Store {
 public:
  // Reads `directory`/badges.json at once: missing or unreadable gives no rows silently; a file
  // that does not parse gives no rows and a warning, and stays as it is until the next write.
  static Store open(const std::filesystem::path& directory);

  Store(Store&& other) noexcept;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::filesystem::path& path() const { return m_path; }
  std::vector<Row> rows() const;
  // The first row with that link id.
  std::optional<Row> row(std::string_view link_id) const;
  // Replaces the row of the same link id (which moves to the end) or adds it. On failure the file
  // and the rows stay as they were.
  IoResult<void> put(Row row);
  // An unknown id writes nothing.
  IoResult<void> remove(std::string_view link_id);

 private:
  Store(std::filesystem::path path, std::vector<Row> rows)
      : m_path(std::move(path)), m_rows(std::move(rows)) {}
  // Writes `rows` through a temporary beside the file; the rows become the store's on success.
  IoResult<void> write(std::vector<Row> rows);

  std::filesystem::path m_path;
  mutable std::mutex m_mutex;
  std::vector<Row> m_rows;  // under m_mutex
};

}  // namespace quelt::drive::cfapi
