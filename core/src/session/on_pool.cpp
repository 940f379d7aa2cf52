/*
 * Packs the blocking steps of opening an account into jobs for the pool. Both functions move their
 * arguments into the job, so it depends on no caller's frame, and hand back its result. A caller
 * runs account_files first, then passes the directory and device it returns to open_on_pool.
 */
#include "session/on_pool.hpp"

#include "datadir.hpp"
#include "rt/pool.hpp"

namespace quelt::session {

asio::awaitable<Result<AccountFiles>> account_files(std::filesystem::path data_root, std::string api_base,
                                                    std::string account_id) {
  auto job = [data_root = std::move(data_root), api_base = std::move(api_base),
              account_id = std::move(account_id)]() -> Result<AccountFiles> {
    // The order matters: the device identity is kept in this directory, which must exist first.
    auto dir = TRY(datadir::account_dir(data_root, api_base, account_id));
    auto device = TRY(device::Device::load_or_create(dir));
    return AccountFiles{std::move(dir), std::move(device)};
  };
  co_return co_await rt::on_pool(std::move(job), rt::Unfinished::Io);
}

asio::awaitable<Result<Session>> open_on_pool(std::string api_base, std::string entry, Account account,
                                              std::filesystem::path dir, device::Device device, Tokens tokens,
                                              std::shared_ptr<keychain::SecretStore> store,
                                              std::shared_ptr<net::Network> network) {
  // The lambda is mutable because the captures are moved on into Session::open, so the job can run
  // only once.
  auto job = [api_base = std::move(api_base), entry = std::move(entry), account = std::move(account),
              dir = std::move(dir), device = std::move(device), tokens = std::move(tokens),
              store = std::move(store), network = std::move(network)]() mutable {
    return Session::open(std::move(api_base), std::move(entry), std::move(account), std::move(dir),
                         std::move(device), std::move(tokens), std::move(store), std::move(network));
  };
  co_return co_await rt::on_pool(std::move(job), rt::Unfinished::Io);
}

}  // namespace quelt::session
