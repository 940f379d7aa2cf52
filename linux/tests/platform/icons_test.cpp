/*
 * Checks the tray icons by reading single pixels from the drawn pixmaps. A level and a paused flag
 * decide the colours of the mark, the status dot at the lower right and the pause badge at the
 * upper left. The bytes are alpha, red, green and blue for each pixel, with colours not multiplied
 * by alpha, which the conversion test checks on its own.
 */
#include "platform/icons.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>

namespace quelt::platform::icons {
namespace {

struct Argb {
  int a, r, g, b;
};

// Rows follow each other without padding, four bytes a pixel. At width 48, pixel (33, 14) starts
// at (14 * 48 + 33) * 4 = 2820. The coordinates are not checked against the size.
Argb pixel(const Pixmap& p, int x, int y) {
  std::size_t i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(p.width) + static_cast<std::size_t>(x)) * 4;
  return {p.bytes[i], p.bytes[i + 1], p.bytes[i + 2], p.bytes[i + 3]};
}

// Demands full opacity and lets each colour be off by 2, for rounding in the drawing.
bool near(Argb px, int r, int g, int b) {
  return px.a == 255 && std::abs(px.r - r) <= 2 && std::abs(px.g - g) <= 2 && std::abs(px.b - b) <= 2;
}

TEST(IconsTest, FiveSizesInOrderAtEveryLevel) {
  for (int level = 0; level <= 4; ++level) {
    for (bool paused : {false, true}) {
      auto pixmaps = tray_pixmaps(level, paused);
      ASSERT_EQ(pixmaps.size(), 5u);
      std::array<int, 5> sizes{16, 22, 24, 32, 48};
      for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(pixmaps[i].width, sizes[i]);
        EXPECT_EQ(pixmaps[i].height, sizes[i]);
        EXPECT_EQ(pixmaps[i].bytes.size(), static_cast<std::size_t>(sizes[i] * sizes[i] * 4));
      }
    }
  }
  // A size of 0 gives no pixmap rather than an empty one.
  EXPECT_FALSE(tray_pixmap(4, 0, false));
}

TEST(IconsTest, ConversionUndoesPremultiplication) {
  // Native-endian words: transparent, half-transparent pure red (premultiplied 128), opaque
  // teal, and a pixel whose colour exceeds its alpha after rounding.
  std::array<std::uint32_t, 4> words{0x00000000u, 0x80800000u, 0xff0d9488u, 0x01020000u};
  // The row is 16 bytes long for 4 pixels. The half-transparent red becomes 128 * 255 / 128 = 255.
  // The last pixel would give 2 * 255 / 1 = 510 and is held at 255.
  auto bytes = to_item_bytes(reinterpret_cast<const unsigned char*>(words.data()), 16, 4, 1);
  std::array<std::uint8_t, 16> expected{0, 0, 0, 0, 128, 255, 0, 0, 255, 13, 148, 136, 1, 255, 0, 0};
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), expected.begin(), expected.end()));
}

TEST(IconsTest, DotAndBadgeOnlyWhereTheyBelong) {
  struct Case {
    int level;
    bool has_dot;
    int r, g, b;
  };
  // Levels 1 to 3 have a dot, each in its own colour; for 0 and 4 the zeros are never compared.
  const Case cases[] = {
      {0, false, 0, 0, 0}, {1, true, 245, 158, 11}, {2, true, 148, 163, 184}, {3, true, 13, 148, 136}, {4, false, 0, 0, 0},
  };
  for (int size : {16, 22, 24, 32, 48}) {
    for (const auto& c : cases) {
      for (bool paused : {false, true}) {
        auto p = tray_pixmap(c.level, size, paused);
        ASSERT_TRUE(p);
        // The dot's centre lies at 0.8 of the size, cut to a whole pixel: 12 at size 16, 38 at
        // size 48.
        int centre = static_cast<int>(0.8 * size);
        Argb dot = pixel(*p, centre, centre);
        if (c.has_dot) {
          EXPECT_TRUE(near(dot, c.r, c.g, c.b)) << "level " << c.level << " size " << size;
        } else {
          EXPECT_EQ(dot.a, 0) << "no dot at level " << c.level << " size " << size;
        }
        // The badge's centre lies between its two bars: slate when paused, empty otherwise.
        int r = static_cast<int>(0.22 * size);
        // By the same rule the badge is read at 0.22 of the size, which is pixel 3 at size 16 and
        // 10 at size 48.
        Argb badge = pixel(*p, r, r);
        if (paused && size == 48) {
          EXPECT_TRUE(near(badge, 148, 163, 184)) << "badge, level " << c.level << " size " << size;
        } else if (paused) {
          // At the small sizes the bars' antialiased edges reach the centre pixel.
          EXPECT_EQ(badge.a, 255) << "badge, level " << c.level << " size " << size;
        } else {
          EXPECT_EQ(badge.a, 0) << "no badge, level " << c.level << " size " << size;
        }
      }
    }
  }
}

TEST(IconsTest, MarkColoursByLevel) {
  // The stem at the bottom centre: slate when signed out, pale leaf otherwise; the right leaf lime.
  auto out = tray_pixmap(0, 48, false);
  auto ok = tray_pixmap(4, 48, false);
  ASSERT_TRUE(out && ok);
  // The same two points are read at both levels, so the test shows that signing out turns stem and
  // leaf alike to slate.
  EXPECT_TRUE(near(pixel(*out, 24, 36), 148, 163, 184));
  EXPECT_TRUE(near(pixel(*ok, 24, 36), 232, 245, 208));
  EXPECT_TRUE(near(pixel(*ok, 33, 14), 163, 230, 53));
  EXPECT_TRUE(near(pixel(*out, 33, 14), 148, 163, 184));
}

}  // namespace
}  // namespace quelt::platform::icons
