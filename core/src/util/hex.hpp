// Bytes as lowercase hexadecimal text, two digits per byte.
#pragma once

#include <string>
#include <string_view>

namespace quelt::util {

std::string hex(std::string_view bytes);

}  // namespace quelt::util
