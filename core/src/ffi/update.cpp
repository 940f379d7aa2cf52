// The self-update area: the updater's check run on the core's runtime with the shared network's
// client, its answer handed back on the interface's main thread.
#include <memory>
#include <utility>

#include "ffi/update.hpp"

#include "ffi/facade.hpp"
#include "net/network.hpp"
#include "rt/task.hpp"
#include "update/updater.hpp"

namespace quelt::ffi {
namespace {

UpdateCheck interrupted() {
  return std::unexpected(update::UpdateError::file("interrompu"));
}

// The one answer of a check; dropped unused (the runtime shut down) it answers "interrompu".
class UpdateDelivery {
 public:
  UpdateDelivery(MainThread main, UpdateReply reply) : m_main(std::move(main)), m_reply(std::move(reply)) {}
  // The exchange leaves the source without a reply, so its destructor stays silent. A plain move
  // might leave one set and answer twice.
  UpdateDelivery(UpdateDelivery&& other) noexcept
      : m_main(std::move(other.m_main)), m_reply(std::exchange(other.m_reply, nullptr)) {}
  // Assigning over a delivery could lose a reply still owed.
  UpdateDelivery& operator=(UpdateDelivery&&) = delete;
  UpdateDelivery(const UpdateDelivery&) = delete;
  ~UpdateDelivery() {
    if (m_reply) deliver(interrupted());
  }

  void deliver(UpdateCheck out) {
    // The reply is taken out before use, so a second deliver, or the destructor after it, finds
    // none and returns.
    auto reply = std::exchange(m_reply, nullptr);
    if (!reply) return;
    detail::hand_off(m_main,
                     [reply = std::move(reply), out = std::move(out)]() mutable { reply(std::move(out)); });
  }

 private:
  MainThread m_main;
  UpdateReply m_reply;
};

asio::awaitable<UpdateCheck> check_once(std::shared_ptr<net::Network> network,
                                        std::shared_ptr<update::Updater> updater) {
  // The client is asked for only after this wait, so the check gets the one in use once the
  // network is ready.
  co_await network->ready();
  auto check = updater->check(network->client());
  auto out = co_await std::move(check);
  co_return out;
}

asio::awaitable<void> run_check(asio::any_io_executor executor, std::shared_ptr<net::Network> network,
                                std::shared_ptr<update::Updater> updater, UpdateDelivery delivery) {
  // The check runs as its own task so that an end without a result comes back through join as a
  // value, answered below as interrupted. If this coroutine is itself destroyed while waiting, the
  // delivery in its frame answers instead.
  auto task = rt::spawn(executor, check_once(std::move(network), std::move(updater)));
  auto joined = co_await task.join();
  delivery.deliver(joined ? std::move(*joined) : interrupted());
}

}  // namespace

void update_check(const QueltDesktop& facade, std::shared_ptr<update::Updater> updater, UpdateReply reply) {
  const auto& shared = *facade.inside().shared;
  UpdateDelivery delivery(shared.main_thread, std::move(reply));
  // With no updater nothing is spawned, but the answer takes the same way to the main thread.
  if (!updater) return delivery.deliver(interrupted());
  rt::spawn_detached(shared.executor, run_check(shared.executor, shared.options.session.network, std::move(updater),
                                                std::move(delivery)));
}

}  // namespace quelt::ffi
