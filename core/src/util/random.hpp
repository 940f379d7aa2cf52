// Random bytes fit for secrets: OpenSSL's generator, the kernel's when OpenSSL cannot seed itself.
#pragma once

#include <cstdint>
#include <span>

namespace quelt::util {

// Fills `bytes`. Without either generator no secret or identity can be made safely, so the process
// stops rather than hand out a predictable one.
void fill_random(std::span<std::uint8_t> bytes);

}  // namespace quelt::util
