// The account's files for sign-in and restore, each step one job on the blocking pool, since the
// runtime's workers never wait on files or the database.
//
//   CO_TRY(auto files, co_await account_files(config.data_root, base, account.id));
//   co_return co_await open_on_pool(base, entry, account, files.dir, files.device, tokens, store, network);
#pragma once

#include <asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <string>

#include "device.hpp"
#include "keychain.hpp"
#include "result.hpp"
#include "session.hpp"

namespace quelt::session {

// The account's directory and its device identity.
struct AccountFiles {
  std::filesystem::path dir;
  device::Device device;
};

// The account's directory under `data_root`, created when missing (datadir::account_dir), then its
// device identity, read or made (Device::load_or_create).
asio::awaitable<Result<AccountFiles>> account_files(std::filesystem::path data_root, std::string api_base,
                                                    std::string account_id);

// Session::open: it may name the device in its file and brings the state database up to date. A
// session that fails to open is released on the pool too, with its final save.
asio::awaitable<Result<Session>> open_on_pool(std::string api_base, std::string entry, Account account,
                                              std::filesystem::path dir, device::Device device, Tokens tokens,
                                              std::shared_ptr<keychain::SecretStore> store,
                                              std::shared_ptr<net::Network> network);

}  // namespace quelt::session
