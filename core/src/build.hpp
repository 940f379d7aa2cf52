// What this build is: the version and the commit it was built from, named the same way by the
// client identification and the crash reports.
#pragma once

#include <string_view>

namespace quelt::build {

// "0.1.3".
std::string_view version();
// The first 12 hexadecimal digits of the build's commit; "000000000000" outside a checkout.
std::string_view commit();

}  // namespace quelt::build
