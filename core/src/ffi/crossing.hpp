// How a facade call comes back to the interface: every asynchronous method takes a Reply, which is
// run exactly once, on the interface's main thread, through the MainThread hand-off the interface
// gave the facade. The core itself knows nothing of the interface's main loop.
//
//   auto main = [](std::function<void()> work) { /* queue `work` on the GTK main context */ };
//   facade->organisations([](ffi::Outcome<std::vector<ffi::OrganisationInfo>> got) { ... });
//
// A call whose work never finishes (a fault, or the runtime shutting down with the facade) is
// answered Internal "Erreur interne de Quelt Desktop.".
#pragma once

#include <functional>
#include <optional>
#include <utility>

#include "ffi/quelt_error.hpp"
#include "result.hpp"

namespace quelt::ffi {

// Queues `work` to run on the interface's main thread. It must queue, never run `work` before it
// returns (the facade may call it under its own teardown). Empty: the reply runs on the thread
// that finished the work.
using MainThread = std::function<void(std::function<void()>)>;

template <class T>
using Reply = std::function<void(Outcome<T>)>;

namespace detail {

void hand_off(const MainThread& main, std::function<void()> work);

// The one delivery of a reply; a delivery dropped unused answers Internal.
template <class T>
class Delivery {
 public:
  Delivery(MainThread main, Reply<T> reply) : m_main(std::move(main)), m_reply(std::move(reply)) {}
  Delivery(Delivery&& other) noexcept
      : m_main(std::move(other.m_main)), m_reply(std::exchange(other.m_reply, nullptr)) {}
  Delivery& operator=(Delivery&&) = delete;
  Delivery(const Delivery&) = delete;
  ~Delivery() {
    if (m_reply) deliver(std::unexpected(QueltError::internal()));
  }

  void deliver(Outcome<T> out) {
    auto reply = std::exchange(m_reply, nullptr);
    if (!reply) return;
    hand_off(m_main, [reply = std::move(reply), out = std::move(out)]() mutable { reply(std::move(out)); });
  }

 private:
  MainThread m_main;
  Reply<T> m_reply;
};

// A core result as the interface sees it.
template <class T>
Outcome<T> converted(Result<T> result) {
  if (!result) return std::unexpected(QueltError::from(std::move(result).error()));
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return Outcome<T>(std::in_place, std::move(*result));
}

}  // namespace detail
}  // namespace quelt::ffi
