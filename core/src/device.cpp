#include "device.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

#include "util/atomic_file.hpp"
#include "util/json.hpp"
#include "util/read_file.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace quelt::device {

namespace {

constexpr std::string_view kFileName = "device.json";
constexpr mode_t kFileMode = 0666;
constexpr int kReadAttempts = 10;
constexpr auto kReadPause = std::chrono::milliseconds(50);
constexpr std::size_t kMaxNameScalars = 64;

// C0 controls, DEL and the C1 controls U+0080 to U+009F (UTF-8 C2 80 to C2 9F).
bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return true;
  }
  return false;
}

std::string serialize(const Device& device) {
  nlohmann::ordered_json json;
  json["id"] = device.id;
  json["name"] = device.name ? nlohmann::ordered_json(*device.name) : nlohmann::ordered_json(nullptr);
  return util::write_pretty(json);
}

// "id" is required and must be a UUID; "name" may be missing or null; other members are ignored.
Result<Device> parse(std::string_view text) {
  auto json = TRY(util::parse_strict(text));
  auto id = TRY(util::require_string(json, "id"));
  if (!util::is_uuid(id)) return std::unexpected(error::JsonError("invalid UUID in \"id\""));
  std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  auto name = TRY(util::get_string_or_null(json, "name"));
  return Device{std::move(id), std::move(name)};
}

// Temporaries of the identity file: "device.json.<32 hexadecimal digits>.tmp".
std::string temp_prefix() {
  return fmt::format("{}.", kFileName);
}

std::string temp_name() {
  return temp_prefix() + util::uuid_v4_simple() + ".tmp";
}

}  // namespace

Result<Device> Device::load_or_create(const std::filesystem::path& account_dir) {
  const auto path = account_dir / kFileName;
  Device fresh{util::uuid_v4(), std::nullopt};

  // The identity appears whole or not at all, and never over another one: of two processes
  // starting at once, the first to store its identity wins, however slow it is to write.
  if (TRY(util::create_file_no_replace(path, serialize(fresh), temp_name(), kFileMode))) {
    (void)util::remove_stale_temporaries(account_dir, temp_prefix());  // tried again at the next save
    return fresh;
  }

  std::string reason;
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kReadPause);
    auto text = TRY(util::read_file(path));
    auto device = parse(text);
    if (device) return std::move(*device);
    const auto* json = device.error().get<error::Json>();
    reason = json != nullptr ? json->error.message() : device.error().display();
  }
  spdlog::warn("{} unreadable ({}): a new device identity replaces it", kFileName, reason);
  TRY_VOID(fresh.save(account_dir));
  return fresh;
}

Result<void> Device::save(const std::filesystem::path& account_dir) const {
  TRY_VOID(util::replace_file(account_dir / kFileName, serialize(*this), temp_name(), kFileMode));
  // What saves killed midway left; tried again at the next save.
  (void)util::remove_stale_temporaries(account_dir, temp_prefix());
  return {};
}

std::string Device::display_name(std::string_view first_name) const {
  if (name) return *name;
  auto first = util::trim_white_space(first_name);
  if (!first.empty()) return fmt::format("PC de {}", first);
  return "PC Quelt Desktop";
}

Result<std::string> check_name(std::string_view name) {
  auto trimmed = util::trim_white_space(name);
  auto length = util::count_scalars(trimmed);
  if (length == 0 || length > kMaxNameScalars || !util::is_valid_utf8(trimmed) || has_control(trimmed)) {
    return std::unexpected(error::Error::invalid_input("le nom de l'appareil doit faire 1 à 64 caractères"));
  }
  return std::string(trimmed);
}

}  // namespace quelt::device
