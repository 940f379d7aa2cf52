// A Result-giving job on the blocking pool, and a joined task, as one flat Result.
//
//   auto read = [db] { return db->read(); };                              // Result<Rows>
//   CO_TRY(auto rows, co_await rt::on_pool(std::move(read), rt::Unfinished::Io));
//   auto restored = rt::joined(co_await task.join(), rt::Unfinished::Io);   // Result<Session>
//
// A job or task that gave no value (it threw, was cancelled, or no pool ran it) becomes the error
// kind the caller names, with the join error's message.
#pragma once

#include <asio.hpp>
#include <expected>
#include <type_traits>
#include <utility>

#include "result.hpp"
#include "rt/join_error.hpp"
#include "rt/runtime.hpp"

namespace quelt::rt {

// The error kind of a job that did not finish: Io for the database and files, Keychain for the
// secret store.
enum class Unfinished { Io, Keychain };

error::Error unfinished_error(const JoinError& error, Unfinished as);

template <class T>
Result<T> joined(std::expected<Result<T>, JoinError> outcome, Unfinished as) {
  if (!outcome) return std::unexpected(unfinished_error(outcome.error(), as));
  return std::move(*outcome);
}

// Runs fn, which returns a Result, on the blocking pool (see rt::blocking).
template <class F>
asio::awaitable<std::invoke_result_t<F&>> on_pool(F fn, Unfinished as) {
  auto out = co_await blocking(std::move(fn));
  if (!out) co_return std::unexpected(unfinished_error(out.error(), as));
  co_return std::move(*out);
}

}  // namespace quelt::rt
