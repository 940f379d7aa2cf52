/*
 * Holds a link's items in memory as packed records, and moves items, queued operations, pending
 * entries and pull positions in and out of the database. `read_items` packs rows straight into an
 * `ItemMap`, whose slots, sorted by path, point at records inside larger chunks; lookups search
 * the slots and unpack a full `Item` only when one is asked for. Changing a map does not touch the
 * database, nor the reverse, so a caller needing both does both. The database functions open no
 * transaction of their own, so changes of several statements are atomic only inside the caller's.
 */
#include "drive/engine/store.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "queue/action.hpp"
#include "util/uuid.hpp"

namespace quelt::drive::engine {
namespace {

// ---- The packed form of an item ----
//
// [u16 flags][u32 path length][path][u64 size] then, each only when present: mtime, file id
// (device, low and high halves of the index), uploaded_at, checked_at, remote id (u32 length and
// bytes), version (the same), and the hash as 32 bytes when it is canonical, else as text.

enum Flag : std::uint16_t {
  // A bit tells that the optional field is in the record; a clear bit means it takes no bytes at
  // all. `kShaBytes` and `kShaText` exclude each other. Records stay in memory, so the bits and
  // layout can change as long as `layout_of`, `pack`, `unpack` and `Iterator::remote_id` change
  // together.
  kFolder = 1 << 0,
  kMtime = 1 << 1,
  kFileId = 1 << 2,
  kUploaded = 1 << 3,
  kChecked = 1 << 4,
  kRemoteId = 1 << 5,
  kVersion = 1 << 6,
  kShaBytes = 1 << 7,
  kShaText = 1 << 8,
};

// Where the path's bytes begin, 2 + 4 = 6. The path comes first and at a fixed place so that a
// search can compare paths without decoding the rest.
constexpr std::size_t kPathAt = sizeof(std::uint16_t) + sizeof(std::uint32_t);

// The fields of an item as views, so that a row is packed straight from its columns.
struct Fields {
  // These views borrow from an `Item` or from a statement's current row, so the source has to stay
  // alive and unmoved until `pack` is done.
  std::string_view rel_path;
  bool is_folder = false;
  std::optional<std::string_view> remote_id;
  std::optional<std::string_view> version;
  std::optional<std::string_view> sha256;
  std::uint64_t size = 0;
  std::optional<std::int64_t> mtime_ms;
  std::optional<local::FileId> file_id;
  std::optional<std::int64_t> uploaded_at;
  std::optional<std::int64_t> checked_at;
};

// The value of each hexadecimal digit, -1 for any other byte (upper case is not the stored form:
// such a hash is kept as text).
constexpr std::array<std::int8_t, 256> kHexValues = [] {
  std::array<std::int8_t, 256> values{};
  // Zero is the value of a real digit, so the bytes that are no digits need a mark of their own,
  // and a negative one survives being combined with OR.
  values.fill(-1);
  for (int c = '0'; c <= '9'; ++c) values[std::size_t(c)] = std::int8_t(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) values[std::size_t(c)] = std::int8_t(c - 'a' + 10);
  return values;
}();

// The 32 bytes of a canonical hash (64 lowercase hexadecimal digits) into `out`; false for any
// other text, `out` then meaning nothing.
bool hash_bytes(std::string_view text, char* out) {
  if (text.size() != 64) return false;
  int invalid = 0;  // negative once a byte is no digit
  for (std::size_t i = 0; i < 32; ++i) {
    const int high = kHexValues[static_cast<unsigned char>(text[2 * i])];
    const int low = kHexValues[static_cast<unsigned char>(text[2 * i + 1])];
    // Once -1 is mixed in, the sign bit stays set whatever follows, so one test after the loop
    // replaces 64 inside it. "a7" gives 10 and 7, stored as 10 * 16 + 7 = 167.
    invalid |= high | low;
    out[i] = static_cast<char>(high << 4 | low);
  }
  return invalid >= 0;
}

template <class T>
void put_raw(char*& out, const T& value) {
  // Copied bytewise because texts of any length come before the numbers, leaving them at addresses
  // that need not suit their type.
  std::memcpy(out, &value, sizeof(T));
  out += sizeof(T);
}

void put_text(char*& out, std::string_view text) {
  // The length is kept in 32 bits, so a text has to be shorter than 4 GiB; `layout_of` counts
  // these 4 bytes for each text.
  put_raw(out, static_cast<std::uint32_t>(text.size()));
  std::memcpy(out, text.data(), text.size());
  out += text.size();
}

// What packing `f` takes, worked out before room is made for it.
struct Layout {
  std::uint16_t flags = 0;
  std::size_t size = 0;
  std::array<char, 32> hash{};  // with kShaBytes
};

// The sizes here have to match what `pack` writes, byte for byte, as the room reserved is exactly
// this. A folder "docs" with no optional field takes 6 + 4 + 8 = 18 bytes; a file "a.txt" with an
// mtime and a canonical hash takes 6 + 5 + 8 + 8 + 32 = 59.
Layout layout_of(const Fields& f) {
  Layout l;
  l.flags = f.is_folder ? kFolder : 0;
  l.size = kPathAt + f.rel_path.size() + sizeof(std::uint64_t);
  if (f.mtime_ms) l.flags |= kMtime, l.size += 8;
  if (f.file_id) l.flags |= kFileId, l.size += 24;
  if (f.uploaded_at) l.flags |= kUploaded, l.size += 8;
  if (f.checked_at) l.flags |= kChecked, l.size += 8;
  if (f.remote_id) l.flags |= kRemoteId, l.size += 4 + f.remote_id->size();
  if (f.version) l.flags |= kVersion, l.size += 4 + f.version->size();
  if (f.sha256) {
    // The decoded hash is kept in the layout, so `pack` need not decode it again. If decoding
    // fails the array may be half filled, and the text flag keeps it from being read.
    if (hash_bytes(*f.sha256, l.hash.data())) {
      l.flags |= kShaBytes, l.size += 32;
    } else {
      l.flags |= kShaText, l.size += 4 + f.sha256->size();
    }
  }
  return l;
}

// Writes the packed form of `f` (l.size bytes) at `out`.
void pack(char* out, const Fields& f, const Layout& l) {
  put_raw(out, l.flags);
  put_text(out, f.rel_path);
  put_raw(out, f.size);
  if (f.mtime_ms) put_raw(out, *f.mtime_ms);
  if (f.file_id) {
    put_raw(out, f.file_id->device);
    // The index is wider than 64 bits and goes in as two halves, low first.
    put_raw(out, static_cast<std::uint64_t>(f.file_id->index));
    put_raw(out, static_cast<std::uint64_t>(f.file_id->index >> 64));
  }
  if (f.uploaded_at) put_raw(out, *f.uploaded_at);
  if (f.checked_at) put_raw(out, *f.checked_at);
  if (f.remote_id) put_text(out, *f.remote_id);
  if (f.version) put_text(out, *f.version);
  if (l.flags & kShaBytes) {
    std::memcpy(out, l.hash.data(), l.hash.size());
  } else if (l.flags & kShaText) {
    put_text(out, *f.sha256);
  }
}

// The texts are not copied, so the result is good only while `item` lives unchanged.
Fields fields_of(const Item& item) {
  Fields f;
  f.rel_path = item.rel_path;
  f.is_folder = item.is_folder;
  if (item.remote_id) f.remote_id = *item.remote_id;
  if (item.version) f.version = *item.version;
  if (item.sha256) f.sha256 = *item.sha256;
  f.size = item.size;
  f.mtime_ms = item.mtime_ms;
  f.file_id = item.file_id;
  f.uploaded_at = item.uploaded_at;
  f.checked_at = item.checked_at;
  return f;
}

// Moves `in` past the value, so the order of calls is the order of the fields. There is no bounds
// check: the record has to come from `pack`.
template <class T>
T get_raw(const char*& in) {
  T value;
  std::memcpy(&value, in, sizeof(T));
  in += sizeof(T);
  return value;
}

std::string get_text(const char*& in) {
  const auto size = get_raw<std::uint32_t>(in);
  std::string text(in, size);
  in += size;
  return text;
}

// A view into the record itself, without a copy. It ends with the bytes it points at, so a repack
// of the map or the map's end leaves it dangling.
std::string_view path_of(std::string_view record) {
  std::uint32_t size;
  std::memcpy(&size, record.data() + sizeof(std::uint16_t), sizeof(size));
  return std::string_view(record.data() + kPathAt, size);
}

Item unpack(std::string_view record) {
  const char* in = record.data();
  const auto flags = get_raw<std::uint16_t>(in);
  Item item;
  item.rel_path = get_text(in);
  item.is_folder = flags & kFolder;
  item.size = get_raw<std::uint64_t>(in);
  if (flags & kMtime) item.mtime_ms = get_raw<std::int64_t>(in);
  if (flags & kFileId) {
    local::FileId id;
    id.device = get_raw<std::uint64_t>(in);
    const auto low = get_raw<std::uint64_t>(in);
    const auto high = get_raw<std::uint64_t>(in);
    // The high half is widened before the shift; shifting a 64-bit value by 64 would be undefined.
    id.index = static_cast<local::Index>(high) << 64 | low;
    item.file_id = id;
  }
  if (flags & kUploaded) item.uploaded_at = get_raw<std::int64_t>(in);
  if (flags & kChecked) item.checked_at = get_raw<std::int64_t>(in);
  if (flags & kRemoteId) item.remote_id = get_text(in);
  if (flags & kVersion) item.version = get_text(in);
  if (flags & kShaBytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    // Gives back the 64 lowercase digits that `hash_bytes` took, so a hash reads the same
    // whichever form it was kept in: byte 167 becomes "a7".
    std::string hex(64, '\0');
    for (std::size_t i = 0; i < 32; ++i) {
      const auto byte = static_cast<unsigned char>(in[i]);
      hex[2 * i] = kDigits[byte >> 4];
      hex[2 * i + 1] = kDigits[byte & 0xf];
    }
    item.sha256 = std::move(hex);
  } else if (flags & kShaText) {
    item.sha256 = get_text(in);
  }
  return item;
}

// Changes ASCII letters only, independent of the locale. Operation keys pass through it on lookup,
// so a key in upper case finds its row stored in lower case.
std::string lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Reads the paths into memory before the caller starts changing rows, so no statement is still
// walking the table that is being changed.
Result<std::vector<std::string>> link_paths(sqlite::Connection& db, std::string_view link_id) {
  return db.query_all<std::string>("SELECT rel_path FROM drive_item WHERE link_id = ?1", link_id);
}

}  // namespace

// ---- Item ----

remote::RemoteEntry Item::remote() const {
  return remote::RemoteEntry{rel_path, remote_id, is_folder, size, sha256, version};
}

// Goes from cheap to costly: size, then time, then a hash of the content. A differing size or
// mtime settles it as changed without reading the file, even if the content is the same. An mtime
// present on one side and absent on the other also counts as a change.
bool Item::unchanged(local::LocalEntry& entry, const std::filesystem::path& root) const {
  if (entry.size() != size) return false;
  if (entry.mtime()) {
    const std::int64_t m = queue::millis(*entry.mtime());
    // An equal mtime alone is not enough when the check came soon after the edit, as another write
    // could leave the same time. With an mtime of 10,000, a check at 13,000 is believed; one at
    // 12,999 falls through to the hash.
    if (!mtime_ms || *mtime_ms != m) return false;
    // checked_at >= m + 3000, without overflow.
    if (checked_at && *checked_at >= m && static_cast<std::uint64_t>(*checked_at) - m >= 3000) return true;
  } else if (mtime_ms) {
    return false;
  }
  auto hashed = entry.sha256(root);
  // When the content can't be hashed, the item counts as unchanged only if it had no hash stored
  // either.
  if (!hashed) return !sha256;
  return sha256 && *sha256 == *hashed;
}

// ---- ItemMap ----

ItemMap::ItemMap(std::initializer_list<Item> items) {
  for (const Item& item : items) put(item);
}

// The copied slots still point into the other map's chunks; repacking moves the records into a
// chunk of this map's own, so neither depends on the other's life.
ItemMap::ItemMap(const ItemMap& other) : m_slots(other.m_slots) {
  repack();
}

ItemMap& ItemMap::operator=(const ItemMap& other) {
  // Goes through a temporary copy that is then moved in, so if copying throws, the old content is
  // still there.
  if (this != &other) *this = ItemMap(other);
  return *this;
}

Item ItemMap::Iterator::operator*() const {
  return unpack(m_map->record(m_at));
}

std::string_view ItemMap::Iterator::path() const {
  return path_of(m_map->record(m_at));
}

// Reads one field without unpacking the record, by stepping over the fields `pack` puts before it
// according to the flags. The view points into the map and is good until its records move.
std::optional<std::string_view> ItemMap::Iterator::remote_id() const {
  const std::string_view record = m_map->record(m_at);
  const char* in = record.data();
  const auto flags = get_raw<std::uint16_t>(in);
  in += get_raw<std::uint32_t>(in) + sizeof(std::uint64_t);  // the path, the size
  // Answered before the optional fields are skipped, since without the flag the bytes at that
  // place would belong to another field or another record.
  if (!(flags & kRemoteId)) return std::nullopt;
  if (flags & kMtime) in += 8;
  if (flags & kFileId) in += 24;
  if (flags & kUploaded) in += 8;
  if (flags & kChecked) in += 8;
  const auto size = get_raw<std::uint32_t>(in);
  return std::string_view(in, size);
}

// Binary search for the first slot whose path is not below `rel_path`, or the slot count if there
// is none. It depends on the slots being in byte order of their paths, which whatever adds slots
// has to keep.
std::size_t ItemMap::lower_bound(std::string_view rel_path) const {
  const auto at = std::partition_point(m_slots.begin(), m_slots.end(), [&](const Slot& slot) {
    return path_of(std::string_view(slot.at, slot.size)) < rel_path;
  });
  return static_cast<std::size_t>(at - m_slots.begin());
}

char* ItemMap::room_for(std::size_t size) {
  // The tail of the old chunk is given up when a record doesn't fit, so a record stays in one
  // piece and existing ones don't move.
  if (size > m_room) {
    // Chunks double up to a size whose unused end is small beside a map that needs several.
    constexpr std::size_t kFirstChunk = 256, kLargestChunk = std::size_t(1) << 20;
    // After a chunk of 1,000 bytes the next has 2,000, within 256 bytes and 1 MiB. A record larger
    // than that gets a chunk of exactly its size.
    const std::size_t chunk = std::max(size, std::clamp(2 * m_last_chunk, kFirstChunk, kLargestChunk));
    m_chunks.push_back(std::make_unique_for_overwrite<char[]>(chunk));
    m_free = m_chunks.back().get();
    m_room = chunk;
    m_last_chunk = chunk;
  }
  char* at = m_free;
  m_free += size;
  m_room -= size;
  // Counts the bytes handed out, replaced records included, which `compact_if_mostly_unused`
  // compares with `m_unused`.
  m_stored += size;
  return at;
}

ItemMap::Slot ItemMap::append(std::string_view record) {
  char* at = room_for(record.size());
  std::memcpy(at, record.data(), record.size());
  return Slot{at, record.size()};
}

// Copies the live records into one chunk of exactly their size, in slot order, and lets the rest
// go. Views and pointers into the old chunks are invalid afterwards.
void ItemMap::repack() {
  std::size_t live = 0;
  for (const Slot& slot : m_slots) live += slot.size;
  std::vector<std::unique_ptr<char[]>> chunks;
  char* out = nullptr;
  if (live > 0) {
    chunks.push_back(std::make_unique_for_overwrite<char[]>(live));
    out = chunks.back().get();
  }
  for (Slot& slot : m_slots) {
    std::memcpy(out, slot.at, slot.size);
    slot.at = out;
    out += slot.size;
  }
  // The old chunks are freed here, so this has to come after the loop, which still reads from
  // them.
  m_chunks = std::move(chunks);
  m_free = out;
  // The new chunk is full, so the next record opens another one, sized from `m_last_chunk`.
  m_room = 0;
  m_last_chunk = live;
  m_stored = live;
  m_unused = 0;
}

void ItemMap::compact_if_mostly_unused() {
  // Less than 4 KiB of waste is ignored, so small maps don't repack over and over. Beyond that
  // half has to be waste: 5,000 unused of 9,000 stored repacks, 5,000 of 12,000 does not. The cost
  // of copying is thus spread over many changes.
  if (m_unused < 4096 || m_unused * 2 < m_stored) return;
  repack();
}

bool ItemMap::contains(std::string_view rel_path) const {
  const std::size_t at = lower_bound(rel_path);
  return at < m_slots.size() && path_of(record(at)) == rel_path;
}

std::optional<Item> ItemMap::get(std::string_view rel_path) const {
  const std::size_t at = lower_bound(rel_path);
  if (at == m_slots.size() || path_of(record(at)) != rel_path) return std::nullopt;
  return unpack(record(at));
}

// Adds the item or replaces the one at its path. The new record is written beside the old one,
// whose bytes merely count as unused until a repack.
void ItemMap::put(const Item& item) {
  const std::size_t at = lower_bound(item.rel_path);
  const Fields fields = fields_of(item);
  const Layout layout = layout_of(fields);
  char* out = room_for(layout.size);
  pack(out, fields, layout);
  const Slot slot{out, layout.size};
  // `at` is still right here, as making room changes the chunks and leaves the slots alone.
  if (at < m_slots.size() && path_of(record(at)) == item.rel_path) {
    m_unused += m_slots[at].size;
    m_slots[at] = slot;
    // Comes after the slot is replaced, so that a repack copies the new record and not the old
    // one.
    compact_if_mostly_unused();
  } else {
    m_slots.insert(m_slots.begin() + static_cast<std::ptrdiff_t>(at), slot);
  }
}

bool ItemMap::erase(std::string_view rel_path) {
  const std::size_t at = lower_bound(rel_path);
  if (at == m_slots.size() || path_of(record(at)) != rel_path) return false;
  m_unused += m_slots[at].size;
  m_slots.erase(m_slots.begin() + static_cast<std::ptrdiff_t>(at));
  compact_if_mostly_unused();
  return true;
}

// The kept slots stay in path order, as they are taken in order. Until the repack they point into
// this map's chunks.
ItemMap ItemMap::under(std::string_view prefix) const {
  ItemMap kept;
  for (std::size_t i = 0; i < m_slots.size(); ++i) {
    if (at_or_under(path_of(record(i)), prefix)) kept.m_slots.push_back(m_slots[i]);
  }
  kept.repack();  // its own copies of the records
  return kept;
}

bool ItemMap::operator==(const ItemMap& other) const {
  if (m_slots.size() != other.m_slots.size()) return false;
  for (std::size_t i = 0; i < m_slots.size(); ++i) {
    // Packing is deterministic and leaves no padding, so equal items have equal bytes, wherever
    // they lie and whatever order they were put in.
    if (record(i) != other.record(i)) return false;
  }
  return true;
}

// ---- Free functions ----

bool at_or_under(std::string_view path, std::string_view prefix) {
  if (prefix.empty() || path == prefix) return true;
  // The slash keeps siblings apart: "a/b" is under "a", "ab" is not. An empty prefix covers every
  // path.
  return path.size() > prefix.size() && path.starts_with(prefix) && path[prefix.size()] == '/';
}

// The index is stored as text because it can exceed a database integer. One leading plus is
// dropped, so "+42" reads as 42; text that doesn't parse gives no identity at all.
std::optional<local::FileId> id_from_db(std::uint64_t device, std::string_view index) {
  if (index.starts_with('+')) index.remove_prefix(1);
  auto parsed = local::index_from_text(index);
  if (!parsed) return std::nullopt;
  return local::FileId{device, *parsed};
}

Result<ItemMap> read_items(sqlite::Connection& db, std::string_view link_id) {
  auto kept = TRY(db.cached(
      "SELECT rel_path, is_folder, remote_id, version, sha256, size, mtime_ms, file_dev, file_index, "
      "uploaded_at, checked_at FROM drive_item WHERE link_id = ?1"));
  sqlite::Statement& stmt = *kept;
  TRY_VOID(stmt.bind_all(link_id));
  ItemMap map;
  bool sorted = true;
  while (TRY(stmt.step())) {
    // The text views belong to the statement's current row and end with the next step, so the
    // record is packed within the same turn of the loop.
    Fields f;
    f.rel_path = TRY(stmt.column<std::string_view>(0));
    f.is_folder = TRY(stmt.column<bool>(1));
    f.remote_id = TRY(stmt.column<std::optional<std::string_view>>(2));
    f.version = TRY(stmt.column<std::optional<std::string_view>>(3));
    f.sha256 = TRY(stmt.column<std::optional<std::string_view>>(4));
    // Stored as signed and cast back, which returns the original 64 bits even for a value above
    // the signed range; the device number goes the same way.
    f.size = static_cast<std::uint64_t>(TRY(stmt.column<std::int64_t>(5)));
    f.mtime_ms = TRY(stmt.column<std::optional<std::int64_t>>(6));
    const auto device = TRY(stmt.column<std::optional<std::int64_t>>(7));
    const auto index = TRY(stmt.column<std::optional<std::string_view>>(8));
    if (device && index) f.file_id = id_from_db(static_cast<std::uint64_t>(*device), *index);
    f.uploaded_at = TRY(stmt.column<std::optional<std::int64_t>>(9));
    f.checked_at = TRY(stmt.column<std::optional<std::int64_t>>(10));
    const Layout layout = layout_of(f);
    char* out = map.room_for(layout.size);
    pack(out, f, layout);
    // Compares each path with the one just before it, so rows already in order cost one comparison
    // each and no sort.
    if (sorted && !map.m_slots.empty() && !(path_of(map.record(map.m_slots.size() - 1)) < f.rel_path)) {
      sorted = false;
    }
    map.m_slots.push_back(ItemMap::Slot{out, layout.size});
  }
  // The primary key gives the rows in path order; nothing in the query promises it.
  if (!sorted) {
    // Sorts the slots only; the records stay where they were packed. Without the order,
    // `lower_bound` would miss items that are there.
    std::sort(map.m_slots.begin(), map.m_slots.end(), [](const ItemMap::Slot& a, const ItemMap::Slot& b) {
      return path_of(std::string_view(a.at, a.size)) < path_of(std::string_view(b.at, b.size));
    });
  }
  return map;
}

// Reads the whole link and filters in memory, so the cost follows the size of the link and not of
// the folder.
Result<ItemMap> items_under(sqlite::Connection& db, std::string_view link_id, std::string_view prefix) {
  ItemMap all = TRY(read_items(db, link_id));
  if (prefix.empty()) return all;
  return all.under(prefix);
}

Result<void> put_item(sqlite::Connection& db, std::string_view link_id, const Item& item) {
  std::optional<std::int64_t> device;
  std::optional<std::string> index;
  if (item.file_id) {
    device = static_cast<std::int64_t>(item.file_id->device);
    index = local::index_to_text(item.file_id->index);
  }
  // On a conflict all the columns besides the key take the new item's values, so a field it lacks
  // does not keep its older value.
  TRY_VOID(db.execute(
      "INSERT INTO drive_item (link_id, rel_path, is_folder, remote_id, version, sha256, size, mtime_ms, "
      "file_dev, file_index, uploaded_at, checked_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
      "?12) "
      "ON CONFLICT (link_id, rel_path) DO UPDATE SET is_folder = excluded.is_folder, remote_id = "
      "excluded.remote_id, version = excluded.version, sha256 = excluded.sha256, size = excluded.size, "
      "mtime_ms = "
      "excluded.mtime_ms, file_dev = excluded.file_dev, file_index = excluded.file_index, uploaded_at = "
      "excluded.uploaded_at, checked_at = excluded.checked_at",
      link_id, item.rel_path, item.is_folder, item.remote_id, item.version, item.sha256,
      static_cast<std::int64_t>(item.size), item.mtime_ms, device, index, item.uploaded_at, item.checked_at));
  return {};
}

// Records that the content was seen unchanged under a new time: hash, version and remote id stay
// as they were. `Item::unchanged` later weighs this `checked_at` against the mtime. A path with no
// row changes nothing and still succeeds.
Result<void> touch_item(sqlite::Connection& db, std::string_view link_id, std::string_view rel_path,
                        const local::LocalEntry& entry) {
  std::optional<std::int64_t> mtime;
  if (entry.mtime()) mtime = queue::millis(*entry.mtime());
  TRY_VOID(db.execute(
      "UPDATE drive_item SET mtime_ms = ?3, size = ?4, checked_at = ?5 WHERE link_id = ?1 AND rel_path = ?2",
      link_id, rel_path, mtime, static_cast<std::int64_t>(entry.size()), queue::millis(entry.seen_at())));
  return {};
}

Result<void> delete_prefix(sqlite::Connection& db, std::string_view link_id, std::string_view prefix) {
  // An empty prefix matches everything in `at_or_under`, and here it would wipe the link's whole
  // state, so it deletes nothing.
  if (prefix.empty()) return {};
  const auto paths = TRY(link_paths(db, link_id));
  for (const std::string& path : paths) {
    if (!at_or_under(path, prefix)) continue;
    TRY_VOID(db.execute("DELETE FROM drive_item WHERE link_id = ?1 AND rel_path = ?2", link_id, path));
  }
  return {};
}

Result<void> rewrite_prefix(sqlite::Connection& db, std::string_view link_id, std::string_view from,
                            std::string_view to) {
  // Moving the root would glue every path onto `to` ("a" into "x/ya").
  if (from.empty()) return {};
  const auto paths = TRY(link_paths(db, link_id));
  for (const std::string& path : paths) {
    if (!at_or_under(path, from)) continue;
    // Moving "a" to "b" turns "a/x" into "b/x" and "a" itself into "b"; the slash comes along with
    // the rest of the path.
    const std::string moved = std::string(to) + path.substr(from.size());
    // When both names are equal, the deletion below would remove the very row that is to be kept.
    if (moved == path) continue;
    // Link and path together are unique, so a row left at the destination would make the update
    // fail. The moved item replaces it.
    TRY_VOID(db.execute("DELETE FROM drive_item WHERE link_id = ?1 AND rel_path = ?2", link_id, moved));
    TRY_VOID(db.execute("UPDATE drive_item SET rel_path = ?3 WHERE link_id = ?1 AND rel_path = ?2", link_id,
                        path, moved));
  }
  return {};
}

Result<void> store_ops(sqlite::Connection& db, std::string_view link_id, std::span<const KeyedOp> ops) {
  if (ops.empty()) return {};
  auto stmt = TRY(db.prepare("INSERT INTO drive_op (key, link_id, op, created_at) VALUES (?1, ?2, ?3, ?4)"));
  for (const auto& [key, op] : ops) {
    const std::string text = op.serialize();
    TRY_VOID(stmt.bind_all(key, link_id, text, queue::millis(std::chrono::system_clock::now())));
    TRY_VOID(stmt.run());
    // A statement that has run has to be reset before it can take the next operation's values.
    stmt.reset();
  }
  return {};
}

// An unknown key and a row whose text can't be read both give an empty result; an error means that
// the database itself failed.
Result<std::optional<remote::Op>> op_of(sqlite::Connection& db, std::string_view key) {
  auto text = TRY(db.query_optional<std::string>("SELECT op FROM drive_op WHERE key = ?1", lowercase(key)));
  if (!text) return std::optional<remote::Op>{};
  auto op = remote::Op::deserialize(*text);
  if (!op) return std::optional<remote::Op>{};
  return std::optional<remote::Op>{std::move(*op)};
}

// Clears the operation and its row in `drive_upload` under the same key. Forgetting a key that has
// no rows succeeds.
Result<void> forget_op(sqlite::Connection& db, std::string_view key) {
  const std::string text = lowercase(key);
  TRY_VOID(db.execute("DELETE FROM drive_op WHERE key = ?1", text));
  TRY_VOID(db.execute("DELETE FROM drive_upload WHERE key = ?1", text));
  return {};
}

Result<std::map<std::string, QueuedOp>> queued_ops(sqlite::Connection& db) {
  auto rows = TRY((db.query_all<std::optional<std::string>, std::string, std::string>(
      "SELECT key, link_id, op FROM drive_op")));
  std::map<std::string, QueuedOp> ops;
  for (auto& [key, link_id, text] : rows) {
    // Rows without a usable key are passed over, as are those whose text can't be read, so one bad
    // row doesn't hide the others.
    if (!key || !util::is_uuid(*key)) continue;
    auto op = remote::Op::deserialize(text);
    if (!op) continue;
    // Keys differing only in case fall together, and the row read last wins.
    ops.insert_or_assign(lowercase(*key), QueuedOp{std::move(link_id), std::move(*op)});
  }
  return ops;
}

Result<std::vector<PendingEntry>> pending(sqlite::Connection& db, std::string_view link_id) {
  auto read = TRY(db.cached("SELECT rel_path, entry FROM drive_pending WHERE link_id = ?1"));
  auto rows = TRY((read.query_all<std::string, std::optional<std::string>>(link_id)));
  std::vector<PendingEntry> entries;
  entries.reserve(rows.size());
  for (auto& [rel_path, text] : rows) {
    if (rel_path.empty()) continue;
    std::optional<remote::RemoteEntry> entry;
    // A null or unreadable entry still yields its path, with no entry beside it, so the path is
    // not lost to the caller.
    if (text) {
      if (auto read = remote::RemoteEntry::deserialize(*text)) entry = std::move(*read);
    }
    entries.emplace_back(std::move(rel_path), std::move(entry));
  }
  return entries;
}

Result<PullState> pull_state(sqlite::Connection& db, std::string_view link_id) {
  auto read = TRY(db.cached("SELECT cursor, scope, walk_wanted, not_tracked, walk_due_at FROM drive_link WHERE id = ?1"));
  auto row = TRY((read.query_optional<std::optional<std::string>, std::optional<std::string>, bool, bool,
                                      std::optional<std::int64_t>>(link_id)));
  // A link without a row is an error, unlike a row whose cursor is null.
  if (!row) return std::unexpected(error::Error(error::SqliteError::no_row()));
  auto& [cursor, scope, walk_wanted, not_tracked, walk_due_at] = *row;
  return PullState{std::move(cursor), std::move(scope), walk_wanted, not_tracked, walk_due_at};
}

std::optional<remote::ParentRef> parent_ref(const link::LinkKind& kind, std::string_view path,
                                            const ItemMap& items, const PlannedFolders& planned) {
  if (path.empty()) return remote::ParentRef::root();
  // A folder planned in this round comes before the stored state, so its contents wait for that
  // creation.
  if (auto creation = planned.find(path); creation != planned.end()) {
    return remote::ParentRef::after(creation->second);
  }
  auto item = items.get(path);
  if (std::holds_alternative<link::Zadedo>(kind)) {
    // For this kind a stored folder is not enough: without its remote id there is nothing to name
    // as the parent, and the caller waits.
    if (item && item->remote_id) return remote::ParentRef::folder(*item->remote_id);
    return std::nullopt;
  }
  // For the other kinds the item serves as proof that the folder exists, and the reference is the
  // root whatever the depth of the path.
  if (item) return remote::ParentRef::root();
  return std::nullopt;
}

// Files come before folders, and deeper paths before shallower ones, so a folder's turn comes
// after its contents: folders "a" and "a/b" with files "a/x" and "a/b/y" give "a/b/y", "a/x",
// "a/b", "a". Items of equal rank keep their given order.
std::vector<Item> in_deletion_order(std::vector<Item> items) {
  auto depth = [](const Item& item) { return std::count(item.rel_path.begin(), item.rel_path.end(), '/'); };
  std::stable_sort(items.begin(), items.end(), [&](const Item& a, const Item& b) {
    if (a.is_folder != b.is_folder) return !a.is_folder;
    return depth(a) > depth(b);
  });
  return items;
}

}  // namespace quelt::drive::engine
