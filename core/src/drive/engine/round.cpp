#include "drive/engine/engine.hpp"

namespace quelt::drive::engine {

// Until the round's steps are in, a round syncs nothing and says so.
asio::awaitable<Result<SyncReport>> Engine::round(link::Link link) {
  (void)link;
  co_return std::unexpected(error::Error::invalid_input("tour de synchronisation indisponible"));
}

}  // namespace quelt::drive::engine
