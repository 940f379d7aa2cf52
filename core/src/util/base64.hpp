// Base64 of RFC 4648 in the two forms the core meets: the standard alphabet with "=" padding
// (keys and nonces from the server, content-security hashes) and the URL-safe alphabet without
// padding (PKCE values, JSON web tokens). Decoding is strict: one text has one byte string.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quelt::util {

enum class Base64Alphabet {
  Standard,  // "+" and "/", padded with "=" to a multiple of four characters
  Url,       // "-" and "_", never padded
};

// Standard alphabet, padded.
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);

// URL-safe alphabet, without padding.
std::string base64url_encode(std::span<const std::uint8_t> bytes);
std::string base64url_encode(std::string_view bytes);

// The bytes of `text`, or none when it is not the canonical encoding of any: a character outside
// the alphabet (white space included), missing or surplus padding for Standard, any "=" for Url, a
// length no encoding has, or bits set in the last character beyond the data it carries.
std::optional<std::string> base64_decode(std::string_view text, Base64Alphabet alphabet);

}  // namespace quelt::util
