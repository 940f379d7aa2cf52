// The crash-report scrubber: nothing personal and no secret leaves the machine in a report. It holds
// the user's consent, the two hooks the crash-report client calls before it records a breadcrumb or
// sends a report, the per-process limit on distinct reports, and the text scrubber that rewrites
// tokens, authorization and cookie headers, JSON web tokens, the service's API keys, secret-looking
// members and key=value pairs, URLs, e-mail addresses, the home directory, paths and document names.
//
// Reports and breadcrumbs are JSON values in the collector's event format. A list member
// ("exception", "breadcrumbs") may be a plain array or an object holding it under "values"; an
// exception's frames are under "stacktrace" → "frames", a log entry's texts under "message" and
// "params".
//
// Nothing here fails: every input, invalid UTF-8 included, yields a text. Should the regular
// expression engine give up on a hostile text (a search limit), that whole text becomes "[retiré]".
#pragma once

#include <atomic>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "util/regex.hpp"

namespace quelt::crash {

// The user's consent to crash reports; off until the process stores the user's choice. Both hooks
// drop everything while it is off. Defined with the scrubber.
extern std::atomic<bool> ENABLED;

// The report hook: none when the report must not be sent (no consent, a failure that cannot unwind,
// a report already sent in this process, or the limit of distinct reports reached); otherwise the
// scrubbed report.
std::optional<nlohmann::json> before_send(nlohmann::json report);

// The breadcrumb hook: none while consent is off, else the breadcrumb with its "message" and "data"
// scrubbed.
std::optional<nlohmann::json> before_breadcrumb(nlohmann::json breadcrumb);

// Removes the server name, the request and all of the user but its id, and scrubs every text of
// the report that can carry personal data (stack traces, types and the logger stay).
void scrub_event(nlohmann::json& report);

// Rewrites each entry of a map by its key: secret keys lose their value, path keys have their text
// reduced to a path shape, everything else is scrubbed as a value.
void scrub_map(nlohmann::json& map);

// Scrubs every text inside a JSON value, at any depth; other scalars stay.
void scrub_value(nlohmann::json& value);

// The text scrubber. The result is valid UTF-8 of at most 1000 characters plus "…".
std::string scrub(std::string_view text);

// Reduces a path to its root and the extension of its last component ("~/…/*.pdf"); system
// paths, source locations and number-like texts stay as they are.
std::string scrub_path(std::string_view path);

// Writes "~" for each occurrence of `home` that ends at a path boundary.
std::string replace_home(std::string_view text, std::string_view home);

// The user's home directory without trailing separators; none when unknown, not UTF-8 or shorter
// than 4 bytes (so that "/" is never replaced).
std::optional<std::string> home_dir();

// The lower-case extension of a file name, when it has a plausible one (1 to 8 ASCII letters and
// digits, at least one letter, after a "." that does not start the name).
std::optional<std::string> extension(std::string_view name);

// Whether a map key names a secret or a content field ("accessToken", "messageId", "auth_code").
bool sensitive_key(std::string_view key);

// Whether a map key names a path or a file name ("filename", "rootDir", "name").
bool path_key(std::string_view key);

// The report's key for de-duplication: its texts with digits masked, its exceptions' types and
// chosen frames, its logger.
std::string fingerprint(const nlohmann::json& report);

namespace detail {

// The rewriting steps of `scrub`, in their order.
enum class Step {
  Bearer,
  Header,
  Jwt,
  QueltKey,
  JsonSecret,
  Pair,
  Assignment,
  Url,
  Email,
  QuotedPath,
  Path,
  Document,
};

// One step over a valid UTF-8 text; an error when the engine gave up.
Result<std::string> apply_step(Step step, std::string_view text, const util::MatchOptions& options = {});

// `scrub` under other search limits, or on the interpreter alone.
std::string scrub(std::string_view text, const util::MatchOptions& options);

}  // namespace detail

}  // namespace quelt::crash
