#include "rt/worker_check.hpp"

#include <cstdio>
#include <cstdlib>

#ifndef NDEBUG
// Present when a sanitizer is linked in: the abort then shows where the call came from.
extern "C" void __sanitizer_print_stack_trace() __attribute__((weak));
#endif

namespace quelt::rt {
namespace {

#ifndef NDEBUG
thread_local bool t_worker = false;

// Armed unless QUELT_CHECK_WORKERS=0 (see the header).
bool armed() {
  static const bool on = [] {
    const char* value = std::getenv("QUELT_CHECK_WORKERS");
    return value == nullptr || std::string_view(value) != "0";
  }();
  return on;
}
#endif

}  // namespace

void mark_worker_thread() {
#ifndef NDEBUG
  t_worker = true;
#endif
}

void expect_off_worker([[maybe_unused]] std::string_view what) {
#ifndef NDEBUG
  if (!t_worker || !armed()) return;
  std::fprintf(stderr, "rt: %.*s called on a runtime worker thread: run it on the blocking pool\n",
               static_cast<int>(what.size()), what.data());
  if (__sanitizer_print_stack_trace != nullptr) __sanitizer_print_stack_trace();
  std::abort();
#endif
}

}  // namespace quelt::rt
