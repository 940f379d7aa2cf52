// test-process: each (a catalog bound stays bound for the whole process)
#include "platform/translations.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <libintl.h>

#include <clocale>
#include <filesystem>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quelt::platform {
namespace {

namespace fs = std::filesystem;

// The tests check which folder use_bundled_catalogs() binds the message catalogs to, depending on
// what APPDIR names. Each sets the locale first, then APPDIR, then makes the call and looks at two
// things: bindings() for the bound folders and libadwaita_word() for the text that really comes
// out. The catalog built by make_image() has a wording of its own, so a translation from the image
// can be told from the system's.
const char* const kDomains[] = {"gtk40", "libadwaita", "glib20"};
constexpr const char* kImageWord = "Détails de l'image";

// Waits for the program to end and is true only for a successful exit. A program that can't be
// started also adds a test failure, while one that exits with an error just gives false, so
// callers check the result.
bool run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // The argument list must end with a null pointer. The other pointers borrow the strings of argv,
  // which outlive the synchronous call.
  args.push_back(nullptr);
  gint status = 0;
  GError* error = nullptr;
  const bool started = g_spawn_sync(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                                    nullptr, nullptr, &status, &error);
  if (!started) {
    ADD_FAILURE() << argv[0] << ": " << error->message;
    g_error_free(error);
    return false;
  }
  return g_spawn_check_wait_status(status, nullptr);
}

// A French locale of the test's own, since the machine may have none: built with localedef into a
// folder that LOCPATH names, then made the process's locale.
class FrenchLocale {
 public:
  // The members are built in the order they are declared, so the folder exists before LOCPATH
  // names it. LANGUAGE is unset because gettext prefers it to the locale's own language.
  FrenchLocale() : m_locpath("LOCPATH", m_dir.path().string()), m_language("LANGUAGE", std::nullopt) {
    m_ready = run({"localedef", "-i", "fr_FR", "-f", "UTF-8", (m_dir / "fr_FR.UTF-8").string()}) &&
              std::setlocale(LC_ALL, "fr_FR.UTF-8") != nullptr;
  }
  // This body runs before the members go, so the locale is left while its folder and LOCPATH are
  // still there.
  ~FrenchLocale() { std::setlocale(LC_ALL, "C.UTF-8"); }
  bool ready() const { return m_ready; }

 private:
  test::TempDir m_dir;
  test::ScopedEnv m_locpath;
  test::ScopedEnv m_language;
  bool m_ready = false;
};

// An image folder whose "usr/share/locale" holds a libadwaita catalog translating "Details".
fs::path make_image(const test::TempDir& dir) {
  const fs::path image = dir / "image";
  const fs::path messages = image / "usr/share/locale/fr/LC_MESSAGES";
  fs::create_directories(messages);
  // The entry with an empty msgid is the catalog's header. Its charset tells gettext how to read
  // the accented word.
  test::write_bytes(dir / "libadwaita.po",
                    "msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n\n"
                    "msgid \"Details\"\nmsgstr \"" +
                        std::string(kImageWord) + "\"\n");
  EXPECT_TRUE(run({"msgfmt", "-o", (messages / "libadwaita.mo").string(), (dir / "libadwaita.po").string()}));
  return image;
}

std::vector<std::string> bindings() {
  std::vector<std::string> out;
  // A null folder changes nothing and returns the current binding.
  for (const char* domain : kDomains) out.emplace_back(bindtextdomain(domain, nullptr));
  return out;
}

TEST(TranslationsTest, TheImageCatalogsWinWhenTheImageHasThem) {
  FrenchLocale french;
  ASSERT_TRUE(french.ready());
  test::TempDir dir;
  const fs::path image = make_image(dir);
  test::ScopedEnv appdir("APPDIR", image.string());

  const std::string system_word = libadwaita_word();
  EXPECT_NE(system_word, kImageWord);
  use_bundled_catalogs();
  const std::string locale = (image / "usr/share/locale").string();
  // The image holds a catalog for libadwaita alone, yet the three domains move together: the
  // locale folder decides, not the single catalogs.
  EXPECT_EQ(bindings(), (std::vector<std::string>{locale, locale, locale}));
  EXPECT_EQ(libadwaita_word(), kImageWord);
}

TEST(TranslationsTest, AnImageWithoutLocaleFolderKeepsTheSystemCatalogs) {
  FrenchLocale french;
  ASSERT_TRUE(french.ready());
  test::TempDir dir;
  make_image(dir);
  fs::create_directories(dir / "bare/usr/share");
  test::ScopedEnv appdir("APPDIR", (dir / "bare").string());

  const auto before = bindings();
  const std::string system_word = libadwaita_word();
  EXPECT_EQ(system_word, "Détails");  // libadwaita's own French catalog: the locale is live
  use_bundled_catalogs();
  EXPECT_EQ(bindings(), before);
  EXPECT_EQ(libadwaita_word(), system_word);
  EXPECT_NE(libadwaita_word(), kImageWord);
}

TEST(TranslationsTest, NoUsableAppdirBindsNothing) {
  ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
  test::TempDir dir;
  make_image(dir);
  fs::create_directories(dir / "file");
  test::write_bytes(dir / "file/usr", "");  // a file where the folder should start
  // The byte 0xff can't occur in UTF-8. The locale folder is created under this name too, so a
  // missing folder can't be the reason that nothing is bound.
  const std::string not_text = (dir / "image").string() + "\xff";
  fs::create_directories(fs::path(not_text) / "usr/share/locale");
  const std::vector<std::optional<std::string>> values = {
      std::nullopt, "", (dir / "missing").string(), (dir / "file").string(), "relative/image",
      not_text,  // an existing image, but its name is not text
  };
  const auto before = bindings();
  for (const auto& value : values) {
    SCOPED_TRACE(testing::PrintToString(value));
    test::ScopedEnv appdir("APPDIR", value);
    use_bundled_catalogs();
    EXPECT_EQ(bindings(), before);
    // No French locale is set here, so the lookup gives the msgid back.
    EXPECT_EQ(libadwaita_word(), "Details");
  }
}

}  // namespace
}  // namespace quelt::platform
