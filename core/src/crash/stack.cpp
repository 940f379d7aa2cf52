/*
 * Collects instruction addresses by unwinding and turns them into named frames, then into the JSON
 * of a report's stack trace. Addresses of this process go straight to symbolize. Those of another
 * process first pass through locate_in_maps, which restates each as a file and an offset, and
 * symbolize_foreign then finds the same place in this process's own mappings. Both routes end in
 * append_frames, which asks the one shared libbacktrace state for names and lines. Stacks run from
 * the innermost frame outwards until stacktrace_json reverses them.
 */
#include "crash/stack.hpp"

#include <backtrace.h>
#include <cxxabi.h>
#include <dlfcn.h>
#include <fmt/format.h>
#include <unwind.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "crash/scrubber.hpp"
#include "util/read_file.hpp"

namespace quelt::crash {
namespace {

// State handed through the unwinder's void pointer. The vector belongs to current_pcs and outlives
// the walk.
struct Collect {
  std::vector<std::uintptr_t>* pcs;
  std::size_t skip;
  std::size_t max;
};

_Unwind_Reason_Code collect_pc(_Unwind_Context* context, void* data) {
  auto* collect = static_cast<Collect*>(data);
  // Skipped frames are counted off before the limit is tested, so they take no room from max.
  if (collect->skip > 0) {
    --collect->skip;
    return _URC_NO_REASON;
  }
  if (collect->pcs->size() >= collect->max) return _URC_END_OF_STACK;
  auto pc = static_cast<std::uintptr_t>(_Unwind_GetIP(context));
  if (pc == 0) return _URC_END_OF_STACK;
  collect->pcs->push_back(pc);
  return _URC_NO_REASON;
}

// A failed lookup only leaves the caller's result empty, and append_frames then still emits a
// frame with the bare address.
void ignore_error(void*, const char*, int) {}

// Created once: libbacktrace keeps what it read of the debug information for later lookups.
backtrace_state* state() {
  static backtrace_state* shared = backtrace_create_state(nullptr, 1, ignore_error, nullptr);
  return shared;
}

std::string demangle(const char* name) {
  int status = 0;
  // __cxa_demangle allocates its result with malloc, hence std::free as the deleter. A name it
  // rejects comes back unchanged.
  std::unique_ptr<char, decltype(&std::free)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                  &std::free);
  if (status == 0 && out) return out.get();
  return name;
}

struct Location {
  std::optional<std::string> function;
  std::optional<std::string> filename;
  std::optional<unsigned> lineno;
};

// libbacktrace calls this once for each function at the address, inlined ones first. Returning 0
// asks for the next one; any other value would end the lookup.
int on_pcinfo(void* data, std::uintptr_t, const char* filename, int lineno, const char* function) {
  auto* locations = static_cast<std::vector<Location>*>(data);
  if (filename == nullptr && function == nullptr) return 0;
  Location location;
  if (function != nullptr) location.function = demangle(function);
  if (filename != nullptr) {
    // Stack traces are not scrubbed: a library built under the user's home must not show it.
    std::string relative = source_relative(filename);
    if (auto home = home_dir()) relative = replace_home(relative, *home);
    location.filename = std::move(relative);
  }
  if (lineno > 0) location.lineno = static_cast<unsigned>(lineno);
  locations->push_back(std::move(location));
  return 0;
}

void on_syminfo(void* data, std::uintptr_t, const char* symname, std::uintptr_t, std::uintptr_t) {
  if (symname != nullptr) *static_cast<std::optional<std::string>*>(data) = demangle(symname);
}

std::optional<std::string> package_of(std::uintptr_t pc) {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(pc), &info) == 0 || info.dli_fname == nullptr) return std::nullopt;
  std::string_view path = info.dli_fname;
  if (path.empty()) return std::nullopt;
  // Keeps the file name alone, so the directory the module was loaded from stays out of the frame.
  // Without a slash, rfind gives npos, and npos + 1 wraps to 0, which keeps the whole text.
  return std::string(path.substr(path.rfind('/') + 1));
}

std::string_view basename(std::string_view path) {
  return path.substr(path.rfind('/') + 1);
}

// Frames of one instruction of this process: the inlined calls first, then the function itself.
void append_frames(Stack& stack, std::uintptr_t reported, std::uintptr_t local, bool exact,
                   std::optional<std::string> package) {
  // A return address points behind its call, perhaps already at the next line or function. One
  // byte back lies inside the call: a 5-byte call at 0x1000 returns to 0x1005, and 0x1004 is
  // looked up. An exact address is the instruction itself and is used as it is. Zero means no
  // local address and must not wrap.
  std::uintptr_t lookup = exact || local == 0 ? local : local - 1;
  std::vector<Location> locations;
  if (backtrace_state* s = state(); s != nullptr && local != 0) {
    backtrace_pcinfo(s, lookup, on_pcinfo, ignore_error, &locations);
    // The debug information often names a function without its namespace or class; the symbol
    // table has the full name of the function that holds the instruction (the last location, after
    // the calls inlined into it).
    std::optional<std::string> symbol;
    backtrace_syminfo(s, lookup, on_syminfo, ignore_error, &symbol);
    if (symbol) {
      if (locations.empty()) locations.emplace_back();
      locations.back().function = std::move(symbol);
    }
  }
  // Every address yields at least one frame, even with nothing known about it.
  if (locations.empty()) locations.emplace_back();
  for (Location& location : locations) {
    Frame frame;
    frame.address = reported;
    // Must run before the two moves below, which empty the strings it reads.
    frame.in_app = is_in_app(location.function, location.filename);
    frame.function = std::move(location.function);
    frame.filename = std::move(location.filename);
    frame.lineno = location.lineno;
    frame.package = package;
    stack.push_back(std::move(frame));
  }
}

// One executable line of a maps file. The range is half-open: end is the first address behind it.
struct Mapping {
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
  std::uint64_t offset = 0;
  std::string device;
  std::uint64_t inode = 0;
  std::string path;
};

// Succeeds only when the whole text is hexadecimal; empty text, trailing characters and overflow
// all fail.
template <class T>
bool parse_hex(std::string_view text, T& out) {
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
  return ec == std::errc() && ptr == text.data() + text.size();
}

std::optional<Mapping> parse_mapping(std::string_view line) {
  // "start-end perms offset dev inode   path"
  auto next_field = [&line]() -> std::string_view {
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    auto space = line.find(' ');
    std::string_view field = line.substr(0, space);
    line.remove_prefix(space == std::string_view::npos ? line.size() : space);
    return field;
  };
  Mapping mapping;
  std::string_view range = next_field();
  std::string_view perms = next_field();
  std::string_view offset = next_field();
  std::string_view device = next_field();
  std::string_view inode = next_field();
  auto dash = range.find('-');
  // Only executable mappings can hold an instruction, so "r-xp" passes and "r--p" is dropped.
  if (dash == std::string_view::npos || perms.size() < 3 || perms[2] != 'x') return std::nullopt;
  if (!parse_hex(range.substr(0, dash), mapping.start) || !parse_hex(range.substr(dash + 1), mapping.end) ||
      !parse_hex(offset, mapping.offset)) {
    return std::nullopt;
  }
  auto [ptr, ec] = std::from_chars(inode.data(), inode.data() + inode.size(), mapping.inode);
  if (ec != std::errc()) return std::nullopt;
  mapping.device = std::string(device);
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  // The rest of the line is taken whole, because a path may contain spaces. It is empty for an
  // anonymous mapping.
  mapping.path = std::string(line);
  return mapping;
}

std::vector<Mapping> executable_mappings(std::string_view maps) {
  std::vector<Mapping> mappings;
  while (!maps.empty()) {
    auto newline = maps.find('\n');
    std::string_view line = maps.substr(0, newline);
    maps.remove_prefix(newline == std::string_view::npos ? maps.size() : newline + 1);
    if (auto mapping = parse_mapping(line)) mappings.push_back(std::move(*mapping));
  }
  return mappings;
}

}  // namespace

std::vector<std::uintptr_t> current_pcs(std::size_t skip, std::size_t max) {
  std::vector<std::uintptr_t> pcs;
  // The reservation is capped so that a huge max does not allocate memory up front.
  pcs.reserve(std::min<std::size_t>(max, 64));
  // The extra one skips the frame of current_pcs itself, so a skip of 0 starts at its caller.
  Collect collect{&pcs, skip + 1, max};
  _Unwind_Backtrace(collect_pc, &collect);
  return pcs;
}

Stack symbolize(std::span<const std::uintptr_t> pcs, bool first_exact) {
  Stack stack;
  for (std::size_t i = 0; i < pcs.size(); ++i) {
    append_frames(stack, pcs[i], pcs[i], first_exact && i == 0, package_of(pcs[i]));
  }
  return stack;
}

// Gives one entry per address, in the same order; symbolize_foreign relies on that to know which
// one is first. An address outside any file mapping, such as one in "[vdso]", keeps only its
// number.
std::vector<ModuleAddress> locate_in_maps(std::span<const std::uintptr_t> pcs, std::string_view maps) {
  std::vector<Mapping> mappings = executable_mappings(maps);
  std::vector<ModuleAddress> located;
  for (std::uintptr_t pc : pcs) {
    ModuleAddress address;
    address.address = pc;
    for (const Mapping& m : mappings) {
      if (pc >= m.start && pc < m.end && !m.path.empty() && m.path.front() == '/') {
        address.path = m.path;
        // With a mapping at 0x7f0000001000 of file offset 0x1000, the address 0x7f0000001234
        // becomes file offset 0x1234.
        address.file_offset = pc - m.start + m.offset;
        address.device = m.device;
        address.inode = m.inode;
        break;
      }
    }
    located.push_back(std::move(address));
  }
  return located;
}

Stack symbolize_foreign(std::span<const ModuleAddress> pcs, bool first_exact) {
  // If the file can't be read there are no mappings, and the frames keep just their address and
  // package.
  std::string maps = util::read_file("/proc/self/maps").value_or(std::string());
  std::vector<Mapping> here = executable_mappings(maps);
  Stack stack;
  for (std::size_t i = 0; i < pcs.size(); ++i) {
    const ModuleAddress& pc = pcs[i];
    std::uintptr_t local = 0;
    for (const Mapping& m : here) {
      // Device and inode must match too, since a file replaced under the same path would give
      // wrong names. The offset is compared before the subtraction, which is unsigned and would
      // otherwise wrap.
      if (!pc.path.empty() && m.path == pc.path && m.device == pc.device && m.inode == pc.inode &&
          pc.file_offset >= m.offset && pc.file_offset - m.offset < m.end - m.start) {
        local = static_cast<std::uintptr_t>(m.start + (pc.file_offset - m.offset));
        break;
      }
    }
    std::optional<std::string> package;
    if (!pc.path.empty()) package = std::string(basename(pc.path));
    // The frame shows the address from the other process, while the lookup uses the local one.
    append_frames(stack, pc.address, local, first_exact && i == 0, std::move(package));
  }
  return stack;
}

// Skips a leading return type: "void quelt::f<int, char>(int)" gives "quelt::f<int, char>(int)".
// Spaces inside template arguments don't count, thanks to the depth. The result is a view into the
// argument.
std::string_view qualified_name(std::string_view function) {
  std::string_view head = function.substr(0, function.find('('));
  int depth = 0;
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '<') ++depth;
    if (head[i] == '>') --depth;
    if (head[i] == ' ' && depth == 0) return function.substr(i + 1);
  }
  return function;
}

// Removes everything up to the last frame that matches a prefix, including unmatched or nameless
// frames in between. If frames 1 and 3 of five match, counted from 0, only frame 4 remains.
// Without a match the stack stays whole.
void drop_machinery(Stack& stack, std::span<const std::string_view> prefixes) {
  // Bounds the search, so a match deeper in the stack can't remove the frames above it.
  constexpr std::size_t kSearched = 64;
  std::size_t drop = 0;
  for (std::size_t i = 0; i < stack.size() && i < kSearched; ++i) {
    if (!stack[i].function) continue;
    std::string_view name = qualified_name(*stack[i].function);
    if (std::any_of(prefixes.begin(), prefixes.end(),
                    [name](std::string_view p) { return name.starts_with(p); })) {
      drop = i + 1;
    }
  }
  stack.erase(stack.begin(), stack.begin() + static_cast<std::ptrdiff_t>(drop));
}

// The name must start with the namespace, so a library template that merely takes one of its types
// as an argument doesn't count by name.
bool is_in_app(std::optional<std::string_view> function, std::optional<std::string_view> filename) {
  if (function && qualified_name(*function).starts_with("quelt::")) return true;
  if (filename) {
    std::string relative = source_relative(*filename);
    if (relative.starts_with("core/src/") || relative.starts_with("linux/src/")) return true;
  }
  return false;
}

std::string source_relative(std::string_view path) {
  static constexpr std::array<std::string_view, 4> kTrees{"core/src/", "linux/src/", "core/tests/",
                                                          "linux/tests/"};
  for (std::string_view tree : kTrees) {
    if (path.starts_with(tree)) return std::string(path);
  }
  std::size_t best = std::string_view::npos;
  for (std::string_view tree : kTrees) {
    std::string marker(1, '/');  // not "/" + tree: g++ 12 warns wrongly on that at -O3
    marker += tree;
    auto at = path.rfind(marker);
    // The rightmost tree wins, as a checkout may itself lie below such a directory:
    // "/home/u/linux/src/quelt/core/src/a.cpp" gives "core/src/a.cpp". The leading slash in the
    // marker keeps "mycore/src/" from matching.
    if (at != std::string_view::npos && (best == std::string_view::npos || at > best)) best = at;
  }
  if (best != std::string_view::npos) return std::string(path.substr(best + 1));
  return std::string(path);
}

nlohmann::json stacktrace_json(const Stack& stack) {
  nlohmann::json frames = nlohmann::json::array();
  // The event format wants the outermost call first, the reverse of a Stack. Unknown values are
  // left out rather than written as null.
  for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
    nlohmann::json frame;
    frame["instruction_addr"] = fmt::format("0x{:x}", it->address);
    if (it->function) frame["function"] = *it->function;
    if (it->filename) frame["filename"] = *it->filename;
    if (it->lineno) frame["lineno"] = *it->lineno;
    if (it->package) frame["package"] = *it->package;
    frame["in_app"] = it->in_app;
    frames.push_back(std::move(frame));
  }
  return nlohmann::json{{"frames", std::move(frames)}};
}

}  // namespace quelt::crash
