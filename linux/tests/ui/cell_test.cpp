// test-label: unit
#include "ui/cell.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.hpp"

namespace quelt::ui {
namespace {

TEST(Cell, ReadsCopiesAndChangesInOneStep) {
  Cell<std::vector<std::string>> cell;
  EXPECT_TRUE(cell.get().empty());
  cell.set({"o1"});
  auto copy = cell.get();
  copy.push_back("o2");
  EXPECT_EQ(cell.get(), std::vector<std::string>{"o1"}) << "a read is a copy";
  // The lambda gets the stored vector by reference, and its return value becomes update's own.
  // With o1 stored, pushing o3 gives 2; the o2 pushed to the copy above does not count.
  auto size = cell.update([](std::vector<std::string>& v) {
    v.push_back("o3");
    return v.size();
  });
  EXPECT_EQ(size, 2u);
  EXPECT_EQ(cell.take(), (std::vector<std::string>{"o1", "o3"}));
  EXPECT_TRUE(cell.get().empty());
}

TEST(Cell, AChangeThatReachesTheSameCellIsLoggedAndRefused) {
  test::LogCapture logs;
  Cell<int> cell(1);
  // The lambda captures the very cell it is changing, so both calls inside re-enter it. Each adds
  // one log line and leaves v alone, so 2 remains rather than 5 or 9.
  cell.update([&](int& v) {
    v = 2;
    cell.set(5);  // refused: the change in progress wins
    cell.update([](int& inner) { inner = 9; });
  });
  EXPECT_EQ(cell.get(), 2);
  ASSERT_EQ(logs.lines().size(), 2u);
  // A handler that asks first sees the change and stays out, unlogged.
  bool seen = false;
  cell.update([&](int&) { seen = cell.busy(); });
  EXPECT_TRUE(seen);
  EXPECT_FALSE(cell.busy());
  EXPECT_EQ(logs.lines().size(), 2u);
  EXPECT_EQ(logs.lines()[0], "ui: a context cell replaced while it is being changed");
  EXPECT_EQ(logs.lines()[1], "ui: a context cell changed while it is being changed");
}

}  // namespace
}  // namespace quelt::ui
