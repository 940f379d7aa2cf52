/*
 * Checks how a name sent by the service becomes one folder directly under the base. folder_name
 * cleans the text, unique_name numbers a name past a set of taken keys and adds the chosen key to
 * that set, and default_base gives the directory to work under. lies_under and first_name_under
 * compare paths component by component. Cleaned names are also created as real folders in a
 * temporary directory.
 */
#include "drive/runtime/everything/names.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "drive/names.hpp"
#include "error.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "util/home.hpp"
#include "util/utf8.hpp"

namespace quelt::drive::everything {
namespace {

namespace fs = std::filesystem;

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

struct NameCase {
  std::string name;
  std::string folder;
};

// Names as the service may send them, friendly and hostile.
const std::vector<NameCase>& name_cases() {
  // Two limits hold at once, 120 characters and 200 bytes, and the cut falls between characters:
  // 66 three-byte characters make 198 bytes, and a 67th would reach 201. Trimming follows the cut,
  // so the last row loses its 120th character, a space, and ends at 119. Dots go only at the ends,
  // so ../../etc/passwd keeps its inner pair. A name with nothing left becomes Organisation.
  static const std::vector<NameCase> cases = {
      {"Ferme  du\tMoulin", "Ferme du Moulin"},
      {"A/B: C", "A-B- C"},
      {"CON", "CON (organisation)"},
      {"con", "con (organisation)"},
      {"LPT1", "LPT1 (organisation)"},
      {"NUL.txt", "NUL.txt (organisation)"},
      {"Console", "Console"},
      {repeat("a", 200), repeat("a", 120)},
      {repeat("a", 119) + ".b", repeat("a", 119)},  // the cut ends in a dot, which goes
      {repeat("a", 119) + " b", repeat("a", 119)},
      {"", "Organisation"},
      {"...", "Organisation"},
      {".", "Organisation"},
      {"..", "Organisation"},
      {" . . ", "Organisation"},
      {"   ", "Organisation"},
      {"\t\n\r", "Organisation"},
      {"/", "-"},
      {"../../etc/passwd", "-..-etc-passwd"},
      {"..\\..\\Windows", "-..-Windows"},
      {"\\\\serveur\\partage", "--serveur-partage"},
      {"Ferme*?<>|\"", "Ferme------"},
      {std::string("a\0b", 3), "a b"},
      {"\x01\x02x\x1f\x7f", "x"},
      {"a\r\n\tb", "a b"},
      {"  Ferme du Val.  ", "Ferme du Val"},
      {".hidden", "hidden"},
      {"a\u00A0\u3000\u2028b", "a b"},                 // no-break, ideographic and line separator spaces
      {"a\u0085b", "a b"},                             // NEL, a C1 control that is white space
      {"Cre\u0301che", "Cr\u00E9che"},                 // NFC
      {"\xff\xfe", "\uFFFD\uFFFD"},                    // not UTF-8
      {repeat("\u00E9", 200), repeat("\u00E9", 100)},  // 120 characters would be 240 bytes
      {repeat("\u65E5", 1000), repeat("\u65E5", 66)},
      {repeat("\U0001F33E", 200), repeat("\U0001F33E", 50)},
      {repeat("/", 1000), repeat("-", 120)},
      {repeat(".", 1000), "Organisation"},
      {repeat(" ", 1000), "Organisation"},
      {repeat("a ", 500), repeat("a ", 59) + "a"},
  };
  return cases;
}

TEST(FolderNameTest, TurnsEveryNameIntoOneSafeComponent) {
  test::TempDir disk;
  for (const NameCase& c : name_cases()) {
    SCOPED_TRACE(testing::Message() << "name " << error::debug_quote(c.name));
    const std::string folder = folder_name(c.name);
    EXPECT_EQ(folder, c.folder);

    ASSERT_FALSE(folder.empty());
    EXPECT_NE(folder, ".");
    EXPECT_NE(folder, "..");
    EXPECT_EQ(folder.find('/'), std::string::npos);
    EXPECT_EQ(folder.find('\0'), std::string::npos);
    EXPECT_TRUE(util::is_valid_utf8(folder));
    // The extra 15 is the length of the (organisation) suffix with its space, put on names such as
    // CON.
    EXPECT_LE(util::count_scalars(folder), kMaxFolderChars + 15);
    // The message is built only on failure, which is when check has a result to dereference.
    EXPECT_FALSE(names::check(folder, 1)) << names::check(folder, 1)->display();
    // Linux takes it as one folder right under the base, with room for a suffix.
    const std::string suffixed = folder + " (999)";
    std::error_code ec;
    ASSERT_TRUE(fs::create_directory(disk / suffixed, ec)) << ec.message();
    EXPECT_EQ((disk / suffixed).parent_path(), disk.path());
    // create_directory returns false for a folder that is already there, and several names end up
    // as Organisation, so each folder must go before the next round.
    fs::remove(disk / suffixed);
  }
}

TEST(UniqueNameTest, CountsFromTwoPastEveryTakenKey) {
  Keys taken{names::key("ferme")};
  EXPECT_EQ(unique_name("Ferme", taken), "Ferme (2)");
  EXPECT_TRUE(taken.contains(names::key("Ferme (2)")));

  Keys more{names::key("ferme"), names::key("ferme (2)")};
  EXPECT_EQ(unique_name("Ferme", more), "Ferme (3)");

  // One set serves all three calls, so each result depends on the calls before it.
  Keys none;
  EXPECT_EQ(unique_name("Ferme", none), "Ferme");
  EXPECT_EQ(unique_name("FERME", none), "FERME (2)");  // the first one's key went in
  EXPECT_EQ(unique_name("ferme", none), "ferme (3)");

  // The returned name keeps the decomposed spelling it was given; only the key is folded.
  Keys composed{names::key("\u00C9cole")};
  EXPECT_EQ(unique_name("e\u0301cole", composed), "e\u0301cole (2)");  // same name but for case and form
}

TEST(DefaultBaseTest, IsQueltInTheHomeFolder) {
  {
    test::ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(default_base(), fs::path("/home/u/Quelt"));
  }
  {
    // An empty HOME is passed over for the password database, then for the current directory. The
    // expected path is computed because that database entry depends on the account running the
    // test.
    test::ScopedEnv home("HOME", "");
    const auto from_passwd = util::password_database_home();
    const fs::path expected =
        from_passwd && !from_passwd->empty() ? fs::path(*from_passwd) / "Quelt" : "./Quelt";
    EXPECT_EQ(default_base(), expected);
  }
}

TEST(FirstNameUnderTest, ComparesWholeComponents) {
  struct Case {
    std::string base;
    std::string path;
    bool under;
    std::optional<std::string> first;
  };
  // Doubled slashes and . are ignored, while .. is kept as a name and not resolved. The base lies
  // under itself but has no first name there, and a relative path does not lie under an absolute
  // base.
  const Case cases[] = {
      {"/home/u/Q", "/home/u/Q/Ferme", true, "Ferme"},
      {"/home/u/Q", "/home/u/Q/Ferme/Compta", true, "Ferme"},
      {"/home/u/Q", "/home/u/QX/Ferme", false, std::nullopt},
      {"/home/u/Q", "/home/u/Q", true, std::nullopt},
      {"/home/u/Q/", "/home/u/Q/Ferme", true, "Ferme"},
      {"/home/u/Q", "/home//u/./Q/Ferme/", true, "Ferme"},
      {"/home/u/Q", "/home/u", false, std::nullopt},
      {"/home/u/Q", "home/u/Q/Ferme", false, std::nullopt},
      {"/", "/Ferme", true, "Ferme"},
      {"/home/u/Q", "/home/u/Q/../Ferme", true, ".."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base + " " + c.path);
    // The two functions take base and path in opposite order.
    EXPECT_EQ(lies_under(c.path, c.base), c.under);
    EXPECT_EQ(first_name_under(c.base, c.path), c.first);
  }
}

}  // namespace
}  // namespace quelt::drive::everything
