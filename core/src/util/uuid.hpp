// Random (version 4) UUIDs for identities, temporary file names and idempotency keys.
#pragma once

#include <string>
#include <string_view>

namespace quelt::util {

// A fresh random UUID, lower-case and hyphenated: "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx" (36 characters).
std::string uuid_v4();

// A fresh random UUID in its simple form: 32 lower-case hexadecimal digits, no hyphens.
std::string uuid_v4_simple();

// True for a hyphenated UUID (8-4-4-4-12 hexadecimal digits, either case); no version is required.
bool is_uuid(std::string_view text);

}  // namespace quelt::util
