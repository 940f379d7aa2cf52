/*
 * Turns the settings into JSON text and back, and moves that text to and from the disk. On the way
 * in, load passes the text to decode, which hands the proxy object to decode_proxy; the first bad
 * member ends the decoding, and the defaults then replace every member. On the way out, save makes
 * the directory, lets encode build the whole text, and only then replaces the file. Both
 * directions share the three mode names, so a saved proxy choice reads back as the same kind.
 */
#include "net/settings.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <system_error>

#include "util/atomic_file.hpp"
#include "util/json.hpp"
#include "util/read_file.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace quelt::net {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kModeSystem = "system";
constexpr std::string_view kModeNone = "none";
constexpr std::string_view kModeManual = "manual";

// The mode is matched exactly, and an unknown one is an error rather than a default, so it costs
// the whole file and not just the proxy.
Result<ProxyMode> decode_proxy(const json& proxy) {
  std::string mode = TRY(util::require_string(proxy, "mode"));
  if (mode == kModeSystem) return ProxyMode::System{};
  if (mode == kModeNone) return ProxyMode::None{};
  if (mode == kModeManual) {
    ProxyMode::Manual manual;
    manual.url = TRY(util::require_string(proxy, "url"));
    manual.username = TRY(util::get_string_or_null(proxy, "username"));
    return manual;
  }
  return std::unexpected(error::JsonError("unknown variant for \"mode\""));
}

Result<Settings> decode(std::string_view text) {
  json document = TRY(util::parse_strict(text));
  if (!document.is_object()) return std::unexpected(error::JsonError("expected an object"));
  Settings settings;
  settings.upload_limit = TRY(util::get_u64_or_null(document, "uploadLimit"));
  settings.download_limit = TRY(util::get_u64_or_null(document, "downloadLimit"));
  // When no object comes back the field keeps its default, which is System because that is the
  // variant's first alternative.
  if (const json* proxy = TRY(util::get_object(document, "proxy")))
    settings.proxy = TRY(decode_proxy(*proxy));
  settings.session_file = TRY(util::get_bool(document, "sessionFile")).value_or(false);
  if (const json* pause = TRY(util::get_object_or_null(document, "notificationsPause")))
    settings.notifications_pause = TRY(pause::Pause::from_json(*pause));
  return settings;
}

// None is written as null and stays apart from 0: a limit of 0 gives 0 in the file.
ordered_json optional_number(const std::optional<std::uint64_t>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

Result<ordered_json> encode_proxy(const ProxyMode& proxy) {
  ordered_json value = ordered_json::object();
  value["mode"] = proxy.tag();
  if (const auto* manual = proxy.get<ProxyMode::Manual>()) {
    // The writer would mend ill-formed text silently; a proxy address must be saved as it is or not at all.
    if (!util::is_valid_utf8(manual->url) || (manual->username && !util::is_valid_utf8(*manual->username)))
      return std::unexpected(error::JsonError("proxy text is not valid UTF-8"));
    value["url"] = manual->url;
    value["username"] = manual->username ? ordered_json(*manual->username) : ordered_json(nullptr);
  }
  return value;
}

Result<std::string> encode(const Settings& settings) {
  // ordered_json keeps the order of insertion, so the members stand in the file in the order of
  // these lines.
  ordered_json document = ordered_json::object();
  document["uploadLimit"] = optional_number(settings.upload_limit);
  document["downloadLimit"] = optional_number(settings.download_limit);
  document["proxy"] = TRY(encode_proxy(settings.proxy));
  document["sessionFile"] = settings.session_file;
  document["notificationsPause"] =
      settings.notifications_pause ? settings.notifications_pause->to_json() : ordered_json(nullptr);
  return util::write_pretty(document);
}

}  // namespace

std::string_view ProxyMode::tag() const {
  if (is<System>()) return kModeSystem;
  if (is<None>()) return kModeNone;
  // Manual is what remains after the two tests: a new alternative needs its own test above, or it
  // would be saved as "manual".
  return kModeManual;
}

Settings Settings::load(const std::filesystem::path& dir) {
  // Whatever keeps the file from being read (missing, refused, not a regular file) is not worth a
  // log line: the defaults are what a first run has too.
  Result<std::string> content = util::read_file(dir / kSettingsFileName);
  if (!content) return Settings{};
  Result<Settings> settings = decode(*content);
  if (!settings) {
    spdlog::warn("settings.json unreadable: the defaults apply");
    return Settings{};
  }
  return std::move(*settings);
}

Result<void> Settings::save(const std::filesystem::path& dir) const {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(error::IoError::from_error_code(ec));
  std::string content = TRY(encode(*this));
  // One prefix both names the new temporary, ".settings.json.{uuid}.tmp", and finds the old ones,
  // so the two uses must stay alike.
  const std::string prefix = fmt::format(".{}.", kSettingsFileName);
  TRY_VOID(util::replace_file(dir / kSettingsFileName, content, prefix + util::uuid_v4_simple() + ".tmp", 0666));
  // What saves killed midway left (the proxy password among it); tried again at the next save.
  (void)util::remove_stale_temporaries(dir, prefix);
  return {};
}

}  // namespace quelt::net
