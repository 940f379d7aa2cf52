// Statements of the Discussions connection prepared once and kept: live messages, page stores and
// cache reads run the same few texts over and over, and preparing them cost more than running them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "result.hpp"
#include "sqlite.hpp"

namespace quelt::chat {

// Belongs to one connection and is used under that connection's lock. Each use resets its
// statement when it ends, so no kept statement holds a read snapshot or a binding afterwards.
class Kept {
 public:
  template <class... Args>
  Result<std::int64_t> execute(sqlite::Connection& conn, std::string_view sql, const Args&... args) {
    auto use = TRY(take(conn, sql));
    TRY_VOID(use->bind_all(args...));
    TRY_VOID(use->run());
    return conn.changes();
  }

  template <class... T, class... Args>
  Result<std::optional<sqlite::Row<T...>>> query_optional(sqlite::Connection& conn, std::string_view sql,
                                                          const Args&... args) {
    auto use = TRY(take(conn, sql));
    TRY_VOID(use->bind_all(args...));
    if (!TRY(use->step())) return std::optional<sqlite::Row<T...>>{};
    return std::optional<sqlite::Row<T...>>{TRY(use->template row<T...>())};
  }

  template <class... T, class... Args>
  Result<std::vector<sqlite::Row<T...>>> query_all(sqlite::Connection& conn, std::string_view sql,
                                                   const Args&... args) {
    auto use = TRY(take(conn, sql));
    TRY_VOID(use->bind_all(args...));
    std::vector<sqlite::Row<T...>> rows;
    while (TRY(use->step())) rows.push_back(TRY(use->template row<T...>()));
    return rows;
  }

 private:
  // One statement lent out; reset when the loan ends.
  class Use {
   public:
    explicit Use(sqlite::Statement* stmt) : m_stmt(stmt) {}
    Use(Use&& other) noexcept : m_stmt(std::exchange(other.m_stmt, nullptr)) {}
    Use& operator=(Use&&) = delete;
    ~Use() {
      if (m_stmt != nullptr) m_stmt->reset();
    }
    sqlite::Statement* operator->() const { return m_stmt; }

   private:
    sqlite::Statement* m_stmt;
  };

  Result<Use> take(sqlite::Connection& conn, std::string_view sql) {
    auto it = m_statements.find(sql);
    if (it == m_statements.end()) {
      auto stmt = TRY(conn.prepare(sql));
      it = m_statements.emplace(std::string(sql), std::move(stmt)).first;
    }
    return Use(&it->second);
  }

  std::map<std::string, sqlite::Statement, std::less<>> m_statements;
};

// Runs one statement through `kept` when given, else prepared for this run alone.
template <class... Args>
Result<std::int64_t> run(sqlite::Connection& conn, Kept* kept, std::string_view sql, const Args&... args) {
  if (kept == nullptr) return conn.execute(sql, args...);
  return kept->execute(conn, sql, args...);
}

}  // namespace quelt::chat
