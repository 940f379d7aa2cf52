/*
 * Pins down the rules callers rely on in the small value types and time helpers of the ffi layer:
 * who owns a callable or object, when it is destroyed, what a moved-from holder looks like and how
 * times round. The tests share no state. Ownership is observed from outside, through counters, a
 * weak pointer and move-only arguments.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ffi/function.hpp"
#include "ffi/owned.hpp"
#include "ffi/unix_millis.hpp"

namespace quelt::ffi {
namespace {

TEST(FaceFunction, ACopyCallsItsOwnCopyOfTheCallable) {
  Function<int()> count = [n = 0]() mutable { return ++n; };
  EXPECT_EQ(count(), 1);
  // The copy starts from the counter as it stands, n = 1, so it gives 2 and 3 while the original
  // next gives 2. With a shared callable the original would give 4.
  Function<int()> copy = count;
  EXPECT_EQ(copy(), 2);
  EXPECT_EQ(copy(), 3);
  EXPECT_EQ(count(), 2) << "the original kept its own state";
}

TEST(FaceFunction, MovedFromAndNullAreEmpty) {
  Function<void(std::string)> said = [](const std::string&) {};
  EXPECT_TRUE(said);
  Function<void(std::string)> taken = std::move(said);
  EXPECT_TRUE(taken);
  EXPECT_FALSE(said);  // NOLINT: the state of a moved-from Function is part of its contract
  taken = nullptr;
  EXPECT_FALSE(taken);
  EXPECT_FALSE(Function<void()>());
}

TEST(FaceFunction, ArgumentsMoveThrough) {
  std::vector<std::unique_ptr<int>> got;
  // unique_ptr cannot be copied, so this compiles only if the argument is moved all the way to the
  // callable.
  Function<void(std::unique_ptr<int>)> keep = [&got](std::unique_ptr<int> value) { got.push_back(std::move(value)); };
  keep(std::make_unique<int>(7));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(*got[0], 7);
}

TEST(FaceFunction, TheCallableIsReleasedWithItsLastHolder) {
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  {
    // The pointer moves into the lambda, leaving the two holders as its only owners: clearing one
    // leaves one, and the end of the block leaves none.
    Function<void()> holder = [alive = std::move(alive)] {};
    Function<void()> copy = holder;
    holder = nullptr;
    EXPECT_FALSE(watch.expired()) << "the copy still holds its own";
  }
  EXPECT_TRUE(watch.expired());
}

struct Base {
  // Virtual, so deleting through Base reaches the destructor that counts.
  virtual ~Base() = default;
};
struct Counted final : Base {
  explicit Counted(int& dropped) : m_dropped(dropped) {}
  ~Counted() override { ++m_dropped; }
  int& m_dropped;
};

TEST(FaceOwned, DeletesOnceThroughItsBaseAndReleasesOnRequest) {
  int dropped = 0;
  {
    Owned<Base> owned = make_owned<Counted>(dropped);
    // Two holders leave scope but only one owns the object, so the count is 1.
    Owned<Base> moved = std::move(owned);
    EXPECT_FALSE(owned);  // NOLINT: a moved-from Owned is empty
    EXPECT_TRUE(moved);
  }
  EXPECT_EQ(dropped, 1);

  Owned<Base> given = make_owned<Counted>(dropped);
  // After release the caller must delete the object. The unique_ptr does so with plain delete,
  // raising the count from 1 to 2 only at reset.
  std::unique_ptr<Base> taken(given.release());
  EXPECT_FALSE(given);
  EXPECT_EQ(dropped, 1);
  taken.reset();
  EXPECT_EQ(dropped, 2);
}

TEST(FaceTimes, MillisecondsSinceTheEpochRoundDown) {
  using std::chrono::system_clock;
  struct Case {
    system_clock::time_point time;
    UnixMillis millis;
  };
  const Case cases[] = {
      {system_clock::time_point{}, 0},
      {system_clock::time_point{std::chrono::seconds(1'700'000'000)}, 1'700'000'000'000},
      {system_clock::time_point{std::chrono::microseconds(1'999)}, 1},
      {system_clock::time_point{std::chrono::microseconds(-1)}, -1},  // before 1970: down, not toward zero
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unix_millis(c.time), c.millis) << c.millis;
    // A whole number of milliseconds survives the way to a time point and back, negative values
    // included.
    EXPECT_EQ(unix_millis(wall_time(c.millis)), c.millis) << c.millis;
  }
  // An empty optional stays empty instead of becoming 0, which is a valid time.
  EXPECT_EQ(unix_millis(std::optional<system_clock::time_point>()), std::nullopt);
}

}  // namespace
}  // namespace quelt::ffi
