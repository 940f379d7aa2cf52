/*
 * Path rules, request pieces and answer settling, built so that server replies and made-up replies
 * share one shape. refusal, dropped and dropped_too_large write small JSON bodies through made_up,
 * and error_code, dropped_code and dropped_route read such bodies back through string_member.
 * settle_refusal and delete_results read a server's answer and either pass it on untouched or
 * replace it with a made-up one or a wait. Only start_job touches storage, through the UploadStore
 * it is given; the rest works on its arguments alone.
 */
#include "drive/remote/helpers.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "drive/names.hpp"
#include "url.hpp"
#include "util/json.hpp"

namespace quelt::drive::remote {
namespace {

using nlohmann::json;

api::ApiResponse made_up(std::uint16_t status, const json& body) {
  // nlohmann::json keeps object members sorted by name, so the text comes out in byte order.
  auto text = util::write_compact(nlohmann::ordered_json(body));
  return api::ApiResponse{status, {}, std::make_shared<const std::string>(std::move(text))};
}

// The body as JSON; null when it does not read.
json body_or_null(std::string_view body) {
  // An unreadable body and a literal JSON null look the same to callers, which is why they test
  // for an object before looking up members.
  auto parsed = util::parse_strict(body);
  if (!parsed) return nullptr;
  return std::move(*parsed);
}

// The text is copied out because the parsed document dies with this call.
std::optional<std::string> string_member(std::string_view body, const char* name) {
  const json parsed = body_or_null(body);
  if (!parsed.is_object()) return std::nullopt;
  const auto found = parsed.find(name);
  if (found == parsed.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}


// The per-path codes of a source that could not be reached: the deletion is tried again later.
constexpr std::array<std::string_view, 6> kUnreachableSource = {
    "SOURCE_TLS_FAILED",   "SOURCE_UNAVAILABLE",  "SOURCE_AUTH_FAILED",
    "SOURCE_READ_FAILED",  "SOURCE_BAD_RESPONSE", "SOURCE_ADDRESS_REFUSED"};

}  // namespace

queue::Prepared sent(api::ApiResponse answer) { return {queue::Prepared::Sent{std::move(answer)}}; }
queue::Prepared done(api::ApiResponse answer) { return {queue::Prepared::Done{std::move(answer)}}; }
queue::Prepared wait(std::string_view code) { return {queue::Prepared::Wait{std::string(code)}}; }
queue::Prepared conflict() { return sent(refusal(409, kVersionConflict)); }

// Walks the path segment by segment; when no slash is left, the end of the text stands in for it
// and the loop finishes after that segment. "a//b/" becomes "/a/b", since the empty segments at
// the double and the trailing slash add nothing.
std::string normalize_path(std::string_view path) {
  std::string out;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    if (slash > start) {
      out += '/';
      out += names::normalize(path.substr(start, slash - start));
    }
    start = slash + 1;
  }
  return out.empty() ? std::string("/") : out;
}

std::optional<std::string> rel_under(std::string_view root, std::string_view path) {
  const std::string r = normalize_path(root);
  const std::string p = normalize_path(path);
  // The top needs its own case: the general test below looks for a "/" right after the root's
  // text, and in "/a" the character after "/" is already "a". Cutting one character gives "a", and
  // "" for "/" itself.
  if (r == "/") return p.substr(1);
  if (p == r) return std::string();
  if (p.size() > r.size() && p.starts_with(r) && p[r.size()] == '/') return p.substr(r.size() + 1);
  return std::nullopt;
}

std::string_view file_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string feed_path(std::string_view base, const std::optional<std::string>& cursor) {
  // A cursor that is present but empty is still sent as "cursor="; only an absent one leaves the
  // parameter out.
  if (cursor) return std::string(base) + "?cursor=" + url::form_urlencode(*cursor) + "&limit=500";
  return std::string(base) + "?limit=500";
}

bool is_step_up(std::string_view code) { return code.starts_with("STEP_UP") || code.starts_with("PASSKEY_REAUTH"); }

net::Headers idempotency(std::string_view key, std::string_view step) {
  std::string value = std::string(key) + ":" + std::string(step);
  // Control characters other than tab, line breaks among them, cannot stand in a header value. The
  // request then carries no idempotency header at all, rather than an altered key that could match
  // another step.
  const bool valid = std::none_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7F;
  });
  if (!valid) return {};
  return net::Headers{{"idempotency-key", std::move(value)}};
}

Result<api::Body> json_body(const nlohmann::json& value) { return api::json_body(value); }

api::Body spool_body(std::filesystem::path path, std::uint64_t offset, std::uint64_t length) {
  api::Body::File file;
  file.path = std::move(path);
  file.content_type = "application/octet-stream";
  file.offset = offset;
  file.length = length;
  return api::Body(std::move(file));
}

// Works in two passes, first the gaps and then the pieces. With total 10, received (0,3) and (5,2)
// and piece 2, the ends are 3 and 7, the gaps [3,5) and [7,10), and the result (3,2), (7,2),
// (9,1).
std::vector<std::pair<std::uint64_t, std::uint64_t>> missing_ranges(
    std::vector<std::pair<std::uint64_t, std::uint64_t>> received, std::uint64_t total, std::uint64_t piece) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // The second member changes meaning here from size to end, and an end past 64 bits is held at
  // the maximum so it cannot wrap to a small number.
  for (auto& [start, size] : received) size = (size > kMax - start) ? kMax : start + size;  // now (start, end)
  std::sort(received.begin(), received.end());

  std::vector<std::pair<std::uint64_t, std::uint64_t>> gaps;  // (start, end)
  std::uint64_t cursor = 0;
  // Everything below cursor is covered or already listed as a gap, which holds only because the
  // ranges are sorted by start. The max keeps cursor from moving back when a short range lies
  // inside a longer one; clamping to total ignores ranges beyond the end.
  for (const auto& [start, end] : received) {
    if (cursor < std::min(start, total)) gaps.emplace_back(cursor, std::min(start, total));
    cursor = std::max(cursor, end);
  }
  if (cursor < total) gaps.emplace_back(cursor, total);

  std::vector<std::pair<std::uint64_t, std::uint64_t>> pieces;
  for (const auto& [start, end] : gaps) {
    for (std::uint64_t at = start; at < end;) {
      // A piece of 0 means uncut. Without this case the length would be 0 and the loop would never
      // advance.
      const std::uint64_t length = piece == 0 ? end - at : std::min(piece, end - at);
      pieces.emplace_back(at, length);
      at += length;
    }
  }
  return pieces;
}

queue::Prepared answer(const nlohmann::json& value) { return done(made_up(200, value)); }

api::ApiResponse dropped(std::string_view code) {
  json body = json::object();
  body[std::string(kDroppedMember)] = std::string(code);
  return made_up(200, body);
}

api::ApiResponse dropped_too_large(std::string_view route) {
  json body = json::object();
  body[std::string(kDroppedMember)] = std::string(kTooLarge);
  body[std::string(kRouteMember)] = std::string(route);
  return made_up(200, body);
}

api::ApiResponse refusal(std::uint16_t status, std::string_view code) {
  json body = json::object();
  body["error"] = std::string(code);
  return made_up(status, body);
}

std::optional<std::string> error_code(const api::ApiResponse& answer) { return string_member(answer.text(), "error"); }
// These literals must stay equal to kDroppedMember and kRouteMember, under which the bodies are
// written.
std::optional<std::string> dropped_code(std::string_view body) { return string_member(body, "$dropped"); }
std::optional<std::string> dropped_route(std::string_view body) { return string_member(body, "$route"); }

// 413 is decided by status alone, so its body may be anything. The other cases need status and
// code together: a 409 with "FOLDER_NOT_FOUND" passes through unchanged.
queue::Prepared settle_refusal(api::ApiResponse answer) {
  const auto code = error_code(answer);
  if (answer.status == 413) return done(dropped(kTooLarge));
  if (answer.status == 409 && (code == "NAME_TAKEN" || code == "SOURCE_CHANGED")) {
    return sent(refusal(409, kVersionConflict));
  }
  if ((answer.status == 409 && code == "SOURCE_PARENT_NOT_FOUND") ||
      (answer.status == 404 && code == "FOLDER_NOT_FOUND")) {
    return done(dropped(kParentNotFound));
  }
  return sent(std::move(answer));
}

// Scans the results in order and stops at the first one that decides. After an ok item and a
// "SOURCE_PATH_NOT_FOUND", a "SOURCE_UNAVAILABLE" gives a wait with that code, and later items are
// not looked at.
queue::Prepared delete_results(api::ApiResponse answer) {
  const json body = body_or_null(answer.text());
  // Points into body, which must therefore outlive the loop.
  const json* results = nullptr;
  if (body.is_object()) {
    if (const auto found = body.find("results"); found != body.end() && found->is_array()) results = &*found;
  }
  if (results == nullptr) return sent(std::move(answer));
  for (const json& item : *results) {
    if (!item.is_object()) continue;
    const auto ok = item.find("ok");
    const auto code = item.find("error");
    if (ok == item.end() || *ok != json(false)) continue;
    if (code == item.end() || !code->is_string()) continue;
    const auto text = code->get<std::string>();
    if (text == "SOURCE_PATH_NOT_FOUND") continue;
    if (std::find(kUnreachableSource.begin(), kUnreachableSource.end(), text) != kUnreachableSource.end()) {
      return wait(text);
    }
    return sent(refusal(409, text));
  }
  return sent(std::move(answer));
}

// Blocks on the store, so coroutines go through start_job_on_pool.
Result<queue::Prepared> start_job(std::string_view body, const UploadStore& uploads, std::string_view key) {
  const json parsed = body_or_null(body);
  std::optional<std::string> id;
  if (parsed.is_object()) {
    const auto job = parsed.find("job");
    if (job != parsed.end() && job->is_object()) {
      const auto found = job->find("id");
      if (found != job->end() && found->is_string()) id = found->get<std::string>();
    }
  }
  if (!id) return wait(kJobUnknown);
  // Loading first keeps whatever else the state already holds for this key; only job_id is
  // replaced. The save comes before the wait is returned, so "DRIVE_JOB_RUNNING" is reported only
  // once the id is stored.
  UploadState state = TRY(uploads.load(key)).value_or(UploadState{});
  state.job_id = std::move(id);
  TRY_VOID(uploads.save(key, state));
  return wait(kJobRunning);
}

nlohmann::json entry_json(std::string_view path, const RemoteEntry& entry) {
  json out = json::object();
  out["path"] = std::string(path);
  out["isFolder"] = entry.is_folder;
  out["size"] = entry.size;
  out["etag"] = entry.version ? json(*entry.version) : json(nullptr);
  return out;
}

// The link root has the relative path "", which is present and so still gives an entry. The kind
// of change is not carried over, so a Delete yields one too.
std::optional<RemoteEntry> RemoteChange::entry() const {
  if (!rel_path) return std::nullopt;
  return RemoteEntry{*rel_path, id, is_folder, size, sha256, version};
}

}  // namespace quelt::drive::remote
