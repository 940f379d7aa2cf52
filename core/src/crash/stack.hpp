// Stacks of crash reports: program counters taken from the running thread, turned into frames
// with function, source file and line from the program's debug information where it has any.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quelt::crash {

// One frame, innermost-first order in a Stack.
struct Frame {
  std::uintptr_t address = 0;           // the program counter as the crashed or capturing process saw it
  std::optional<std::string> function;  // demangled
  std::optional<std::string> filename;  // project sources relative to the source tree ("core/src/…")
  std::optional<unsigned> lineno;
  std::optional<std::string> package;  // the file name of the executable or library
  bool in_app = false;
};

using Stack = std::vector<Frame>;

// The program counters of the calling thread, innermost first, without this function's own frame
// and `skip` more. At most `max` of them.
std::vector<std::uintptr_t> current_pcs(std::size_t skip = 0, std::size_t max = 128);

// Frames for program counters of this process: `pcs[0]` is taken as the exact instruction when
// `first_exact`, every other one as a return address. Inlined calls become frames of their own.
Stack symbolize(std::span<const std::uintptr_t> pcs, bool first_exact = false);

// A frame of a library loaded at another address or in another process: the module's path and the
// offset of the instruction in that file. Symbolised through this process's mapping of the same file
// when it is mapped here and is the same file (device and inode); else address and package only.
struct ModuleAddress {
  std::uintptr_t address = 0;  // as the other process saw it
  std::string path;            // empty when unknown
  std::uint64_t file_offset = 0;
  std::string device;  // "fd:01" as the mappings list shows it
  std::uint64_t inode = 0;
};
Stack symbolize_foreign(std::span<const ModuleAddress> pcs, bool first_exact = false);

// Finds each program counter's module in a copy of another process's "/proc/self/maps".
std::vector<ModuleAddress> locate_in_maps(std::span<const std::uintptr_t> pcs, std::string_view maps);

// Removes the reporting machinery from the top of a captured stack: the innermost frames up to and
// including the outermost one, among the innermost 64, whose qualified name (return type aside)
// begins with one of `prefixes`. Nothing goes when none does.
void drop_machinery(Stack& stack, std::span<const std::string_view> prefixes);

// The qualified name of a demangled function, without the return type a template's name begins with.
std::string_view qualified_name(std::string_view function);

// Ours: a function of namespace quelt, or a file of the core's or the desktop application's sources.
bool is_in_app(std::optional<std::string_view> function, std::optional<std::string_view> filename);

// "core/src/x.cpp" for ".../core/src/x.cpp"; the same for linux/src and the two test trees.
std::string source_relative(std::string_view path);

// The event's "stacktrace" member: {"frames": [...]}, oldest frame first.
nlohmann::json stacktrace_json(const Stack& stack);

}  // namespace quelt::crash
