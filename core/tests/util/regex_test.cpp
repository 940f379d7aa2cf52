/*
 * Checks that Regex refuses bad patterns at compile time, finds and replaces the same text with
 * and without machine code, and reports a search that exceeds its limits as an error instead of as
 * no match.
 */
#include "util/regex.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quelt::util {
namespace {

TEST(RegexTest, RefusesBadPatterns) {
  for (std::string_view pattern : {"(", "[a-", "a{2,1}", "(?<=a+)b", "\\p{NoSuchProperty}"}) {
    auto regex = Regex::compile(pattern);
    ASSERT_FALSE(regex.has_value()) << pattern;
    EXPECT_TRUE(regex.error().is<error::InvalidInput>()) << pattern;
  }
}

// Unicode classes and boundaries, leftmost-first alternation, "$" only at the very end, groups that
// did not take part; the same answers from the machine code and from the interpreter.
TEST(RegexTest, FindsAndReplaces) {
  struct Case {
    std::string pattern;
    std::string subject;
    std::string expected;  // every match written as <group 1|group 2>, "-" for a group that did not take part
  };
  const Case cases[] = {
      {"\\b(\\w+)\\b()", "chargé été", "<chargé|> <été|>"},
      {"(?i)(ÉTÉ)()", "un été", "un <été|>"},
      {"(a|ab)(c|bcd)", "abcd", "<a|bcd>"},
      {"(x)$|(y)", "x\n", "x\n"},
      {"(x)$|(y)", "yx", "<-|y><x|->"},
      {"(\\s)(\\S)",
       "a\xc2\xa0"
       "b",
       "a<\xc2\xa0|b>"},
      {"()(é?)", "aé", "<|>a<|é><|>"},
  };
  MatchOptions interpreter;
  interpreter.use_jit = false;
  for (const auto& c : cases) {
    auto regex = Regex::compile(c.pattern);
    ASSERT_TRUE(regex.has_value()) << c.pattern;
    // The callback appends the replacement to the output itself; text between matches is carried
    // over. For "yx" the first match has only group 2 and the second only group 1, giving
    // "<-|y><x|->".
    auto mark = [](const Match& m, std::string& out) {
      out += '<';
      out += m.has(1) ? std::string(m.group(1)) : "-";
      out += '|';
      out += m.has(2) ? std::string(m.group(2)) : "-";
      out += '>';
    };
    EXPECT_EQ(regex->replace_all(c.subject, mark).value(), c.expected) << c.pattern;
    EXPECT_EQ(regex->replace_all(c.subject, mark, interpreter).value(), c.expected) << c.pattern;
  }

  auto regex = Regex::compile("(b)(z)?");
  ASSERT_TRUE(regex.has_value());
  EXPECT_TRUE(regex->is_jit());
  // The search starts at byte 2, so the "b" at 1 is passed over and the one at 3 is found; end()
  // is one past the match.
  auto found = regex->find("abcb", 2).value();
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->begin(), 3u);
  EXPECT_EQ(found->end(), 4u);
  EXPECT_EQ(found->text(), "b");
  EXPECT_FALSE(found->has(2));
  // A start beyond the 4-byte subject is an empty result, not an error.
  EXPECT_FALSE(regex->find("abcb", 5).value().has_value());
  EXPECT_FALSE(regex->is_match("xyz").value());
}

TEST(RegexTest, FailuresAreErrors) {
  // Nested repetition: 40 letters can be split between the two "+" in 2^39 ways, and the final "b"
  // makes each of them fail at "$", so a plain backtracking search reaches its limit.
  auto backtracking = Regex::compile("(a+)+$");
  ASSERT_TRUE(backtracking.has_value());
  const std::string hostile = std::string(40, 'a') + "b";
  MatchOptions tight;
  tight.match_limit = 10'000;
  MatchOptions tight_interpreter = tight;
  tight_interpreter.use_jit = false;
  MatchOptions shallow;
  shallow.use_jit = false;
  shallow.depth_limit = 5;

  for (const auto& options : {tight, tight_interpreter, shallow}) {
    auto result = backtracking->replace_all(
        hostile, [](const Match&, std::string&) {}, options);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is<error::InvalidInput>());
  }
  // Invalid UTF-8 is refused before any search.
  EXPECT_FALSE(backtracking->is_match("a\xff").has_value());
}

}  // namespace
}  // namespace quelt::util
