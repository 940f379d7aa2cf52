/*
 * Reads, holds and rewrites the list of badge rows. `parse_store` runs a streaming JSON reader
 * that fills the rows event by event and stops at the first fault; `Store::open` turns its result
 * into the rows in memory. Lookups hand out copies made under the mutex. `put` and `remove` change
 * a copy of the list and pass it to `write`, which replaces the file first and the rows in memory
 * last, so a failed write leaves both as they were.
 */
#include "drive/cfapi/store.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "util/atomic_file.hpp"
#include "util/read_file.hpp"
#include "util/uuid.hpp"

namespace quelt::drive::cfapi {

namespace {

using json = nlohmann::json;

// A row's keys in their written order; the required ones are all but the last.
enum Field : std::size_t { LinkId, Wanted, RootPath, RootId, Since, Noted, kFields };
// Must follow the order of `Field`: its numbers index this table and the seen flags, and double as
// `Pending` values.
constexpr std::array<std::string_view, kFields> kKeys{"linkId", "wanted", "rootPath",
                                                      "rootId", "since",  "noted"};

// Reads the file's events into rows; the first fault ends the parse with its text.
class Reader final : public nlohmann::json_sax<json> {
 public:
  // Filled as events arrive, so it is complete only if the whole parse succeeded.
  StoreFile file;
  std::string error;

  bool null() override { return scalar("null"); }
  bool boolean(bool value) override {
    if (m_skip > 0 || !expecting_field(Wanted)) return scalar("a boolean");
    row().wanted = value;
    return true;
  }
  bool number_integer(number_integer_t value) override {
    // The parser sends negative integers here and the others to `number_unsigned`, so -5 for
    // "since" gets its own message instead of a type fault.
    if (m_skip == 0 && expecting_field(Since) && value < 0)
      return fail(fmt::format("invalid value: integer `{}`, expected u64", value));
    return scalar("an integer");
  }
  bool number_unsigned(number_unsigned_t value) override {
    if (m_skip > 0 || !expecting_field(Since)) return scalar("an integer");
    row().since = value;
    return true;
  }
  // No field takes a float, so even 1.0 for "since" is refused.
  bool number_float(number_float_t, const string_t&) override { return scalar("a floating point number"); }
  bool string(string_t& value) override {
    if (m_skip > 0) return true;
    // Inside "noted" each string is one path; they are appended in file order, without sorting or
    // removing duplicates.
    if (!m_stack.empty() && m_stack.back() == Frame::Noted) {
      row().noted.push_back(std::move(value));
      return true;
    }
    if (expecting_field(LinkId)) {
      row().link_id = std::move(value);
    } else if (expecting_field(RootPath)) {
      row().root_path = std::filesystem::path(std::move(value));
    } else if (expecting_field(RootId)) {
      row().root_id = std::move(value);
    } else {
      return scalar("a string");
    }
    return true;
  }
  bool binary(binary_t&) override { return scalar("bytes"); }

  bool start_object(std::size_t) override {
    if (m_skip > 0 || skipping_value()) {
      // Counts containers below an unknown key: for "x": {"y": [1]} it goes 1, 2, 1, 0, and while
      // it is above 0 every event is swallowed.
      ++m_skip;
      return true;
    }
    if (m_stack.empty()) {
      m_stack.push_back(Frame::Top);
      return true;
    }
    if (m_stack.back() == Frame::Links) {
      m_stack.push_back(Frame::Row);
      file.links.emplace_back();
      // One set of flags is enough because rows do not nest, but each row must start with it
      // cleared, or its first key would count as a duplicate.
      m_seen = {};
      return true;
    }
    return wrong_type("a map");
  }
  bool end_object() override {
    if (m_skip > 0) {
      --m_skip;
      return true;
    }
    const Frame ended = m_stack.back();
    m_stack.pop_back();
    m_pending = Pending::None;
    if (ended == Frame::Row) {
      // Stops before `Noted`, the optional field. The fields are checked in written order, so the
      // first missing one is named.
      for (std::size_t field = 0; field < Noted; ++field)
        if (!m_seen[field]) return fail(fmt::format("missing field `{}`", kKeys[field]));
    }
    return true;
  }
  bool start_array(std::size_t) override {
    if (m_skip > 0 || skipping_value()) {
      ++m_skip;
      return true;
    }
    // An array is accepted here only right after the "links" key; as the whole document it is a
    // type fault.
    if (!m_stack.empty() && m_stack.back() == Frame::Top && m_pending == Pending::Links) {
      m_stack.push_back(Frame::Links);
      return true;
    }
    if (expecting_field(Noted)) {
      m_stack.push_back(Frame::Noted);
      return true;
    }
    return wrong_type("a sequence");
  }
  bool end_array() override {
    if (m_skip > 0) {
      --m_skip;
      return true;
    }
    m_stack.pop_back();
    m_pending = Pending::None;
    return true;
  }
  bool key(string_t& key) override {
    if (m_skip > 0) return true;
    if (m_stack.back() == Frame::Top) {
      // Other top-level keys are skipped with their values. A file without "links" passes and
      // gives no rows.
      if (key != "links") {
        m_pending = Pending::Unknown;
        return true;
      }
      if (m_links_seen) return fail("duplicate field `links`");
      m_links_seen = true;
      m_pending = Pending::Links;
      return true;
    }
    const auto found = std::find(kKeys.begin(), kKeys.end(), key);
    if (found == kKeys.end()) {
      m_pending = Pending::Unknown;
      return true;
    }
    const auto field = static_cast<std::size_t>(found - kKeys.begin());
    // The streaming parser reports every key it meets and does not look for repeats, so they are
    // caught here.
    if (m_seen[field]) return fail(fmt::format("duplicate field `{}`", key));
    m_seen[field] = true;
    // Field numbers run from 0 to 5 and the named `Pending` values start at 7, so the two cannot
    // be confused.
    m_pending = static_cast<Pending>(field);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& failure) override {
    // An earlier fault keeps its text.
    if (error.empty()) error = failure.what();
    return false;
  }

 private:
  // The containers now open, innermost last. Kept data nests only in this order, so the stack
  // holds four at most.
  enum class Frame { Top, Links, Row, Noted };
  // What the next value is for: a row's field (by its number), the file's "links", or nothing kept.
  enum class Pending : std::size_t { None = kFields + 1, Links, Unknown };

  // Valid only once a row has begun; callers first make sure they are inside a row or its "noted"
  // list.
  Row& row() { return file.links.back(); }
  bool expecting_field(Field field) const {
    return !m_stack.empty() && m_stack.back() == Frame::Row && m_pending == static_cast<Pending>(field);
  }
  bool skipping_value() const { return m_pending == Pending::Unknown; }

  // A scalar where no kept value is: ignored under an unknown key, else a fault.
  bool scalar(std::string_view what) {
    if (m_skip > 0) return true;
    if (!m_stack.empty() && m_stack.back() != Frame::Noted && skipping_value()) {
      m_pending = Pending::None;
      return true;
    }
    return wrong_type(what);
  }
  bool wrong_type(std::string_view what) {
    // The expected type follows from where the value stands: {"links": 5} gives "invalid type: an
    // integer, expected a sequence", and {"links": [5]} expects a struct Row instead.
    if (m_stack.empty()) return fail(fmt::format("invalid type: {}, expected struct StoreFile", what));
    switch (m_stack.back()) {
      case Frame::Links:
        return fail(fmt::format("invalid type: {}, expected struct Row", what));
      case Frame::Noted:
        return fail(fmt::format("invalid type: {}, expected a string", what));
      case Frame::Top:
        return fail(fmt::format("invalid type: {}, expected a sequence", what));
      case Frame::Row:
        break;
    }
    const auto field = static_cast<std::size_t>(m_pending);
    // The bounds check keeps a `Pending` value that is no field from indexing past the key table.
    return fail(fmt::format("invalid type: {} for field `{}`", what, field < kFields ? kKeys[field] : "?"));
  }
  // Returns false so that handlers can return it directly, which makes the parser stop.
  bool fail(std::string text) {
    if (error.empty()) error = std::move(text);
    return false;
  }

  std::vector<Frame> m_stack;
  Pending m_pending = Pending::None;
  std::array<bool, kFields> m_seen{};
  bool m_links_seen = false;
  int m_skip = 0;  // depth inside a value under an unknown key
};

error::IoError io_error_of(const error::Error& failure) {
  if (const auto* io = failure.get<error::Io>()) return io->error;
  return error::IoError::other(failure.debug());
}

}  // namespace

std::expected<StoreFile, std::string> parse_store(std::string_view text) {
  Reader reader;
  // By default the parser also demands the end of the text after the document, so trailing content
  // fails the whole file.
  const bool read = json::sax_parse(text.begin(), text.end(), &reader);
  if (!read) return std::unexpected(reader.error.empty() ? std::string("unreadable") : reader.error);
  return std::move(reader.file);
}

IoResult<std::string> serialize_store(const StoreFile& file) {
  try {
    // The ordered variant keeps keys as inserted; the plain `json` type would sort them by name.
    nlohmann::ordered_json links = nlohmann::ordered_json::array();
    for (const Row& row : file.links) {
      nlohmann::ordered_json object;
      object["linkId"] = row.link_id;
      object["wanted"] = row.wanted;
      object["rootPath"] = row.root_path.string();
      object["rootId"] = row.root_id;
      object["since"] = row.since;
      if (!row.noted.empty()) object["noted"] = row.noted;
      links.push_back(std::move(object));
    }
    nlohmann::ordered_json document;
    document["links"] = std::move(links);
    // `dump` throws on any string that is not valid UTF-8, ids and noted paths included; the
    // handler below turns that into an ordinary failure.
    return document.dump(2);
  } catch (const std::exception& failure) {
    return std::unexpected(error::IoError::other(failure.what()));
  }
}

Store Store::open(const std::filesystem::path& directory) {
  std::filesystem::path path = directory / kStoreFileName;
  auto text = util::read_file(path);
  if (!text) return Store(std::move(path), {});
  auto file = parse_store(*text);
  if (!file) {
    spdlog::warn("badges: {} unreadable ({}), read as empty", kStoreFileName, file.error());
    return Store(std::move(path), {});
  }
  return Store(std::move(path), std::move(file->links));
}

// A mutex cannot be moved, so the new store gets a fresh one and takes the rows under the other's
// lock.
Store::Store(Store&& other) noexcept : m_path(std::move(other.m_path)) {
  std::lock_guard lock(other.m_mutex);
  m_rows = std::move(other.m_rows);
}

std::vector<Row> Store::rows() const {
  std::lock_guard lock(m_mutex);
  // The copy is made before the lock is released, so the caller can use it freely while others
  // write.
  return m_rows;
}

std::optional<Row> Store::row(std::string_view link_id) const {
  std::lock_guard lock(m_mutex);
  const auto found =
      std::find_if(m_rows.begin(), m_rows.end(), [&](const Row& r) { return r.link_id == link_id; });
  if (found == m_rows.end()) return std::nullopt;
  return *found;
}

IoResult<void> Store::put(Row row) {
  std::lock_guard lock(m_mutex);
  std::vector<Row> rows = m_rows;
  // Compares against `row` before it is moved from below. With rows A and B, putting a new A gives
  // B, A.
  std::erase_if(rows, [&](const Row& r) { return r.link_id == row.link_id; });
  rows.push_back(std::move(row));
  return write(std::move(rows));
}

IoResult<void> Store::remove(std::string_view link_id) {
  std::lock_guard lock(m_mutex);
  const auto matches = [&](const Row& r) { return r.link_id == link_id; };
  // Returns before the copy and the write, and counts as success.
  if (std::none_of(m_rows.begin(), m_rows.end(), matches)) return {};
  std::vector<Row> rows = m_rows;
  std::erase_if(rows, matches);
  return write(std::move(rows));
}

// Under m_mutex.
IoResult<void> Store::write(std::vector<Row> rows) {
  // A bare file name has no parent, and an empty path could not be created as a directory.
  const std::filesystem::path directory = m_path.has_parent_path() ? m_path.parent_path() : ".";
  std::error_code failed;
  // Folders that already exist are not an error.
  std::filesystem::create_directories(directory, failed);
  if (failed) return std::unexpected(error::IoError::from_error_code(failed));
  StoreFile file{std::move(rows)};
  // Built in full before the file is touched, so a row that cannot be written leaves the old file
  // in place.
  auto text = serialize_store(file);
  if (!text) return std::unexpected(std::move(text).error());
  // The fresh uuid gives each write its own temporary name, so a leftover from an interrupted
  // write is not in the way.
  const std::string temp = fmt::format(".{}.{}.tmp", kStoreFileName, util::uuid_v4_simple());
  if (auto replaced = util::replace_file(m_path, *text, temp, 0666); !replaced)
    return std::unexpected(io_error_of(replaced.error()));
  // Last on purpose: from here on, readers see the new rows, and the file already holds them.
  m_rows = std::move(file.links);
  return {};
}

}  // namespace quelt::drive::cfapi
