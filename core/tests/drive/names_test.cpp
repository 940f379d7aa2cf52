/*
 * Pins down how file names are judged, compared and skipped: which names are refused and in which
 * French words, which spellings share one key, which names are ignored, and which names in a list
 * clash. Tables of inputs are walked by a loop, and describe turns a problem into its display text
 * so that a row can hold the message itself or "ok". The key tests compare with fixed texts and
 * with ICU's root lowering, and one of them changes ICU's default locale for the whole process and
 * puts it back.
 */
#include "drive/names.hpp"

#include <gtest/gtest.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <string>
#include <vector>

#include "support/scoped_env.hpp"

namespace quelt::drive::names {
namespace {

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// An absent problem means the name is accepted. It becomes "ok", so accepted and refused names fit
// in the same column.
std::string describe(const std::optional<NameProblem>& problem) {
  return problem ? problem->display() : "ok";
}

// Each refusal text expected below starts with this. The rows wrap it in std::string because a
// string_view can't be joined to a literal with +.
constexpr std::string_view kPrefix = "ne peut pas être synchronisé : ";

// One problem is reported per name, so the rows also fix the order of the rules. "a\x01:b" reports
// the colon although the control character comes first, and 300 letters plus a colon report the
// length, 301, and not the colon.
TEST(NamesCheckTest, EveryRuleInMode0AndPortableRulesOtherwise) {
  const std::string decomposed_e = "e\u0301";  // two scalars, one after NFC
  struct Case {
    std::string name;
    std::string strict;    // mode 0
    std::string portable;  // mode 2
  };
  const std::string reserved_con = std::string(kPrefix) + "« CON » est un nom réservé par Windows";
  const std::string trailing = std::string(kPrefix) + "Windows refuse un nom qui finit par un point ou une espace";
  // A reserved name is matched in either case, on the part before the first dot and without the
  // spaces at its end: "aux.tar.gz" and "con .txt" are refused, "CONSOLE" and "nul-file" are not.
  // The message keeps the case that was given.
  const Case cases[] = {
      {"", std::string(kPrefix) + "le nom est vide", std::string(kPrefix) + "le nom est vide"},
      {".", std::string(kPrefix) + "« . » et « .. » ne sont pas des noms",
       std::string(kPrefix) + "« . » et « .. » ne sont pas des noms"},
      {"..", std::string(kPrefix) + "« . » et « .. » ne sont pas des noms",
       std::string(kPrefix) + "« . » et « .. » ne sont pas des noms"},
      {"...", trailing, "ok"},
      {"a/b", std::string(kPrefix) + "le nom contient « / »", std::string(kPrefix) + "le nom contient « / »"},
      {"a\\b:c", std::string(kPrefix) + "le nom contient « \\ »", std::string(kPrefix) + "le nom contient « \\ »"},
      {"a\x01:b", std::string(kPrefix) + "Windows refuse le caractère « : » dans un nom", "ok"},
      {"a|b*", std::string(kPrefix) + "Windows refuse le caractère « | » dans un nom", "ok"},
      {"tab\there", std::string(kPrefix) + "Windows refuse les caractères de contrôle dans un nom", "ok"},
      {"CON", reserved_con, "ok"},
      {"con.txt", std::string(kPrefix) + "« con.txt » est un nom réservé par Windows", "ok"},
      {"aux.tar.gz", std::string(kPrefix) + "« aux.tar.gz » est un nom réservé par Windows", "ok"},
      {"COM0", std::string(kPrefix) + "« COM0 » est un nom réservé par Windows", "ok"},
      {"lpt9", std::string(kPrefix) + "« lpt9 » est un nom réservé par Windows", "ok"},
      {"COM\u00B9", std::string(kPrefix) + "« COM\u00B9 » est un nom réservé par Windows", "ok"},
      {"lpt\u00B3.log", std::string(kPrefix) + "« lpt\u00B3.log » est un nom réservé par Windows", "ok"},
      {"con .txt", std::string(kPrefix) + "« con .txt » est un nom réservé par Windows", "ok"},
      {"Conout$", std::string(kPrefix) + "« Conout$ » est un nom réservé par Windows", "ok"},
      {"CONSOLE", "ok", "ok"},
      {"COM10", "ok", "ok"},
      {"COMx", "ok", "ok"},
      {"COM\u2074", "ok", "ok"},  // superscript four is not a port number
      {"nul-file", "ok", "ok"},
      {"a.", trailing, "ok"},
      {"a ", trailing, "ok"},
      {" a", "ok", "ok"},
      {"rapport été.pdf", "ok", "ok"},
      {repeat("é", 255), "ok", "ok"},
      {repeat(decomposed_e, 255), "ok", "ok"},  // 510 scalars as written, 255 after NFC
      {repeat("é", 256), std::string(kPrefix) + "le nom fait 256 caractères (au plus 255)",
       std::string(kPrefix) + "le nom fait 256 caractères (au plus 255)"},
      {repeat("a", 300) + ":", std::string(kPrefix) + "le nom fait 301 caractères (au plus 255)",
       std::string(kPrefix) + "le nom fait 301 caractères (au plus 255)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(check(c.name, 0)), c.strict) << c.name;
    EXPECT_EQ(describe(check(c.name, 2)), c.portable) << c.name;
  }
}

TEST(NamesCheckTest, ProblemsCarryTheirValues) {
  // The problems are compared as values here because the text can hide them: the message for a
  // control character doesn't say which one it was.
  EXPECT_EQ(check("a:b", 0), NameProblem(NameProblem::Forbidden{U':'}));
  EXPECT_EQ(check("x\x1f", 0), NameProblem(NameProblem::Control{U'\x1f'}));
  EXPECT_EQ(check("e\u0301.txt.", 0), NameProblem(NameProblem::TrailingDotOrSpace{}));
  // The reserved name is given in NFC.
  EXPECT_EQ(check("CON.e\u0301", 0), NameProblem(NameProblem::Reserved{"CON.\u00e9"}));
  EXPECT_EQ(check(repeat("x", 256), 1), NameProblem(NameProblem::TooLong{256}));
}

TEST(NamesCheckPathTest, PiecesAndDepth) {
  // Builds a path of the given number of pieces: 3 gives "d/d/d". The first piece is there from
  // the start, so the loop begins at 1.
  const auto path_of = [](std::size_t pieces) {
    std::string rel = "d";
    for (std::size_t i = 1; i < pieces; ++i) rel += "/d";
    return rel;
  };
  struct Case {
    std::string rel;
    std::uint8_t mode;
    std::string want;
  };
  // The limit of 32 is itself allowed. Slashes at the start, at the end or doubled leave an empty
  // piece, which is refused as an empty name, and so is the empty path.
  const Case cases[] = {
      {path_of(32), 0, "ok"},
      {path_of(33), 0, "ne peut pas être synchronisé : le chemin a 33 niveaux de dossiers (au plus 32)"},
      {path_of(33), 2, "ne peut pas être synchronisé : le chemin a 33 niveaux de dossiers (au plus 32)"},
      // A bad piece is reported before the depth.
      {path_of(40) + "/CON", 0, "ne peut pas être synchronisé : « CON » est un nom réservé par Windows"},
      {"a//b", 2, "ne peut pas être synchronisé : le nom est vide"},
      {"/a", 2, "ne peut pas être synchronisé : le nom est vide"},
      {"a/", 2, "ne peut pas être synchronisé : le nom est vide"},
      {"", 2, "ne peut pas être synchronisé : le nom est vide"},
      {"a/../b", 2, "ne peut pas être synchronisé : « . » et « .. » ne sont pas des noms"},
      {"Docs/a:b/c.txt", 0, "ne peut pas être synchronisé : Windows refuse le caractère « : » dans un nom"},
      {"Docs/a:b/c.txt", 2, "ok"},
      {"Docs/rapport.pdf", 0, "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(check_path(c.rel, c.mode)), c.want) << c.rel;
  EXPECT_EQ(check_path(path_of(33), 0), NameProblem(NameProblem::TooDeep{33}));
}

TEST(NamesKeyTest, CaseCompositionAndFinalSigma) {
  // Names within a group must share a key, as they are one name once case and composition are set
  // aside. The sigma group mixes the capital with both small forms.
  const std::vector<std::vector<std::string>> same = {
      {"ÉCOLE.TXT", "école.txt", "École.Txt", "E\u0301COLE.txt", "e\u0301cole.TXT"},
      {"ΟΔΟΣ", "οδος", "οδοσ", "Οδος"},
      {"Straße", "STRAßE", "straße"},
      {"Photo.JPG", "photo.jpg"},
  };
  for (const auto& group : same) {
    for (const auto& name : group) EXPECT_EQ(key(name), key(group.front())) << name;
  }
  // Plain lowering would end this word with the final form of sigma. The key uses the ordinary
  // form wherever the letter stands, or the spellings above would split into two keys.
  EXPECT_EQ(key("ΟΔΟΣ"), "οδοσ");
  EXPECT_EQ(key("É"), "\u00e9");
  EXPECT_NE(key("a"), key("b"));
  EXPECT_NE(key("resume"), key("résumé"));
}

// Latin-1 letters are lowered without ICU: the same texts as its root mapping gives.
TEST(NamesKeyTest, Latin1LowersAsTheRootMapping) {
  // Goes through the code points U+0080 to U+00FF, with capitals on both sides so that the ASCII
  // letters around the tested one must be lowered too.
  for (UChar32 c = 0x80; c <= 0xFF; ++c) {
    icu::UnicodeString text("Ab ");
    text.append(c).append(icu::UnicodeString("Z"));
    // toUTF8String appends to its argument, so both strings have to start empty on each turn.
    std::string name, expected;
    text.toUTF8String(name);
    icu::UnicodeString lower = text;
    // The root locale is named outright, which keeps the expected text free of the default locale
    // of the machine.
    lower.toLower(icu::Locale::getRoot());
    lower.toUTF8String(expected);
    EXPECT_EQ(lowered(name), expected) << c;
    EXPECT_EQ(key(name), expected) << c;
  }
  // Capitals here lie 32 below their small letters, but the rule has exceptions: × (D7) plus 32
  // would give ÷ (F7), and ß (DF) plus 32 would give ÿ (FF). Both must stay as they are.
  EXPECT_EQ(lowered("Été ÀÖØÞ ×÷ßÿ"), "été àöøþ ×÷ßÿ");
  // The last byte opens a two-byte sequence that never ends. Such a name still gets a key, and its
  // valid part is still compared without case.
  EXPECT_EQ(key("CAFÉ\xC3"), key("café\xC3"));
}

TEST(NamesKeyTest, SameKeyUnderATurkishLocale) {
  const std::string dotted = key("DİYARBAKIR");
  const std::string dotless = key("ÇIRAĞAN");
  ASSERT_EQ(dotted, "di\u0307yarbakir");
  ASSERT_EQ(dotless, "\u00e7ira\u011fan");

  test::ScopedEnv lang("LANG", "tr_TR.UTF-8");
  test::ScopedEnv all("LC_ALL", "tr_TR.UTF-8");
  const icu::Locale before = icu::Locale::getDefault();
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale::setDefault(icu::Locale("tr", "TR"), status);
  ASSERT_TRUE(U_SUCCESS(status));
  EXPECT_EQ(key("DİYARBAKIR"), dotted);
  EXPECT_EQ(key("ÇIRAĞAN"), dotless);
  // The default locale belongs to the process, so tests that run later would otherwise work under
  // Turkish rules.
  icu::Locale::setDefault(before, status);
}

TEST(NamesIgnoreTest, Patterns) {
  struct Case {
    std::string name;
    bool ignored;
  };
  // The tests ignore case, and each pattern is bound to its place: ".tmp" must end the name, "~$"
  // must start it, and the lock pattern needs both its start and its "#", which is why "notes#" is
  // kept.
  const Case cases[] = {
      {"~$rapport.docx", true},
      {"~$", true},
      {".~lock.budget.ods#", true},
      {".~LOCK.x#", true},
      {"a.tmp", true},
      {"A.TMP", true},
      {".tmp", true},
      {"archive.Tmp", true},
      {".DS_Store", true},
      {"Thumbs.db", true},
      {"THUMBS.DB", true},
      {"Desktop.ini", true},
      {".quelt-root", true},
      {".quelt-dl-0123.tmp", true},
      {".bashrc", true},
      {".", true},
      {"a.tmp.txt", false},
      {"notes#", false},
      {"~rapport", false},
      {"lock.~x#", false},
      {"Thumbs.db.bak", false},
      {"tmp", false},
      {"rapport.pdf", false},
      {"ÉTÉ.TMP", true},
      {"été.tmpx", false},
      {std::string(200, 'x') + ".TMP", true},  // longer than the lowering buffer
      {"~$" + std::string(200, 'x'), true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_ignored(c.name), c.ignored) << c.name;

  // One ignored piece is enough to ignore the path, wherever it stands. Pieces are judged whole,
  // so "a.tmp.d" doesn't count as a temporary name.
  EXPECT_TRUE(is_ignored_path(".git/config"));
  EXPECT_TRUE(is_ignored_path("Docs/.cache/x"));
  EXPECT_TRUE(is_ignored_path("Docs/a.tmp"));
  EXPECT_FALSE(is_ignored_path("Docs/a.tmp.d/x"));
  EXPECT_FALSE(is_ignored_path("Docs/rapport.pdf"));
}

TEST(NamesCaseClashesTest, Groups) {
  using Groups = std::vector<std::vector<std::string>>;
  // An exact repeat is dropped, so "Photo.jpg" is listed once, and a name without a rival forms no
  // group. The extra parentheses keep the commas in the braces from splitting the macro's
  // arguments.
  EXPECT_EQ(case_clashes({"Photo.jpg", "photo.JPG", "Photo.jpg", "autre.txt"}),
            (Groups{{"Photo.jpg", "photo.JPG"}}));
  EXPECT_EQ(case_clashes({"a", "a", "b"}), Groups{});
  // Groups come in the order of their first name, and names in the order given. They keep their
  // own spelling: the decomposed É is returned as it was, not normalized.
  EXPECT_EQ(case_clashes({"b", "A", "B", "a", "\u00e9", "E\u0301", "c"}),
            (Groups{{"b", "B"}, {"A", "a"}, {"\u00e9", "E\u0301"}}));
  EXPECT_EQ(case_clashes({}), Groups{});
}

TEST(NamesNormalizeTest, ComposesAndRepairs) {
  EXPECT_EQ(normalize("e\u0301t\u00e9"), "\u00e9t\u00e9");
  EXPECT_EQ(normalize("plain"), "plain");
  EXPECT_EQ(normalize("\u212B"), "\u00C5");  // the angstrom sign has a canonical equivalent
  // The literal is cut in two because a hex escape takes every hex digit that follows, so "\xffb"
  // would be read as one oversized character.
  EXPECT_EQ(normalize("a\xff" "b"), "a\uFFFD" "b");
}

}  // namespace
}  // namespace quelt::drive::names
