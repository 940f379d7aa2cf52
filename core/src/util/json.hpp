// Strict JSON reading and conventional writing over nlohmann::json. Nothing here throws, and no
// error text ever quotes the document: a JSON body may hold a token.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "result.hpp"

namespace quelt::util {

// Documents nested deeper than this are refused (the writer and the value's copies recurse).
inline constexpr std::size_t kJsonMaxDepth = 128;

// Parses one JSON document. Refused, with a JsonError naming only the position ("… at line L
// column C"): a syntax error, trailing content, a member name repeated in one object at any depth,
// nesting deeper than kJsonMaxDepth, ill-formed UTF-8 or a lone surrogate in a string.
Result<nlohmann::json> parse_strict(std::string_view text);

// Typed member readers over a JSON object. `get_*`: none when the member is absent, an error when it
// is present with another type (null included). `get_*_or_null`: null counts as absent too.
// `require_*`: absent is an error ("missing field \"name\""). Integers: a float, a negative value for
// an unsigned type, or a value out of the type's range is refused. A non-object `object` is refused.
Result<std::optional<std::string>> get_string(const nlohmann::json& object, std::string_view key);
Result<std::optional<bool>> get_bool(const nlohmann::json& object, std::string_view key);
Result<std::optional<std::uint64_t>> get_u64(const nlohmann::json& object, std::string_view key);
Result<std::optional<std::int64_t>> get_i64(const nlohmann::json& object, std::string_view key);
Result<std::optional<std::uint32_t>> get_u32(const nlohmann::json& object, std::string_view key);
Result<std::optional<std::uint16_t>> get_u16(const nlohmann::json& object, std::string_view key);
Result<std::optional<double>> get_f64(const nlohmann::json& object, std::string_view key);

Result<std::optional<std::string>> get_string_or_null(const nlohmann::json& object, std::string_view key);
Result<std::optional<bool>> get_bool_or_null(const nlohmann::json& object, std::string_view key);
Result<std::optional<std::uint64_t>> get_u64_or_null(const nlohmann::json& object, std::string_view key);
Result<std::optional<std::int64_t>> get_i64_or_null(const nlohmann::json& object, std::string_view key);
Result<std::optional<std::uint32_t>> get_u32_or_null(const nlohmann::json& object, std::string_view key);
Result<std::optional<std::uint16_t>> get_u16_or_null(const nlohmann::json& object, std::string_view key);
Result<std::optional<double>> get_f64_or_null(const nlohmann::json& object, std::string_view key);

Result<std::string> require_string(const nlohmann::json& object, std::string_view key);
Result<bool> require_bool(const nlohmann::json& object, std::string_view key);
Result<std::uint64_t> require_u64(const nlohmann::json& object, std::string_view key);
Result<std::int64_t> require_i64(const nlohmann::json& object, std::string_view key);
Result<std::uint32_t> require_u32(const nlohmann::json& object, std::string_view key);
Result<std::uint16_t> require_u16(const nlohmann::json& object, std::string_view key);
Result<double> require_f64(const nlohmann::json& object, std::string_view key);

// Nested containers, by pointer into `object` (valid while it lives): nullptr when absent for the
// `get_` forms (and when null for `_or_null`); never nullptr from `require_`.
Result<const nlohmann::json*> get_object(const nlohmann::json& object, std::string_view key);
Result<const nlohmann::json*> get_object_or_null(const nlohmann::json& object, std::string_view key);
Result<const nlohmann::json*> require_object(const nlohmann::json& object, std::string_view key);
Result<const nlohmann::json*> get_array(const nlohmann::json& object, std::string_view key);
Result<const nlohmann::json*> get_array_or_null(const nlohmann::json& object, std::string_view key);
Result<const nlohmann::json*> require_array(const nlohmann::json& object, std::string_view key);

// Two-space indent, "key": value, member order kept, [] and {} when empty, no final newline.
// Text is written as UTF-8 (no \u escapes beyond control characters); ill-formed UTF-8 in a string
// is written as U+FFFD.
std::string write_pretty(const nlohmann::ordered_json& value);

// The same without any whitespace.
std::string write_compact(const nlohmann::ordered_json& value);

// `text` as a JSON string appended to `out` exactly as `write_compact` writes it, without building a
// document: for records written by the thousand. False, with nothing appended, when the text is not
// well-formed UTF-8 (only `write_compact` repairs that).
bool append_json_string(std::string& out, std::string_view text);

}  // namespace quelt::util
