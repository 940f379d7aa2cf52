/*
 * Turns one change-feed answer into a Feed, deciding by status first and reading the page only for
 * a 200. parse_feed passes each element of "changes" to change_of, which yields a change or
 * nothing, and the surviving ones keep the answer's order. Reading is lenient: a member of the
 * wrong type counts as missing, so one odd field does not fail the page. No state is kept between
 * calls, and the caller's RelRule alone decides what lies inside the link.
 */
#include "drive/remote/feed.hpp"

#include <fmt/format.h>

#include "drive/remote/helpers.hpp"

namespace quelt::drive::remote {
namespace {

using nlohmann::json;

std::optional<std::string> text(const json& object, const char* name) {
  const auto found = object.find(name);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// Only a JSON true counts: a missing member, the string "true" and the number 1 all read as false.
bool is_true(const json& object, const char* name) {
  const auto found = object.find(name);
  return found != object.end() && *found == json(true);
}

std::optional<RemoteChange> change_of(const json& item, const RelRule& rel_of) {
  if (!item.is_object()) return std::nullopt;
  const auto kind = text(item, "kind");
  RemoteChange change;
  if (kind == "UPSERT") {
    change.kind = ChangeKind::Upsert;
  } else if (kind == "MOVE") {
    change.kind = ChangeKind::Move;
  } else if (kind == "DELETE") {
    change.kind = ChangeKind::Delete;
  } else {
    return std::nullopt;
  }
  change.is_folder = is_true(item, "isFolder");
  // A path outside the link leaves rel_path empty but still sets path, so the change is kept and
  // its entry() is none.
  if (const auto path = text(item, "path")) {
    change.rel_path = rel_of(*path);
    change.path = normalize_path(*path);
  }
  if (const auto old_path = text(item, "oldPath")) {
    change.old_rel_path = rel_of(*old_path);
    change.old_path = normalize_path(*old_path);
  }
  change.id = text(item, "id");
  // A missing, negative or fractional size keeps the default 0.
  if (const auto size = item.find("size"); size != item.end() && size->is_number_unsigned())
    change.size = size->get<std::uint64_t>();
  change.sha256 = text(item, "sha256");
  // "versionId" wins over "etag" when both are strings.
  if (!change.is_folder) {
    change.version = text(item, "versionId");
    if (!change.version) change.version = text(item, "etag");
  }
  change.walk = is_true(item, "walk");
  return change;
}

}  // namespace

std::optional<std::uint64_t> retry_after_seconds(std::string_view value) {
  // The raw value is checked before trimming, so a trailing carriage return refuses it instead of
  // being stripped.
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 32 || byte > 126)) return std::nullopt;
  }
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!value.empty() && blank(value.front())) value.remove_prefix(1);
  while (!value.empty() && blank(value.back())) value.remove_suffix(1);
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t seconds = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so the sum cannot wrap: after 1844674407370955161 a digit 5 still
    // fits (UINT64_MAX), a 6 gives none.
    if (seconds > (UINT64_MAX - digit) / 10) return std::nullopt;
    seconds = seconds * 10 + digit;
  }
  return seconds;
}

Result<Feed> parse_feed(const api::ApiResponse& answer, const RelRule& rel_of) {
  const auto code = error_code(answer);
  if (answer.status == 200) {
    auto body = answer.json<json>();
    if (!body) return std::unexpected(std::move(body).error());
    ChangePage page;
    // JSON that is not an object gives an empty page with no cursor and no further changes, not an
    // error.
    if (body->is_object()) {
      if (const auto changes = body->find("changes"); changes != body->end() && changes->is_array()) {
        for (const auto& item : *changes) {
          if (auto change = change_of(item, rel_of)) page.changes.push_back(std::move(*change));
        }
      }
      page.cursor = text(*body, "cursor").value_or("");
      page.more = is_true(*body, "more");
      page.scope = text(*body, "scope").value_or("");
    }
    return Feed{Feed::Page{std::move(page)}};
  }
  if (answer.status == 403 || answer.status == 404) return Feed{Feed::NoAccess{}};
  if (answer.status == 409 && code == "CHANGES_NOT_TRACKED") return Feed{Feed::NotTracked{}};
  if (answer.status == 410) return Feed{Feed::Gone{}};
  if (answer.status == 429 || answer.status >= 500) {
    const auto header = answer.headers.get("retry-after");
    return Feed{Feed::Busy{header ? retry_after_seconds(*header) : std::nullopt}};
  }
  return std::unexpected(answer.status_error("flux de changements"));
}

}  // namespace quelt::drive::remote
