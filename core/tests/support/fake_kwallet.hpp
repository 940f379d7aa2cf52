// A KDE wallet daemon for the tests: the calls of "org.kde.KWallet" that the keychain code makes,
// served on a private bus from a thread of its own. The real daemon asks for a password in a window
// to open or create a wallet, which a test cannot answer.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quelt::test {

struct FakeKWalletOptions {
  std::string bus_name = "org.kde.kwalletd5";
  std::string path = "/modules/kwalletd5";
  std::string network_wallet = "kdewallet";
  std::int32_t handle = 7;  // what `open` answers; negative: the wallet stays closed
  bool folder_present = false;
  bool create_folder = true;          // createFolder's answer
  std::int32_t write_code = 0;        // writePassword's answer
  bool enabled = true;                // isEnabled
  bool wallet_listed = true;          // whether `wallets` lists the network wallet
  bool wallet_open = true;            // isOpen
  std::optional<std::string> refuse;  // an error name every call answers with
  bool hold_open = false;             // `open` waits for release_open, as the daemon's password window
};

class FakeKWallet {
 public:
  // Serves on the bus at `bus_address` once this returns (the name is owned).
  FakeKWallet(const std::string& bus_address, FakeKWalletOptions options);
  ~FakeKWallet();
  FakeKWallet(const FakeKWallet&) = delete;
  FakeKWallet& operator=(const FakeKWallet&) = delete;

  int calls(const std::string& method) const;
  // The passwords of the folder "Quelt Desktop".
  std::map<std::string, std::string> entries() const;
  void set_entry(const std::string& key, const std::string& value);
  // The next `count` calls answer the error `error_name`.
  void refuse_next(int count, const std::string& error_name);
  // The window id the last `open` was given.
  std::int64_t last_window() const;
  // With hold_open: the `open` calls waiting for their answer, and answering them all with `handle`.
  int held_opens() const;
  void release_open(std::int32_t handle);

  // Internal: answers one call (on the service's thread).
  void answer(const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation);

 private:
  void serve(const std::string& bus_address);

  FakeKWalletOptions m_options;
  mutable std::mutex m_mutex;
  std::map<std::string, int> m_calls;
  std::map<std::string, std::string> m_entries;
  bool m_folder;
  std::int64_t m_window = 0;
  int m_refusals = 0;
  std::vector<GDBusMethodInvocation*> m_held;
  std::string m_refusal;
  GMainContext* m_context = nullptr;
  GDBusConnection* m_connection = nullptr;
  guint m_registration = 0;
  GMainLoop* m_loop = nullptr;
  std::thread m_thread;
  std::string m_failure;
};

}  // namespace quelt::test
