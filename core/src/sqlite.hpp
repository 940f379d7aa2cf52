// The core's one wrapper of the SQLite C API: a connection, prepared statements with typed binding
// and typed columns, and a transaction guard. Every SQLite result code becomes an
// error::SqliteError here and nowhere else. Values always travel as bound parameters.
//
//   auto conn = TRY(sqlite::Connection::open(path, sqlite::kOpenReadWriteCreate));
//   TRY_VOID(conn.execute("INSERT INTO t (a, b) VALUES (?1, ?2)", name, std::optional<int64_t>{}));
//   auto [a, b] = TRY((conn.query_one<std::string, std::optional<std::int64_t>>("SELECT a, b FROM t")));
//   auto tx = TRY(conn.begin(sqlite::Begin::Immediate));
//   ...
//   TRY_VOID(tx.commit());  // otherwise rolled back when `tx` goes
//
// Name a query_all result before looping over it: `for (auto& r : conn.query_all<...>(...).value())`
// loops over a destroyed temporary with g++ 12.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "error.hpp"
#include "result.hpp"

namespace quelt::sqlite {

// A BLOB column's value.
using Blob = std::vector<std::uint8_t>;

// Bound as a BLOB (a plain string is bound as TEXT).
struct BlobView {
  std::span<const std::uint8_t> bytes;
  BlobView(std::span<const std::uint8_t> b) : bytes(b) {}  // NOLINT: implicit on purpose
  BlobView(const Blob& b) : bytes(b) {}                    // NOLINT
  explicit BlobView(std::string_view s) : bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()) {}
};

inline constexpr int kOpenReadWriteCreate = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;

enum class Begin { Deferred, Immediate };

class Connection;

// The one place where a SQLite result code becomes an error value. `db` may be null.
error::SqliteError error_from(sqlite3* db, int code);

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>;

template <class... T>
struct RowType {
  using type = std::tuple<T...>;
};
template <class T>
struct RowType<T> {
  using type = T;
};

}  // namespace detail

// What Statement::row<T...>() reads: T itself for one column, a tuple for several.
template <class... T>
using Row = typename detail::RowType<T...>::type;

// A prepared statement. Parameters are numbered from 1, columns from 0.
class Statement {
 public:
  Statement(Statement&&) noexcept = default;
  Statement& operator=(Statement&&) noexcept = default;

  // Binds every argument in order (parameter 1, 2 …); their number must match the statement's.
  template <class... Args>
  Result<void> bind_all(const Args&... args) {
    if (int expected = sqlite3_bind_parameter_count(m_stmt.get()); expected != int(sizeof...(Args))) {
      return std::unexpected(parameter_count_error(expected, int(sizeof...(Args))));
    }
    if constexpr (sizeof...(Args) == 0) {
      return {};
    } else {
      int index = 0;
      Result<void> result;
      ((result = bind(++index, args)) && ...);
      return result;
    }
  }

  Result<void> bind(int index, std::nullopt_t);
  Result<void> bind(int index, std::nullptr_t) { return bind(index, std::nullopt); }
  Result<void> bind(int index, bool value) { return bind_int64(index, value ? 1 : 0); }
  Result<void> bind(int index, double value);
  Result<void> bind(int index, std::string_view value);
  Result<void> bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  Result<void> bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Result<void> bind(int index, BlobView value);
  Result<void> bind(int index, const Blob& value) { return bind(index, BlobView(value)); }
  template <detail::Integer T>
  Result<void> bind(int index, T value) {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
      if (value > static_cast<T>(std::numeric_limits<std::int64_t>::max())) return out_of_range(index);
    }
    return bind_int64(index, static_cast<std::int64_t>(value));
  }
  template <class T>
  Result<void> bind(int index, const std::optional<T>& value) {
    if (!value) return bind(index, std::nullopt);
    return bind(index, *value);
  }

  // True when a row is ready to be read, false when the statement has finished.
  Result<bool> step();
  // Steps to the end, ignoring any rows.
  Result<void> run();
  // Ready to run again; bindings are cleared.
  void reset();

  int column_count() const { return sqlite3_column_count(m_stmt.get()); }
  bool column_is_null(int index) const { return sqlite3_column_type(m_stmt.get(), index) == SQLITE_NULL; }

  // Typed column of the current row. Types are strict: a NULL, or a value stored with another
  // type, is an error unless T is an std::optional (NULL gives none).
  template <class T>
  Result<T> column(int index) const {
    if constexpr (detail::IsOptional<T>::value) {
      if (column_is_null(index)) return T{};
      auto value = column<typename T::value_type>(index);
      if (!value) return std::unexpected(std::move(value).error());
      return T{std::move(*value)};
    } else if constexpr (std::same_as<T, bool>) {
      auto value = column_int64(index);
      if (!value) return std::unexpected(std::move(value).error());
      return *value != 0;
    } else if constexpr (detail::Integer<T>) {
      auto value = column_int64(index);
      if (!value) return std::unexpected(std::move(value).error());
      if (!std::in_range<T>(*value)) return std::unexpected(integer_range_error(index, *value));
      return static_cast<T>(*value);
    } else if constexpr (std::same_as<T, double>) {
      return column_double(index);
    } else if constexpr (std::same_as<T, std::string>) {
      return column_text(index);
    } else if constexpr (std::same_as<T, std::string_view>) {
      return column_text_view(index);  // valid until the next step or reset
    } else if constexpr (std::same_as<T, Blob>) {
      return column_blob(index);
    } else {
      static_assert(sizeof(T) == 0, "unsupported column type");
    }
  }

  // Columns 0 … N-1 of the current row: one value for one type, a tuple for several.
  template <class... T>
  Result<Row<T...>> row() const {
    if constexpr (sizeof...(T) == 1) {
      return column<T...>(0);
    } else {
      return row_tuple<T...>(std::index_sequence_for<T...>{});
    }
  }

  // Binds `args` and runs to the end, ignoring any rows.
  template <class... Args>
  Result<void> run_with(const Args&... args) {
    if (auto bound = bind_all(args...); !bound) return bound;
    return run();
  }

  // Binds `args`; the first row's columns, or none when no row matches.
  template <class... T, class... Args>
  Result<std::optional<Row<T...>>> first_row(const Args&... args) {
    if (auto bound = bind_all(args...); !bound) return std::unexpected(std::move(bound).error());
    auto has_row = step();
    if (!has_row) return std::unexpected(std::move(has_row).error());
    if (!*has_row) return std::optional<Row<T...>>{};
    auto found = row<T...>();
    if (!found) return std::unexpected(std::move(found).error());
    return std::optional<Row<T...>>{std::move(*found)};
  }

  // Binds `args`; every row's columns, in the order SQLite gives them.
  template <class... T, class... Args>
  Result<std::vector<Row<T...>>> all_rows(const Args&... args) {
    if (auto bound = bind_all(args...); !bound) return std::unexpected(std::move(bound).error());
    std::vector<Row<T...>> rows;
    for (;;) {
      auto has_row = step();
      if (!has_row) return std::unexpected(std::move(has_row).error());
      if (!*has_row) return rows;
      auto found = row<T...>();
      if (!found) return std::unexpected(std::move(found).error());
      rows.push_back(std::move(*found));
    }
  }

 private:
  friend class Connection;
  friend class Cached;
  struct Finalize {
    void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
  };
  explicit Statement(sqlite3_stmt* stmt) : m_stmt(stmt) {}

  Result<void> bind_int64(int index, std::int64_t value);
  Result<void> check_bind(int code) const;
  Result<void> out_of_range(int index) const;
  error::Error parameter_count_error(int expected, int given) const;
  error::Error integer_range_error(int index, std::int64_t value) const;
  Result<std::int64_t> column_int64(int index) const;
  Result<double> column_double(int index) const;
  Result<std::string> column_text(int index) const;
  Result<std::string_view> column_text_view(int index) const;
  Result<Blob> column_blob(int index) const;

  template <class... T, std::size_t... I>
  Result<std::tuple<T...>> row_tuple(std::index_sequence<I...>) const {
    std::tuple<Result<T>...> columns{column<T>(int(I))...};
    std::optional<error::Error> failure;
    auto check = [&failure](const auto& column) {
      if (!failure && !column) failure = column.error();
    };
    (check(std::get<I>(columns)), ...);
    if (failure) return std::unexpected(std::move(*failure));
    return std::tuple<T...>{std::move(*std::get<I>(columns))...};
  }

  std::unique_ptr<sqlite3_stmt, Finalize> m_stmt;
};

class Transaction;

// A statement its connection keeps prepared, lent to one caller at a time. The loan resets it
// (bindings cleared) when it ends, so a kept statement holds no read snapshot between uses.
class Cached {
 public:
  Cached(Cached&& other) noexcept;
  Cached& operator=(Cached&&) = delete;
  ~Cached();

  Statement& operator*() const { return *m_stmt; }
  Statement* operator->() const { return m_stmt; }

  // Runs it with its parameters to the end; the number of rows it changed.
  template <class... Args>
  Result<std::int64_t> execute(const Args&... args) {
    if (auto ran = m_stmt->run_with(args...); !ran) return std::unexpected(std::move(ran).error());
    return changes();
  }

  // The first row's columns, or none when no row matches.
  template <class... T, class... Args>
  Result<std::optional<Row<T...>>> query_optional(const Args&... args) {
    return m_stmt->template first_row<T...>(args...);
  }

  // Every row's columns, in the order SQLite gives them.
  template <class... T, class... Args>
  Result<std::vector<Row<T...>>> query_all(const Args&... args) {
    return m_stmt->template all_rows<T...>(args...);
  }

 private:
  friend class Connection;
  // Lent from the connection's store, `lent` marking it taken until the loan ends.
  Cached(Statement& kept, bool& lent) : m_stmt(&kept), m_lent(&lent) {}
  // Prepared for this loan alone.
  explicit Cached(Statement own) : m_own(std::move(own)), m_stmt(&*m_own) {}
  std::int64_t changes() const;

  std::optional<Statement> m_own;
  Statement* m_stmt = nullptr;
  bool* m_lent = nullptr;
};

// An open database connection; closing it is dropping it. Used by one thread at a time.
class Connection {
 public:
  // `flags` are SQLite's open flags (read-write, create, URI …); the default file system.
  static Result<Connection> open(const std::filesystem::path& path, int flags);

  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;

  Result<void> set_busy_timeout(std::chrono::milliseconds timeout);

  // Runs SQL text of one or more statements, without parameters (schema, pragmas, BEGIN …).
  Result<void> exec(std::string_view sql);

  // One statement; text that holds more than one is refused.
  Result<Statement> prepare(std::string_view sql);

  // The statement of `sql` prepared once for this connection and kept for its life, for texts run
  // over and over. While the same text is already lent out (or the store is full), a statement
  // prepared for this loan alone. Used like the connection itself: by one thread at a time.
  Result<Cached> cached(std::string_view sql);

  // Runs one statement with its parameters to the end; returns the number of rows it changed.
  template <class... Args>
  Result<std::int64_t> execute(std::string_view sql, const Args&... args) {
    auto stmt = prepare(sql);
    if (!stmt) return std::unexpected(std::move(stmt).error());
    if (auto ran = stmt->run_with(args...); !ran) return std::unexpected(std::move(ran).error());
    return changes();
  }

  // The first row's columns (see Statement::row), or SqliteError::no_row() when none matches.
  template <class... T, class... Args>
  Result<Row<T...>> query_one(std::string_view sql, const Args&... args) {
    auto found = query_optional<T...>(sql, args...);
    if (!found) return std::unexpected(std::move(found).error());
    if (!*found) return std::unexpected(error::Error(error::SqliteError::no_row()));
    return std::move(**found);
  }

  // The first row's columns, or none when no row matches.
  template <class... T, class... Args>
  Result<std::optional<Row<T...>>> query_optional(std::string_view sql, const Args&... args) {
    auto stmt = prepare(sql);
    if (!stmt) return std::unexpected(std::move(stmt).error());
    return stmt->template first_row<T...>(args...);
  }

  // Every row's columns, in the order SQLite gives them.
  template <class... T, class... Args>
  Result<std::vector<Row<T...>>> query_all(std::string_view sql, const Args&... args) {
    auto stmt = prepare(sql);
    if (!stmt) return std::unexpected(std::move(stmt).error());
    return stmt->template all_rows<T...>(args...);
  }

  // "BEGIN DEFERRED" or "BEGIN IMMEDIATE"; the guard rolls back unless committed. BEGIN and
  // COMMIT are kept prepared (cached): a busy component opens many short transactions.
  Result<Transaction> begin(Begin kind);

  std::int64_t last_insert_rowid() const { return sqlite3_last_insert_rowid(m_db.get()); }
  std::int64_t changes() const { return sqlite3_changes64(m_db.get()); }
  // False while a transaction is open.
  bool is_autocommit() const { return sqlite3_get_autocommit(m_db.get()) != 0; }

 private:
  struct Close {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
  };
  struct Kept {
    Statement statement;
    bool lent = false;
  };
  // Enough for every fixed text of a component; texts built at run time stop at this.
  static constexpr std::size_t kMaxKept = 128;

  explicit Connection(sqlite3* db) : m_db(db) {}
  std::unique_ptr<sqlite3, Close> m_db;
  // Declared after m_db: finalised before the connection closes.
  std::map<std::string, Kept, std::less<>> m_kept;
};

// A transaction on a connection, which must outlive it and stay where it is (not moved from).
// Rolled back when dropped uncommitted.
class Transaction {
 public:
  Transaction(Transaction&& other) noexcept
      : m_conn(std::exchange(other.m_conn, nullptr)), m_db(std::exchange(other.m_db, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction() { rollback_quietly(); }

  // On failure the guard still rolls back whatever SQLite left open.
  Result<void> commit();
  Result<void> rollback();

 private:
  friend class Connection;
  Transaction(Connection& conn, sqlite3* db) : m_conn(&conn), m_db(db) {}
  void rollback_quietly();
  Connection* m_conn;
  sqlite3* m_db;
};

}  // namespace quelt::sqlite
