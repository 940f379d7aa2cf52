/*
 * Keeps the progress of each upload as one JSON text per key in the drive_upload table, so that a
 * later attempt can go on from it. save writes the whole state and load rebuilds it, through a
 * serialize and deserialize pair that must agree on member names and forms. Every store call takes
 * the state lock for its single SQL statement, with the JSON work done outside the lock. Reading
 * is strict, but load reports a text it cannot read as no state at all.
 */
#include "drive/remote/upload_store.hpp"

#include <fmt/format.h>

#include <charconv>
#include <nlohmann/json.hpp>
#include <type_traits>

#include "util/json.hpp"

namespace quelt::drive::remote {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

error::Error wrong_member(std::string_view key, std::string_view expected) {
  return error::Error(error::JsonError(fmt::format("invalid value for \"{}\": expected {}", key, expected)));
}

// An absent value is written as null, not left out; the matching reads use get_string_or_null.
template <class T>
ordered_json or_null(const std::optional<T>& value) {
  if (!value) return nullptr;
  return ordered_json(*value);
}

template <class Map>
ordered_json object_of(const Map& map) {
  ordered_json o = ordered_json::object();
  for (const auto& [name, value] : map) {
    // JSON member names are texts, so numeric part numbers are written in decimal, and part_number
    // turns them back.
    if constexpr (std::is_same_v<typename Map::key_type, std::string>) {
      o[name] = value;
    } else {
      o[std::to_string(name)] = value;
    }
  }
  return o;
}

std::optional<std::uint64_t> part_number(std::string_view text) {
  std::uint64_t number = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  // from_chars stops at the first character that is not a digit, so the end is checked as well:
  // "12a" is refused, as are "-1", "+1" and a number too large for 64 bits. "01" is accepted and
  // gives 1.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

// An object whose members are all texts; absent gives an empty map.
Result<const json*> text_members(const json& o, std::string_view key) {
  // The pointer leads into o, which must outlive it. Null means the member is absent, and both
  // readers below turn that into an empty map.
  const auto* member = TRY(util::get_object(o, key));
  if (member == nullptr) return member;
  for (const auto& item : member->items()) {
    if (!item.value().is_string()) return std::unexpected(wrong_member(key, "an object of texts"));
  }
  return member;
}

Result<std::map<std::string, std::string>> read_texts(const json& o, std::string_view key) {
  std::map<std::string, std::string> out;
  const auto* member = TRY(text_members(o, key));
  if (member == nullptr) return out;
  for (const auto& item : member->items()) out.emplace(item.key(), item.value().get<std::string>());
  return out;
}

Result<std::map<std::uint64_t, std::string>> read_parts(const json& o, std::string_view key) {
  std::map<std::uint64_t, std::string> out;
  const auto* member = TRY(text_members(o, key));
  if (member == nullptr) return out;
  for (const auto& item : member->items()) {
    const auto number = part_number(item.key());
    if (!number) return std::unexpected(wrong_member(key, "part numbers in decimal"));
    // Two spellings of one number ("1", "01") would be a repeated member.
    if (!out.emplace(*number, item.value().get<std::string>()).second) {
      return std::unexpected(wrong_member(key, "each part number once"));
    }
  }
  return out;
}

}  // namespace

std::string UploadState::serialize() const {
  // The ordered type writes members in the order they are set here. A new field has to be added
  // both here and in deserialize, or it is lost between attempts.
  ordered_json o = ordered_json::object();
  o["uploadId"] = upload_id;
  o["versionId"] = version_id;
  o["noncePrefix"] = or_null(nonce_prefix);
  o["putUrl"] = or_null(put_url);
  o["partCount"] = part_count;
  o["partPlainBytes"] = part_plain_bytes;
  o["headers"] = object_of(headers);
  o["partUrls"] = object_of(part_urls);
  o["parts"] = object_of(parts);
  o["sent"] = sent;
  o["attempted"] = attempted;
  o["nasUpload"] = or_null(nas_upload);
  o["jobId"] = or_null(job_id);
  o["locked"] = locked;
  o["failed"] = failed;
  return util::write_compact(o);
}

// One bad member fails the whole state, so callers never get a half-filled one.
Result<UploadState> UploadState::deserialize(std::string_view text) {
  const json o = TRY(util::parse_strict(text));
  if (!o.is_object()) return std::unexpected(error::Error(error::JsonError("invalid type: expected an object")));
  UploadState state;
  state.upload_id = TRY(util::get_string(o, "uploadId")).value_or("");
  state.version_id = TRY(util::get_string(o, "versionId")).value_or("");
  state.nonce_prefix = TRY(util::get_string_or_null(o, "noncePrefix"));
  state.put_url = TRY(util::get_string_or_null(o, "putUrl"));
  // The fallback is 0 here, unlike the 1 and the cipher's chunk size that plan_state gives a fresh
  // plan.
  state.part_count = TRY(util::get_u64(o, "partCount")).value_or(0);
  state.part_plain_bytes = TRY(util::get_u64(o, "partPlainBytes")).value_or(0);
  state.headers = TRY(read_texts(o, "headers"));
  state.part_urls = TRY(read_parts(o, "partUrls"));
  state.parts = TRY(read_parts(o, "parts"));
  state.sent = TRY(util::get_bool(o, "sent")).value_or(false);
  state.attempted = TRY(util::get_bool(o, "attempted")).value_or(false);
  state.nas_upload = TRY(util::get_string_or_null(o, "nasUpload"));
  state.job_id = TRY(util::get_string_or_null(o, "jobId"));
  state.locked = TRY(util::get_u32(o, "locked")).value_or(0);
  state.failed = TRY(util::get_u32(o, "failed")).value_or(0);
  return state;
}

Result<std::optional<UploadState>> UploadStore::load(std::string_view key) const {
  // Declared outside the block so that the lock is released before the text is parsed.
  std::optional<std::string> text;
  {
    auto conn = m_state->lock();
    text = TRY(conn->query_optional<std::string>("SELECT state FROM drive_upload WHERE key = ?1", key));
  }
  if (!text) return std::optional<UploadState>{};
  auto state = UploadState::deserialize(*text);
  // A database error is returned above, but an unreadable text is not an error: the upload looks
  // as if it had never been saved. The row stays until the next save or forget for this key.
  if (!state) return std::optional<UploadState>{};
  return std::optional<UploadState>(std::move(*state));
}

Result<void> UploadStore::save(std::string_view key, const UploadState& state) const {
  // Built before the lock is taken, to hold it only for the statement.
  const std::string text = state.serialize();
  auto conn = m_state->lock();
  // An existing row has its whole text replaced, not merged, so callers pass the complete state
  // and not just what changed.
  TRY_VOID(conn->execute(
      "INSERT INTO drive_upload (key, state) VALUES (?1, ?2) ON CONFLICT (key) DO UPDATE SET state = excluded.state",
      key, text));
  return {};
}

Result<void> UploadStore::forget(std::string_view key) const {
  auto conn = m_state->lock();
  // Deleting a key that has no row succeeds, so forgetting twice does no harm.
  TRY_VOID(conn->execute("DELETE FROM drive_upload WHERE key = ?1", key));
  return {};
}

}  // namespace quelt::drive::remote
