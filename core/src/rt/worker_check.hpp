// The rule that a runtime's two workers never block, checked in Debug builds: the runtime marks its
// worker threads, and the SQLite wrapper and the blocking file helpers call `expect_off_worker`
// before each blocking call, so a test that runs one on a worker aborts and names it (with the
// stack, under a sanitizer). Armed by default in Debug builds, so every test run checks it;
// QUELT_CHECK_WORKERS=0 turns it off (read once, at the first check). Release builds mark and check
// nothing.
//
//   rt::expect_off_worker("SQLite");   // aborts on a worker thread (Debug)
//
// Threads: each call reads or sets the calling thread's own flag.
#pragma once

#include <string_view>

namespace quelt::rt {

// Marks the calling thread as one of a runtime's workers (Debug builds only).
void mark_worker_thread();
// Armed (Debug builds), aborts with a message naming `what` when called on a marked worker: SQLite,
// files and the keychain belong to the blocking pool.
void expect_off_worker(std::string_view what);

}  // namespace quelt::rt
