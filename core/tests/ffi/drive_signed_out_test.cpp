// test-label: net
// The facade tells a signed-in state's drive that its account signed out whichever way the state
// ends: replaced by a new sign-in, logged out, or left when the facade goes. The test keeps each
// state alive itself, so only the facade's own call can have signed its status feed out.
#include <gtest/gtest.h>

#include <memory>

#include "drive/runtime/runtime.hpp"
#include "drive/runtime/status.hpp"
#include "support/facade_world.hpp"

namespace quelt::ffi::drive {
namespace {

using namespace quelt::ffi::test_world;

TEST(DriveSignedOutTest, EveryEndOfASignedInStateSignsItsStatusFeedOut) {
  World world;
  world.service.set_fallback(Response::json(500, R"({"error":"INTERNAL"})"));
  world.drive_options.watch = false;
  world.drive_options.follow_interval = 1h;
  world.open_facade(false);
  auto signed_in = [&]() -> std::shared_ptr<Signed> {
    auto account = world.login();
    EXPECT_TRUE(account) << describe(account);
    return *quelt::ffi::signed_in(*world.facade);
  };
  auto token = [](const std::shared_ptr<Signed>& state) { return state->drive().shared()->feed()->token(); };

  auto first = signed_in();
  EXPECT_FALSE(token(first).cancelled());
  auto second = signed_in();
  EXPECT_TRUE(token(first).cancelled()) << "replaced by a new sign-in";
  EXPECT_FALSE(token(second).cancelled());

  (void)world.call<void>([&](auto reply) { world.facade->logout(std::move(reply)); });
  EXPECT_TRUE(token(second).cancelled()) << "logged out";

  auto third = signed_in();
  EXPECT_FALSE(token(third).cancelled());
  world.facade.reset();
  EXPECT_TRUE(token(third).cancelled()) << "the facade went";
}

}  // namespace
}  // namespace quelt::ffi::drive
