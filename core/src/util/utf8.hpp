// UTF-8 checks and repairs for text that comes from outside (files, the server, the file system).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quelt::util {

// Well-formed UTF-8 as RFC 3629 defines it: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// The text with each maximal ill-formed subsequence replaced by one U+FFFD, as a lossy decoder does.
// Valid input comes back unchanged.
std::string to_valid_utf8(std::string_view text);

// The longest prefix of at most `max_bytes` bytes that does not end inside a scalar value.
std::string_view truncate_bytes(std::string_view text, std::size_t max_bytes);

// The number of scalar values; each ill-formed subsequence counts as one (its U+FFFD).
std::size_t count_scalars(std::string_view text);

// The prefix holding at most `max_scalars` scalar values (ill-formed subsequences count as one each).
std::string_view truncate_scalars(std::string_view text, std::size_t max_scalars);

// The byte length of the unit that starts at `at` (< size): one scalar value, or one maximal
// ill-formed subsequence, which counts as one character wherever scalars are counted.
std::size_t unit_length(std::string_view text, std::size_t at);

// The byte length of the Unicode White_Space character that starts at `at`, or 0 when none does.
std::size_t white_space_length(std::string_view text, std::size_t at);

// The text without the Unicode White_Space characters at either end; any bytes are accepted, and
// only whole, well-formed white-space characters are removed.
std::string_view trim_white_space(std::string_view text);

}  // namespace quelt::util
