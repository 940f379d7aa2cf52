// How a facade call comes back to the interface: every asynchronous method takes a Reply, which is
// run exactly once, on the interface's main thread, through the MainThread hand-off the interface
// gave the facade. The core itself knows nothing of the interface's main loop.
//
//   auto main = [](std::function<void()> work) { /* queue `work` on the GTK main context */ };
//   facade->organisations([](ffi::Outcome<std::vector<ffi::OrganisationInfo>> got) { ... });
//
// A call whose work never finishes (a fault, or the runtime shutting down with the facade) is
// answered Internal "Erreur interne de Quelt Desktop.".
#pragma once

#include <functional>

#include "ffi/quelt_error.hpp"

namespace quelt::ffi {

// Queues `work` to run on the interface's main thread. It must queue, never run `work` before it
// returns (the facade may call it under its own teardown). Empty: the reply runs on the thread
// that finished the work.
using MainThread = std::function<void(std::function<void()>)>;

template <class T>
using Reply = std::function<void(Outcome<T>)>;

}  // namespace quelt::ffi
