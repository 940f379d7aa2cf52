// Early return on error for Result-returning code.
//
//   auto value = TRY(parse(text));            // plain functions (a GNU statement expression)
//   CO_TRY(auto value, co_await fetch(url));  // coroutines: statements only, since g++ 12
//   CO_TRY_VOID(co_await save(entry));        // crashes on co_await inside a statement expression
//
// Result<T> cannot be dropped: an ignored Result is an ignored error. Where dropping one is
// intended, write it as `(void)save(entry);  // why it may fail unseen`.
#pragma once

#include <expected>
#include <utility>

#include "error.hpp"

namespace quelt {

// A std::expected<T, error::Error> that the compiler refuses to see dropped; everything else,
// construction from a value or std::unexpected included, is std::expected's own.
template <class T>
class [[nodiscard]] Result : public std::expected<T, error::Error> {
  using Base = std::expected<T, error::Error>;

 public:
  using Base::Base;
  Result(const Base& other) : Base(other) {}  // NOLINT: implicit, as between two expected
  Result(Base&& other) : Base(std::move(other)) {}  // NOLINT
};

}  // namespace quelt

#define QUELT_CONCAT_INNER(a, b) a##b
#define QUELT_CONCAT(a, b) QUELT_CONCAT_INNER(a, b)
#define QUELT_TMP QUELT_CONCAT(quelt_try_, __LINE__)

#define TRY(expr)                                                \
  ({                                                             \
    auto&& quelt_try_r = (expr);                                 \
    if (!quelt_try_r) return std::unexpected(std::move(quelt_try_r).error()); \
    std::move(quelt_try_r).value();                              \
  })

#define CO_TRY(lhs, expr)                                                 \
  auto QUELT_TMP = (expr);                                                \
  if (!QUELT_TMP) co_return std::unexpected(std::move(QUELT_TMP).error()); \
  lhs = std::move(QUELT_TMP).value()

#define CO_TRY_VOID(expr)                                                       \
  do {                                                                          \
    auto quelt_try_r = (expr);                                                  \
    if (!quelt_try_r) co_return std::unexpected(std::move(quelt_try_r).error()); \
  } while (false)

#define TRY_VOID(expr)                                                          \
  do {                                                                          \
    auto&& quelt_try_r = (expr);                                                \
    if (!quelt_try_r) return std::unexpected(std::move(quelt_try_r).error());   \
  } while (false)
