// test-label: unit
#include "model/pause.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quelt::model::pause {
namespace {

TEST(PauseModelTest, ResumeLabelLowersOnlyASingleByteFirstCharacter) {
  struct Case {
    std::string label;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"En pause jusqu'à ce que vous les réactiviez",
       "Reprendre les notifications (en pause jusqu'à ce que vous les réactiviez)"},
      {"En pause jusqu'à 15:30", "Reprendre les notifications (en pause jusqu'à 15:30)"},
      {"", "Reprendre les notifications ()"},
      {"E", "Reprendre les notifications (e)"},
      {"déjà en minuscule", "Reprendre les notifications (déjà en minuscule)"},
      {"9 h", "Reprendre les notifications (9 h)"},
      // Two bytes: lowering one of them would break the character.
      {"\xC3\x89tendue jusqu'à demain", "Reprendre les notifications (\xC3\x89tendue jusqu'à demain)"},
      {"\xC3\x89", "Reprendre les notifications (\xC3\x89)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resume_label(ffi::NotificationPause{std::nullopt, c.label}), c.expected) << c.label;
  }
}

TEST(PauseModelTest, TheRowOffersAPauseOrShowsTheOneRunning) {
  const auto none = row(std::nullopt);
  EXPECT_EQ(none.title, "Mettre les notifications en pause");
  EXPECT_EQ(none.subtitle,
            "Aucune notification sur cet ordinateur pendant ce temps : la cloche, les compteurs et la "
            "synchronisation continuent, rien n'est rejoué après.");
  EXPECT_FALSE(none.paused);

  const auto running = row(ffi::NotificationPause{1'900'000'000, "En pause jusqu'à <18:00> & après"});
  EXPECT_EQ(running.title, "En pause jusqu'à <18:00> & après");
  EXPECT_EQ(running.subtitle, "Rien n'est perdu : ce qui arrive reste dans la cloche, sans être rejoué.");
  EXPECT_TRUE(running.paused);
}

}  // namespace
}  // namespace quelt::model::pause
