/*
 * Checks how the program reads its start: raw arguments are first turned into valid UTF-8 text,
 * then matched whole against the known flags and the deep-link prefix, and what matches nothing is
 * ignored without an error. The API base and the version line are checked apart, as plain
 * functions.
 */
#include "app/args.hpp"

#include <gtest/gtest.h>

#include "app/run.hpp"
#include "app/shell.hpp"
#include "ffi.hpp"

namespace quelt::app {
namespace {

// Sets all four fields, so a case also fails when a flag it does not mention is switched on.
Args expect(std::optional<std::string> uri, bool background, bool smoke_test, bool version) {
  Args out;
  out.uri = std::move(uri);
  out.background = background;
  out.smoke_test = smoke_test;
  out.version = version;
  return out;
}

TEST(Args, MatchesExactlyAndKeepsTheLastDeepLink) {
  struct Case {
    std::vector<std::string> args;
    Args expected;
  };
  // With "fr.queltapp.desktop:a", "--background", "fr.queltapp.desktop:b" and "other", the second
  // link replaces the first, the flag between them counts and "other" is dropped.
  const std::vector<Case> cases = {
      {{}, {}},
      {{"--version"}, expect({}, false, false, true)},
      {{"--background"}, expect({}, true, false, false)},
      {{"--smoke-test"}, expect({}, false, true, false)},
      {{"--Version", "--version=1", "-v", "-V", "version"}, {}},
      {{"--background=1", "--BACKGROUND", "-b", "--smoke-test=yes"}, {}},
      {{"fr.queltapp.desktop:"}, expect("fr.queltapp.desktop:", false, false, false)},
      {{"fr.queltapp.desktop", "FR.QUELTAPP.DESKTOP:x", "Fr.queltapp.desktop:x", " fr.queltapp.desktop:x"}, {}},
      {{"fr.queltapp.desktop:a", "--background", "fr.queltapp.desktop:b", "other"},
       expect("fr.queltapp.desktop:b", true, false, false)},
      {{"fr.queltapp.desktop:callback?code=1", "--smoke-test", "--version", "--background"},
       expect("fr.queltapp.desktop:callback?code=1", true, true, true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(Args::parse(c.args), c.expected);
  }
}

TEST(Args, ArgumentsThatAreNotUtf8AreReadLossily) {
  // An invalid byte becomes U+FFFD, the bytes EF BF BD, so the first and last arguments no longer
  // equal their flags. In the link, C3 lacks its second byte and is replaced alone: the "(" after
  // it stays.
  const char* raw[] = {"\xff--version", "--background", "fr.queltapp.desktop:\xc3(x", "--smoke-test\x80"};
  const auto text = arguments_text(raw);
  ASSERT_EQ(text.size(), 4u);
  EXPECT_EQ(text[0], "\xEF\xBF\xBD--version");
  EXPECT_EQ(text[2], "fr.queltapp.desktop:\xEF\xBF\xBD(x");
  EXPECT_EQ(Args::parse(raw), expect("fr.queltapp.desktop:\xEF\xBF\xBD(x", true, false, false));
}

TEST(Args, TheApiBaseIsTheVariableWhenItIsText) {
  EXPECT_EQ(api_base(nullptr), ffi::kDefaultApiBase);
  // An empty variable is still text and is kept; only an unset one or one that is not UTF-8 gives
  // the default.
  EXPECT_EQ(api_base(""), "");
  EXPECT_EQ(api_base("http://127.0.0.1:8080"), "http://127.0.0.1:8080");
  EXPECT_EQ(api_base("http://\xff.example"), ffi::kDefaultApiBase);
}

TEST(Args, TheVersionLineNamesTheProgramAndTheCore) {
  EXPECT_EQ(version_line(), "Quelt Desktop 0.1.3 \xE2\x80\x94 " + ffi::core_version());
}

}  // namespace
}  // namespace quelt::app
