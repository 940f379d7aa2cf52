// The screenshot tour's steps: their names in order, and where the update steps go.
#include "app/tour.hpp"

#include <gtest/gtest.h>

namespace quelt::app {
namespace {

// Keeps the order and any duplicates, so comparing the result checks sequence as well as content.
std::vector<std::string> names_of(const std::vector<SmokeStep>& steps) {
  std::vector<std::string> names;
  for (const auto& s : steps) names.push_back(s.name);
  return names;
}

// The steps carry a null action, so they serve only for comparing names and must not be run.
std::vector<SmokeStep> named(std::initializer_list<const char*> names) {
  std::vector<SmokeStep> steps;
  for (const char* n : names) steps.push_back(SmokeStep{n, nullptr});
  return steps;
}

TEST(TourSteps, SixtyThreeInTheirOrder) {
  auto demo = std::make_shared<const fixtures::Fixtures>(fixtures::Fixtures::create());
  // Counted apart because a step moved from one list to the other would leave the total of 41 + 22
  // = 63 unchanged.
  EXPECT_EQ(fixed_steps(demo).size(), 41u);
  EXPECT_EQ(update_steps().size(), 22u);
  // Spelled out by hand so that a rename or a reorder fails here. The 22 names from "about-idle"
  // to "logout-question" stand directly before "login", with 32 ahead of them and 9 from "login"
  // on. Adding a step also changes the 63 that tour_test.cpp expects for images and warnings.
  const std::vector<std::string> expected{
      "drive", "drive-syncing", "drive-syncing-lists", "drive-limits", "drive-big-sync", "drive-exploring",
      "drive-uptodate", "drive-unlink", "drive-empty", "drive-choice", "drive-preparing", "drive-room-short",
      "drive-paused", "drive-mode-everything", "link-picker", "link-picker-folder", "chat", "chat-channels",
      "chat-search", "notifications", "notifications-unread", "notifications-empty", "assistant",
      "assistant-thinking", "assistant-writing", "assistant-empty", "sidebar", "preferences",
      "preferences-network", "keychain", "banner-unsaved", "banner-unsaved-failed", "about-idle",
      "about-checking", "about-downloading", "about-uptodate", "about-failed", "about-ready", "about-blocked",
      "preferences-update-idle", "preferences-update-failed", "preferences-update-ready", "about-deb",
      "about-aur", "about-flatpak", "about-dev", "preferences-notifications", "preferences-notifications-off",
      "preferences-paused", "menu-paused", "preferences-resumed", "menu-resumed", "preferences-logout",
      "logout-question", "login", "login-waiting", "login-keychain-create", "login-keychain-unlock",
      "login-keychain-failed", "login-keychain-failed-detail", "login-keychain-failed-gpg",
      "login-keychain-waiting", "login-revoked"};
  const auto steps = tour_steps(demo);
  EXPECT_EQ(names_of(steps), expected);
  // Equal names say nothing about the actions: a step with an empty one would pass the comparison
  // above.
  for (const auto& s : steps) EXPECT_TRUE(s.action) << s.name;
}

TEST(TourSteps, InsertedBeforeLoginOrAtTheEnd) {
  // The inserted steps keep their own order, and "login" and what follows it move back.
  EXPECT_EQ(names_of(insert_before_login(named({"a", "login", "b"}), named({"u1", "u2"}))),
            (std::vector<std::string>{"a", "u1", "u2", "login", "b"}));
  // With no "login" to stand before, the steps are appended rather than dropped.
  EXPECT_EQ(names_of(insert_before_login(named({"a", "b"}), named({"u1"}))),
            (std::vector<std::string>{"a", "b", "u1"}));
  // Only the exact name.
  EXPECT_EQ(names_of(insert_before_login(named({"login-waiting", "Login"}), named({"u1"}))),
            (std::vector<std::string>{"login-waiting", "Login", "u1"}));
}

}  // namespace
}  // namespace quelt::app
