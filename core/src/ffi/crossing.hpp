// How a facade call comes back to the interface: every asynchronous method takes a Reply, which is
// run exactly once, on the interface's main thread, through the MainThread hand-off the interface
// gave the facade. The core itself knows nothing of the interface's main loop.
//
//   auto main = [](ffi::Work work) { /* queue `work` on the GTK main context */ };
//   facade.organisations([](ffi::Outcome<std::vector<ffi::OrganisationInfo>> got) { ... });
//
// A call whose work never finishes (a fault, or the runtime shutting down with the facade) is
// answered Internal "Erreur interne de Quelt Desktop.".
#pragma once

#include "ffi/function.hpp"
#include "ffi/quelt_error.hpp"

namespace quelt::ffi {

// A piece of work handed to the interface's main thread.
using Work = Function<void()>;

// Queues `work` to run on the interface's main thread. It must queue, never run `work` before it
// returns (the facade may call it under its own teardown). Empty: the reply runs on the thread
// that finished the work.
using MainThread = Function<void(Work)>;

template <class T>
using Reply = Function<void(Outcome<T>)>;

}  // namespace quelt::ffi
