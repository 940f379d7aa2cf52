// The small stateless helpers both remote stores share: remote path rules, request pieces
// (idempotency header, JSON and spool bodies, missing ranges), the answers a store makes up for
// the drive lane and their readers, and the settling of server refusals into queue outcomes.
//
// Values put into a request path or query (ids, paths, cursors, versions) are form-encoded one by
// one (url::form_urlencode); organisation and space ids of the request bases go in as they are.
// Every JSON object built here is written compactly with its members in ascending byte order.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api.hpp"
#include "drive/remote/contract.hpp"
#include "drive/remote/records.hpp"
#include "drive/remote/upload_store.hpp"
#include "net/http.hpp"
#include "queue/handler.hpp"
#include "result.hpp"

namespace quelt::drive::remote {

// ---- Remote path rules ----

// The canonical absolute form: empty segments dropped, each segment in NFC, "/" before each; "/"
// when nothing is left. "." and ".." are plain segments here.
std::string normalize_path(std::string_view path);

// `path` relative to `root`, both normalised first: "" for the root itself, the rest below it, none
// outside (byte for byte, so "/ab" is not under "/a").
std::optional<std::string> rel_under(std::string_view root, std::string_view path);

// The text after the last "/" ("" when it ends with one), or the whole text.
std::string_view file_name(std::string_view path);

// One page of a change feed: "{base}?cursor={cursor}&limit=500", or "{base}?limit=500".
std::string feed_path(std::string_view base, const std::optional<std::string>& cursor);

// True for the server's codes that ask for a stronger sign-in ("STEP_UP…", "PASSKEY_REAUTH…").
bool is_step_up(std::string_view code);

// ---- Request pieces ----

// The step's header "idempotency-key": "{key}:{step}"; empty when that is not a header value.
net::Headers idempotency(std::string_view key, std::string_view step);

// The compact JSON text of `value`; Json when it cannot be written.
Result<api::Body> json_body(const nlohmann::json& value);

// Bytes [offset, offset + length) of the spool file, "application/octet-stream".
api::Body spool_body(std::filesystem::path path, std::uint64_t offset, std::uint64_t length);

// The gaps of [0, total) that no received (offset, size) range covers, in ascending order, each
// cut into (offset, length) pieces of at most `piece` bytes. Overlaps and any order are fine.
std::vector<std::pair<std::uint64_t, std::uint64_t>> missing_ranges(
    std::vector<std::pair<std::uint64_t, std::uint64_t>> received, std::uint64_t total, std::uint64_t piece);

// ---- Made-up answers (status, no headers, compact JSON body) ----

// Done with a 200 answer whose body is `value`.
queue::Prepared answer(const nlohmann::json& value);
// 200 {"$dropped": code}: the operation ends without further effect.
api::ApiResponse dropped(std::string_view code);
// 200 {"$dropped": "TOO_LARGE", "$route": route}.
api::ApiResponse dropped_too_large(std::string_view route);
// `status` {"error": code}, for the queue to classify.
api::ApiResponse refusal(std::uint16_t status, std::string_view code);

// The string member "error" of the answer's body; none otherwise.
std::optional<std::string> error_code(const api::ApiResponse& answer);
// The string member "$dropped", respectively "$route", of a body; none otherwise.
std::optional<std::string> dropped_code(std::string_view body);
std::optional<std::string> dropped_route(std::string_view body);

// ---- Settling ----

// The outcome of a server answer outside 2xx: 413 drops "TOO_LARGE"; 409 "NAME_TAKEN" or
// "SOURCE_CHANGED" is a 409 "VERSION_CONFLICT"; 409 "SOURCE_PARENT_NOT_FOUND" and 404
// "FOLDER_NOT_FOUND" drop "PARENT_NOT_FOUND"; anything else is classified as it came.
queue::Prepared settle_refusal(api::ApiResponse answer);

// How the queue reads an answer: sent (classified by its status), done, or wait with a code; a
// version conflict (409 "VERSION_CONFLICT") is sent.
queue::Prepared sent(api::ApiResponse answer);
queue::Prepared done(api::ApiResponse answer);
queue::Prepared wait(std::string_view code);
queue::Prepared conflict();

// The outcome of a source deletion's 2xx answer by its first failed per-path result: none (or only
// paths already gone) is the answer itself; a source that could not be reached is a wait with its
// code; any other code a 409 refusal with it.
queue::Prepared delete_results(api::ApiResponse answer);

// For an answer that announces a server job ({"job": {"id": …}}): records the id as the action's
// job (state loaded or default) and waits "DRIVE_JOB_RUNNING"; without an id waits
// "DRIVE_JOB_UNKNOWN" and stores nothing. A storage failure is the error.
Result<queue::Prepared> start_job(std::string_view body, const UploadStore& uploads, std::string_view key);

// {"etag": version or null, "isFolder", "path", "size"}: the source's answer for an entry.
nlohmann::json entry_json(std::string_view path, const RemoteEntry& entry);

}  // namespace quelt::drive::remote
