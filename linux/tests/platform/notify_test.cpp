// test-label: dbus
#include "platform/notify.hpp"

#include <gtest/gtest.h>

#include "support/notify_world.hpp"

namespace quelt::platform::notify {
namespace {

using model::events::Notice;
using model::events::NoticeKind;
using model::events::Target;

// The tests send notices through a test application, read what the notification daemon of a
// NotifyWorld received, then play a click with invoke() and check the target string that was
// opened. The daemon's numbers start at 1 and follow the order in which notifications are first
// shown, so a test can tell which number to click. Both waits take a total since the world was
// made, not since the last wait, which is why the expected counts and lists grow within a test.
TEST(DesktopNotificationTest, ShowsTheNoticeAndItsClickOpensTheTarget) {
  test::NotifyWorld world;
  ASSERT_TRUE(world.ready());

  send(world.application(), Notice{"chat-c1", "Zoé Martin · Général", "Le devis <b> & \"co\" est prêt.",
                                   Target{Target::Channel{"org_1", "c1"}}, NoticeKind::Message});
  auto calls = world.wait_for_calls(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].summary, "Zoé Martin · Général");
  EXPECT_EQ(calls[0].body, "Le devis <b> & \"co\" est prêt.");
  EXPECT_EQ(calls[0].replaces_id, 0u);
  ASSERT_EQ(calls[0].actions.size(), 2u);  // the default action only, with no label
  EXPECT_EQ(calls[0].actions[0], "default");

  // The daemon numbers its notifications from 1: a click on the first one.
  world.invoke(1, "default");
  EXPECT_EQ(world.wait_for_opened(1), (std::vector<std::string>{"channel:org_1:c1"}));
}

TEST(DesktopNotificationTest, ALaterNoticeWithTheSameIdReplacesTheShownOne) {
  test::NotifyWorld world;
  ASSERT_TRUE(world.ready());

  send(world.application(), Notice{"assistant", "QueltAI a répondu", "Première réponse",
                                   Target{Target::Assistant{}}, NoticeKind::Assistant});
  ASSERT_EQ(world.wait_for_calls(1).size(), 1u);
  // An unrelated notice goes in between, so replacing has to go by the notice's id: the third call
  // must name number 1, while replacing whatever was shown last would name 2.
  send(world.application(), Notice{"drive-conflict", "Conflit dans un dossier lié", "Un fichier",
                                   Target{Target::Drive{}}, NoticeKind::Drive});
  ASSERT_EQ(world.wait_for_calls(2).size(), 2u);
  send(world.application(), Notice{"assistant", "QueltAI a répondu", "Seconde réponse",
                                   Target{Target::Assistant{}}, NoticeKind::Assistant});
  const auto calls = world.wait_for_calls(3);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].replaces_id, 0u);
  EXPECT_EQ(calls[2].replaces_id, 1u);  // the first notice's number
  EXPECT_EQ(calls[2].body, "Seconde réponse");

  // Activating the replaced notification gives the latest notice's target; the other keeps its own.
  world.invoke(2, "default");
  world.invoke(1, "default");
  EXPECT_EQ(world.wait_for_opened(2), (std::vector<std::string>{"drive", "assistant"}));
}

TEST(DesktopNotificationTest, EveryTargetTravelsAsItsString) {
  test::NotifyWorld world;
  ASSERT_TRUE(world.ready());
  const Target targets[] = {Target{Target::Notification{"n:42"}}, Target{Target::SignIn{}},
                            Target{Target::Home{}}};
  std::vector<std::string> expected;
  std::uint32_t id = 0;
  for (const auto& target : targets) {
    send(world.application(), Notice{"n" + std::to_string(id), "t", "b", target, NoticeKind::Account});
    // The notice's id was built before this increment and the daemon's number is the value after
    // it: "n0" is shown as number 1. The ids differ, so no notice replaces another and the numbers
    // keep rising.
    ASSERT_EQ(world.wait_for_calls(++id).size(), id);
    world.invoke(id, "default");
    expected.push_back(target_to_string(target));
    EXPECT_EQ(world.wait_for_opened(id), expected);
  }
  // The way back is checked on the target whose own id holds a colon, the character that also
  // separates the parts of a string such as "channel:org_1:c1".
  EXPECT_EQ(target_from_string(expected[0]), targets[0]);
}

}  // namespace
}  // namespace quelt::platform::notify
