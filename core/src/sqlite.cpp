/*
 * Runs SQL through SQLite and hands back rows, change counts or errors as values. A Connection
 * prepares a Statement, which is bound, stepped, then read column by column. Texts run often go
 * through cached, which lends a kept Statement and gets it back, reset, when the Cached is
 * destroyed; BEGIN and COMMIT take that path. Error details come from the connection's last-error
 * state, so they are read before other calls can change it.
 */
#include "sqlite.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "rt/worker_check.hpp"

namespace quelt::sqlite {

namespace {

std::string_view type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

// Whatever prepare leaves after the first statement must be blank.
bool only_blanks(const char* tail, const char* end) {
  return std::all_of(tail, end, [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
}

}  // namespace

// Masking with 0xff reduces an extended code to its primary one: SQLITE_CONSTRAINT_UNIQUE, 2067,
// gives 19, the value of SQLITE_CONSTRAINT, so the two match. A match yields the extended code and
// the connection's message; otherwise the result is `code` with SQLite's generic text.
error::SqliteError error_from(sqlite3* db, int code) {
  // The connection's message describes `code` only when it holds the same error.
  if (db != nullptr && (sqlite3_errcode(db) & 0xff) == (code & 0xff)) {
    return error::SqliteError::from_code(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
  }
  return error::SqliteError::from_code(code, sqlite3_errstr(code));
}

// ---- Statement

Result<void> Statement::check_bind(int code) const {
  if (code == SQLITE_OK) return {};
  return std::unexpected(error_from(sqlite3_db_handle(m_stmt.get()), code));
}

Result<void> Statement::bind(int index, std::nullopt_t) {
  return check_bind(sqlite3_bind_null(m_stmt.get(), index));
}

Result<void> Statement::bind(int index, double value) {
  return check_bind(sqlite3_bind_double(m_stmt.get(), index, value));
}

Result<void> Statement::bind(int index, std::string_view value) {
  // A null pointer would bind NULL instead of an empty text.
  const char* data = value.data() != nullptr ? value.data() : "";
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the view may die before the
  // step.
  return check_bind(
      sqlite3_bind_text64(m_stmt.get(), index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Result<void> Statement::bind(int index, BlobView value) {
  // An empty span may hold a null pointer, which sqlite3_bind_blob64 would bind as NULL; a
  // zeroblob of length 0 stays a BLOB.
  if (value.bytes.empty()) return check_bind(sqlite3_bind_zeroblob(m_stmt.get(), index, 0));
  return check_bind(
      sqlite3_bind_blob64(m_stmt.get(), index, value.bytes.data(), value.bytes.size(), SQLITE_TRANSIENT));
}

Result<void> Statement::bind_int64(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(m_stmt.get(), index, value));
}

Result<void> Statement::out_of_range(int index) const {
  return std::unexpected(error::SqliteError::from_code(
      SQLITE_RANGE, fmt::format("integer parameter {} out of the 64-bit signed range", index)));
}

// SQLite reports the highest parameter number, so a text using only ?3 takes 3 arguments. A
// parameter left unbound would run as NULL, hence the check before binding.
error::Error Statement::parameter_count_error(int expected, int given) const {
  return error::SqliteError::from_code(
      SQLITE_RANGE,
      fmt::format("wrong number of parameters: the statement takes {}, {} given", expected, given));
}

error::Error Statement::integer_range_error(int index, std::int64_t value) const {
  return error::SqliteError::from_code(SQLITE_MISMATCH,
                                       fmt::format("integer {} out of range at column {}", value, index));
}

Result<bool> Statement::step() {
  rt::expect_off_worker("a SQLite statement");
  int code = sqlite3_step(m_stmt.get());
  if (code == SQLITE_ROW) return true;
  if (code == SQLITE_DONE) return false;
  // Built before the reset, which is itself a call on the same connection. The reset leaves the
  // bindings in place.
  auto error = error_from(sqlite3_db_handle(m_stmt.get()), code);
  sqlite3_reset(m_stmt.get());
  return std::unexpected(std::move(error));
}

Result<void> Statement::run() {
  for (;;) {
    auto has_row = step();
    if (!has_row) return std::unexpected(std::move(has_row).error());
    if (!*has_row) return {};
  }
}

// Needed between two runs with arguments: SQLite answers SQLITE_MISUSE to a bind on a statement
// stepped since its last reset. sqlite3_reset alone would keep the old bindings.
void Statement::reset() {
  sqlite3_reset(m_stmt.get());
  sqlite3_clear_bindings(m_stmt.get());
}

namespace {

error::Error column_type_error(sqlite3_stmt* stmt, int index, std::string_view wanted) {
  const char* name = sqlite3_column_name(stmt, index);
  return error::SqliteError::from_code(
      SQLITE_MISMATCH,
      fmt::format("invalid column type {} at index {} ({}), expected {}",
                  type_name(sqlite3_column_type(stmt, index)), index, name != nullptr ? name : "?", wanted));
}

}  // namespace

Result<std::int64_t> Statement::column_int64(int index) const {
  if (sqlite3_column_type(m_stmt.get(), index) != SQLITE_INTEGER) {
    return std::unexpected(column_type_error(m_stmt.get(), index, "Integer"));
  }
  return sqlite3_column_int64(m_stmt.get(), index);
}

Result<double> Statement::column_double(int index) const {
  int type = sqlite3_column_type(m_stmt.get(), index);
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) {
    return std::unexpected(column_type_error(m_stmt.get(), index, "Real"));
  }
  return sqlite3_column_double(m_stmt.get(), index);
}

Result<std::string> Statement::column_text(int index) const {
  if (sqlite3_column_type(m_stmt.get(), index) != SQLITE_TEXT) {
    return std::unexpected(column_type_error(m_stmt.get(), index, "Text"));
  }
  // The pointer comes before the size: sqlite3_column_text may convert the value to UTF-8, and
  // sqlite3_column_bytes then counts the converted bytes.
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt.get(), index));
  int size = sqlite3_column_bytes(m_stmt.get(), index);
  if (data == nullptr) return std::string();
  return std::string(data, std::size_t(size));
}

Result<std::string_view> Statement::column_text_view(int index) const {
  if (sqlite3_column_type(m_stmt.get(), index) != SQLITE_TEXT) {
    return std::unexpected(column_type_error(m_stmt.get(), index, "Text"));
  }
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt.get(), index));
  int size = sqlite3_column_bytes(m_stmt.get(), index);
  if (data == nullptr) return std::string_view();
  return std::string_view(data, std::size_t(size));
}

Result<Blob> Statement::column_blob(int index) const {
  int type = sqlite3_column_type(m_stmt.get(), index);
  if (type != SQLITE_BLOB && type != SQLITE_TEXT) {
    return std::unexpected(column_type_error(m_stmt.get(), index, "Blob"));
  }
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(m_stmt.get(), index));
  int size = sqlite3_column_bytes(m_stmt.get(), index);
  // SQLite gives a null pointer for a zero-length BLOB, which is an empty value here, not a NULL.
  if (data == nullptr) return Blob();
  return Blob(data, data + size);
}

// ---- Cached

Cached::Cached(Cached&& other) noexcept
    : m_own(std::move(other.m_own)),
      m_stmt(m_own ? &*m_own : std::exchange(other.m_stmt, nullptr)),
      m_lent(std::exchange(other.m_lent, nullptr)) {
  // A statement owned by `other` has moved into this object, and m_stmt points at the new m_own.
  // Without clearing the old pointer, the destructor of `other` would reset a statement it no
  // longer holds.
  other.m_stmt = nullptr;
  other.m_own.reset();
}

Cached::~Cached() {
  if (m_stmt == nullptr) return;
  m_stmt->reset();
  if (m_lent != nullptr) *m_lent = false;
}

// SQLite keeps this count per connection, and a SELECT leaves the earlier number in place, so it
// is read right after the run.
std::int64_t Cached::changes() const { return sqlite3_changes64(sqlite3_db_handle(m_stmt->m_stmt.get())); }

// ---- Connection

Result<Connection> Connection::open(const std::filesystem::path& path, int flags) {
  const std::string& name = path.native();
  // c_str() would end at the NUL and name another file: "ab\0c" would open "ab", and is refused
  // with position 2.
  if (auto nul = name.find('\0'); nul != std::string::npos) {
    return std::unexpected(error::SqliteError::from_code(
        SQLITE_CANTOPEN, fmt::format("nul byte found in the database path at position {}", nul)));
  }
  rt::expect_off_worker("opening a SQLite database");
  sqlite3* raw = nullptr;
  int code = sqlite3_open_v2(name.c_str(), &raw, flags, nullptr);
  // The handle exists even when the open fails (except out of memory) and must be closed.
  Connection conn(raw);
  if (code != SQLITE_OK) return std::unexpected(error_from(raw, code));
  sqlite3_extended_result_codes(raw, 1);
  return conn;
}

Result<void> Connection::set_busy_timeout(std::chrono::milliseconds timeout) {
  // Clamping keeps the cast to int exact: -5 becomes 0, which turns waiting off.
  int ms =
      int(std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, std::numeric_limits<int>::max()));
  int code = sqlite3_busy_timeout(m_db.get(), ms);
  if (code != SQLITE_OK) return std::unexpected(error_from(m_db.get(), code));
  return {};
}

Result<void> Connection::exec(std::string_view sql) {
  rt::expect_off_worker("a SQLite statement");
  std::string text(sql);  // sqlite3_exec wants a terminated string
  int code = sqlite3_exec(m_db.get(), text.c_str(), nullptr, nullptr, nullptr);
  if (code != SQLITE_OK) return std::unexpected(error_from(m_db.get(), code));
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  int code = sqlite3_prepare_v2(m_db.get(), sql.data(), int(sql.size()), &raw, &tail);
  Statement stmt(raw);
  if (code != SQLITE_OK) return std::unexpected(error_from(m_db.get(), code));
  if (raw == nullptr) {
    return std::unexpected(error::SqliteError::from_code(SQLITE_MISUSE, "empty statement"));
  }
  // A comment is not blank: "SELECT 1; -- x" is refused because the tail starts after the
  // semicolon.
  if (tail != nullptr && !only_blanks(tail, sql.data() + sql.size())) {
    return std::unexpected(error::SqliteError::from_code(SQLITE_MISUSE, "more than one statement given"));
  }
  return stmt;
}

// Texts are matched exactly, so one extra space makes another entry. A loan points into the map,
// whose entries keep their address when others are added; the connection must outlive the loan.
Result<Cached> Connection::cached(std::string_view sql) {
  auto it = m_kept.find(sql);
  if (it == m_kept.end()) {
    // With 128 texts kept, a new one is prepared for this loan and not stored.
    if (m_kept.size() >= kMaxKept) return Cached(TRY(prepare(sql)));
    it = m_kept.emplace(std::string(sql), Kept{TRY(prepare(sql))}).first;
  }
  // Sharing a statement already in use would disturb the rows its first borrower is still reading.
  if (it->second.lent) return Cached(TRY(prepare(sql)));
  it->second.lent = true;
  return Cached(it->second.statement, it->second.lent);
}

// IMMEDIATE takes the write lock at once, DEFERRED waits until a statement needs a lock. If BEGIN
// fails, no guard is created and nothing is rolled back later.
Result<Transaction> Connection::begin(Begin kind) {
  Cached start = TRY(cached(kind == Begin::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED"));
  TRY_VOID(start->run());
  return Transaction(*this, m_db.get());
}

// ---- Transaction

Result<void> Transaction::commit() {
  if (m_db == nullptr) return std::unexpected(error_from(nullptr, SQLITE_MISUSE));
  {
    Cached end = TRY(m_conn->cached("COMMIT"));
    TRY_VOID(end->run());
  }
  // Cleared only after success: when COMMIT fails, for example on a busy database, the caller may
  // try again or let the destructor roll back.
  m_db = nullptr;
  return {};
}

Result<void> Transaction::rollback() {
  // Cleared first, so the destructor does not repeat a failed ROLLBACK. A second call, or a
  // transaction SQLite has already ended, returns success.
  sqlite3* db = std::exchange(m_db, nullptr);
  if (db == nullptr || sqlite3_get_autocommit(db) != 0) return {};
  rt::expect_off_worker("a SQLite rollback");
  int code = sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  if (code != SQLITE_OK) return std::unexpected(error_from(db, code));
  return {};
}

void Transaction::rollback_quietly() {
  // Some failures (a full disk, an I/O error) end the transaction themselves: then there is
  // nothing left to roll back.
  if (m_db != nullptr && sqlite3_get_autocommit(m_db) == 0) {
    rt::expect_off_worker("a SQLite rollback");
    sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  m_db = nullptr;
}

}  // namespace quelt::sqlite
