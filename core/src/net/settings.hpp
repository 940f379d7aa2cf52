// The core's "settings.json" in the data root: rate limits, the proxy choice, whether the session
// is kept in the session file, and the running notification pause.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "pause.hpp"
#include "result.hpp"

namespace quelt::net {

// How HTTP requests reach the network.
class ProxyMode {
 public:
  // The proxy found in the process environment.
  struct System {
    bool operator==(const System&) const = default;
  };
  // No proxy; the environment is ignored.
  struct None {
    bool operator==(const None&) const = default;
  };
  // One proxy by address, as set_proxy normalised it, with an optional user name.
  struct Manual {
    std::string url;
    std::optional<std::string> username;
    bool operator==(const Manual&) const = default;
  };
  using Variant = std::variant<System, None, Manual>;

  ProxyMode() = default;
  ProxyMode(System v) : m_variant(v) {}             // NOLINT: implicit, like a tagged union
  ProxyMode(None v) : m_variant(v) {}               // NOLINT
  ProxyMode(Manual v) : m_variant(std::move(v)) {}  // NOLINT

  const Variant& variant() const { return m_variant; }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(m_variant);
  }
  template <class V>
  const V* get() const {
    return std::get_if<V>(&m_variant);
  }
  // The value of "mode" in the file: "system", "none" or "manual".
  std::string_view tag() const;

  bool operator==(const ProxyMode&) const = default;

 private:
  Variant m_variant;
};

inline constexpr std::string_view kSettingsFileName = "settings.json";

struct Settings {
  std::optional<std::uint64_t> upload_limit;    // bytes per second; none: unlimited
  std::optional<std::uint64_t> download_limit;  // bytes per second; none: unlimited
  ProxyMode proxy;
  bool session_file = false;
  std::optional<pause::Pause> notifications_pause;

  // Reads "settings.json" in `dir`. Never fails: a file that cannot be read gives the defaults, a
  // file that cannot be decoded gives the defaults and one warning. The file is left as it is.
  static Settings load(const std::filesystem::path& dir);

  // Replaces "settings.json" in `dir` (created with its parents when missing) through a temporary
  // file in the same directory, so a reader sees the old or the new file, never a part. Fails with
  // Io for the file system and Json for a text that is not UTF-8; the old file is then untouched.
  Result<void> save(const std::filesystem::path& dir) const;

  bool operator==(const Settings&) const = default;
};

}  // namespace quelt::net
