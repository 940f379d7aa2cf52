/*
 * Checks the text form of a notification's target in both directions. Fixed words stand for the
 * simple targets, while a notification or a channel carries its ids after a prefix. Reading is
 * strict and gives nothing for text it does not recognise. Writing does not escape the ids, so a
 * few targets do not come back as they were.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/notify.hpp"

namespace quelt::platform::notify {
namespace {

using model::events::Target;

// The fixed words must match exactly, including case and spaces. After "notification:" the rest is
// the id and may not be empty. After "channel:" a second colon is required and the first one found
// splits the ids: "a:b:c" gives a and b:c. Unlike a notification id, both channel ids may be
// empty.
TEST(TargetStringTest, ReadsByTheFourRules) {
  const struct {
    // A std::string rather than a literal pointer, so that the row with an embedded zero byte
    // keeps its length of 5.
    std::string text;
    std::optional<Target> target;
  } cases[] = {
      {"assistant", Target{Target::Assistant{}}},
      {"drive", Target{Target::Drive{}}},
      {"signin", Target{Target::SignIn{}}},
      {"home", Target{Target::Home{}}},
      {"Home", std::nullopt},
      {"HOME", std::nullopt},
      {"home ", std::nullopt},
      {" home", std::nullopt},
      {"home\n", std::nullopt},
      {std::string("home\0", 5), std::nullopt},
      {"", std::nullopt},
      {"notification:", std::nullopt},
      {"notification:id42", Target{Target::Notification{"id42"}}},
      {"notification:a:b", Target{Target::Notification{"a:b"}}},
      {"notification: ", Target{Target::Notification{" "}}},
      {"Notification:id42", std::nullopt},
      {"notifications:id42", std::nullopt},
      {"channel:org_1:chan_2", Target{Target::Channel{"org_1", "chan_2"}}},
      {"channel:a:b:c", Target{Target::Channel{"a", "b:c"}}},
      {"channel::", Target{Target::Channel{"", ""}}},
      {"channel::c", Target{Target::Channel{"", "c"}}},
      {"channel:o:", Target{Target::Channel{"o", ""}}},
      {"channel:abc", std::nullopt},
      {"channel:", std::nullopt},
      {"channelx", std::nullopt},
      {"Channel:a:b", std::nullopt},
      {"channel:../../etc:passwd",
       Target{Target::Channel{"../../etc", "passwd"}}},  // only read, never a path
      {std::string(100'000, 'x'), std::nullopt},
      {"notification:" + std::string(100'000, '\xff'),
       Target{Target::Notification{std::string(100'000, '\xff')}}},
  };
  for (const auto& c : cases) {
    // Cut to 40 bytes because two rows are 100,000 characters or more, and printed escaped because
    // one holds bytes that are not valid text.
    SCOPED_TRACE(testing::PrintToString(c.text.substr(0, 40)));
    EXPECT_EQ(target_from_string(c.text), c.target);
  }
}

TEST(TargetStringTest, WritesEveryTargetAndReadsItBack) {
  const struct {
    Target target;
    std::string text;
  } cases[] = {
      {Target{Target::Channel{"org_1", "chan_2"}}, "channel:org_1:chan_2"},
      {Target{Target::Channel{"", ""}}, "channel::"},
      {Target{Target::Channel{"o", "b:c"}}, "channel:o:b:c"},
      {Target{Target::Assistant{}}, "assistant"},
      {Target{Target::Drive{}}, "drive"},
      {Target{Target::SignIn{}}, "signin"},
      {Target{Target::Home{}}, "home"},
      {Target{Target::Notification{"id42"}}, "notification:id42"},
      {Target{Target::Notification{"a:b"}}, "notification:a:b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(target_to_string(c.target), c.text);
    // Holds for these rows because none has a colon in its organisation id. A colon in the channel
    // or notification id does no harm.
    EXPECT_EQ(target_from_string(c.text), c.target);
  }
  // Ids are not escaped: a colon in the organisation id moves the split.
  const Target colon{Target::Channel{"org:1", "chan"}};
  EXPECT_EQ(target_to_string(colon), "channel:org:1:chan");
  // The first colon after the prefix now falls inside the organisation id, so reading gives "org"
  // and "1:chan" instead of "org:1" and "chan".
  EXPECT_EQ(target_from_string(target_to_string(colon)), (Target{Target::Channel{"org", "1:chan"}}));
  // An empty notification id is written but does not read back.
  EXPECT_EQ(target_from_string(target_to_string(Target{Target::Notification{""}})), std::nullopt);
}

}  // namespace
}  // namespace quelt::platform::notify
