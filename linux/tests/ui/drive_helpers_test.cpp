// test-label: unit
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "model/activity.hpp"
#include "model/drive.hpp"
#include "ui/drive.hpp"

namespace quelt::ui::drive {
namespace {

using model::drive::Tone;

// Checks two helpers that need no window: glib_escape, which turns the five characters special in
// markup into entities, and tone_class, which gives a tone's CSS class, or nullopt for Plain.
TEST(DriveHelpersTest, EscapesMarkup) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"Devis 2025.pdf", "Devis 2025.pdf"},
      {"R&D <brouillon> \"v2\" l'été", "R&amp;D &lt;brouillon&gt; &quot;v2&quot; l&apos;été"},
      {"&amp;", "&amp;amp;"},
  };
  // The last pair shows that text which already looks escaped is escaped again, so escaping twice
  // would show entities to the user.
  for (const auto& [text, escaped] : cases) EXPECT_EQ(glib_escape(text), escaped) << text;
  // A name taken from a path keeps its characters until the row escapes it.
  ffi::drive::DriveTransferInfo t{.id = 1, .link_id = "l", .path = "R&D/<a>.txt", .size = 1};
  // The title is the last path segment, still raw: `<a>.txt`.
  EXPECT_EQ(glib_escape(model::activity::transfer_row(t).title), "&lt;a&gt;.txt");
}

TEST(DriveHelpersTest, ToneClasses) {
  EXPECT_EQ(tone_class(Tone::Plain), std::nullopt);
  EXPECT_EQ(tone_class(Tone::Busy), "accent");
  EXPECT_EQ(tone_class(Tone::Warning), "warning");
  EXPECT_EQ(tone_class(Tone::Error), "error");
}

}  // namespace
}  // namespace quelt::ui::drive
