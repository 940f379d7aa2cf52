// Early return on error for Result-returning code.
//
//   auto value = TRY(parse(text));            // plain functions (a GNU statement expression)
//   CO_TRY(auto value, co_await fetch(url));  // coroutines: statements only, since g++ 12
//   CO_TRY_VOID(co_await save(entry));        // crashes on co_await inside a statement expression
#pragma once

#include <expected>
#include <utility>

#include "error.hpp"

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
