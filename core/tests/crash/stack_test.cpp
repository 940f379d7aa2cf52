#include "crash/stack.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "util/read_file.hpp"

namespace quelt::crash_stack_test {
namespace {

using crash::Frame;
using crash::Stack;

// Unoptimised builds carry debug information; release builds may have none, and then frames have
// function names from the symbol table but no source location.
#ifdef __OPTIMIZE__
constexpr bool kDebugInfo = false;
#else
constexpr bool kDebugInfo = true;
#endif

[[gnu::noinline]] std::vector<std::uintptr_t> capture_here() {
  auto pcs = crash::current_pcs();
  asm volatile("" ::: "memory");  // keeps the call from becoming a tail call
  return pcs;
}

const Frame* find_function(const Stack& stack, std::string_view part) {
  auto it = std::find_if(stack.begin(), stack.end(), [part](const Frame& f) {
    return f.function && f.function->find(part) != std::string::npos;
  });
  return it == stack.end() ? nullptr : &*it;
}

TEST(CrashStack, SymbolisesThisProcesssStack) {
  auto pcs = capture_here();
  ASSERT_GE(pcs.size(), 3u);
  Stack stack = crash::symbolize(pcs);
  const Frame* frame = find_function(stack, "crash_stack_test::(anonymous namespace)::capture_here");
  ASSERT_NE(frame, nullptr) << crash::stacktrace_json(stack).dump(1);
  EXPECT_TRUE(frame->in_app);
  if (kDebugInfo || frame->filename) {
    EXPECT_EQ(frame->filename, "core/tests/crash/stack_test.cpp");
    EXPECT_TRUE(frame->lineno.has_value());
  }
  // The package is the file name of the module the frame is in: here the test program itself.
  EXPECT_EQ(frame->package, std::filesystem::read_symlink("/proc/self/exe").filename().string());

  nlohmann::json json = crash::stacktrace_json(stack);
  ASSERT_EQ(json["frames"].size(), stack.size());
  // Oldest first: the capturing function is the last frame named.
  EXPECT_EQ(json["frames"].back()["function"], stack.front().function.value_or(""));
}

TEST(CrashStack, SymbolisesThroughAnotherProcesssMappings) {
  auto pcs = capture_here();
  auto maps = util::read_file("/proc/self/maps");
  ASSERT_TRUE(maps.has_value());
  auto located = crash::locate_in_maps(pcs, *maps);
  ASSERT_EQ(located.size(), pcs.size());
  EXPECT_FALSE(located.front().path.empty());
  Stack direct = crash::symbolize(pcs);
  Stack foreign = crash::symbolize_foreign(located);
  ASSERT_EQ(direct.size(), foreign.size());
  for (std::size_t i = 0; i < direct.size(); ++i) {
    EXPECT_EQ(direct[i].function, foreign[i].function) << i;
    EXPECT_EQ(direct[i].lineno, foreign[i].lineno) << i;
  }

  // Another file at the same place (a program updated since) is not read as this one.
  auto other = located;
  for (auto& address : other) address.inode += 1;
  Stack unknown = crash::symbolize_foreign(other);
  EXPECT_EQ(find_function(unknown, "capture_here"), nullptr);
  EXPECT_EQ(unknown.front().address, pcs.front());
}

TEST(CrashStack, InAppFrames) {
  struct Case {
    std::optional<std::string> function;
    std::optional<std::string> filename;
    bool in_app;
  };
  const std::vector<Case> cases = {
      {"quelt::drive::engine::run()", std::nullopt, true},
      {"void quelt::x::f<int>(int)", std::nullopt, true},
      {"std::optional<int> quelt::x::g<int>(int)", std::nullopt, true},
      {"std::vector<quelt::X, std::allocator<quelt::X> >::push_back(quelt::X const&)", std::nullopt, false},
      {"std::function<void (quelt::X)>::operator()(quelt::X) const", std::nullopt, false},
      {"g_main_loop_run", std::nullopt, false},
      {std::nullopt, "/build/tree/core/src/db.cpp", true},
      {std::nullopt, "linux/src/ui/window.cpp", true},
      {"operator()", "/build/tree/core/tests/db_test.cpp", false},
      {std::nullopt, "/usr/include/c++/12/bits/stl_vector.h", false},
      {std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(crash::is_in_app(c.function, c.filename), c.in_app)
        << c.function.value_or("-") << " " << c.filename.value_or("-");
  }
}

TEST(CrashStack, DropsTheReportingMachinery) {
  auto frame = [](std::optional<std::string> function) {
    Frame f;
    f.function = std::move(function);
    return f;
  };
  Stack stack = {frame("quelt::crash::report()"), frame(std::nullopt),
                 frame("std::terminate()"),       frame("__cxa_throw"),
                 frame("quelt::app::fail()"),     frame("main")};
  const std::string_view prefixes[] = {"std::terminate", "__cxa_throw"};
  crash::drop_machinery(stack, prefixes);
  ASSERT_EQ(stack.size(), 2u);
  EXPECT_EQ(stack.front().function, "quelt::app::fail()");

  const std::string_view none[] = {"spdlog::"};
  crash::drop_machinery(stack, none);
  EXPECT_EQ(stack.size(), 2u);
}

}  // namespace
}  // namespace quelt::crash_stack_test
