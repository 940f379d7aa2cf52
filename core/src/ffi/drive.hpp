// The drive handle a signed-in state holds. The drive runtime (drive/runtime/) is the handle itself:
// the facade's drive calls (ffi/drive*.cpp) only cross threads into it and answer what it gives, so
// a class of its own here would only repeat the runtime's calls.
#pragma once

#include "drive/runtime/runtime.hpp"

namespace quelt::ffi::drive {

using Drive = quelt::drive::runtime::Runtime;

}  // namespace quelt::ffi::drive
