/*
 * Exercises the settings store, the autostart entry and the notification rule, mostly against real
 * files in temporary folders. Settings::save writes settings.json by way of a .tmp sibling, and
 * Settings::load reads it back, giving the complete defaults when the file can't be read or breaks
 * a rule. The saved text is compared byte for byte, so key order, indentation and escapes are part
 * of the contract. For autostart, exec_line builds the quoted command that set_autostart puts in
 * the entry found by autostart_path. Settings::says needs no file: it decides from the switches,
 * the kind of notice and the pause.
 */
#include "model/settings.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "model/events.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

namespace quelt::model::settings {
namespace {

namespace fs = std::filesystem;
using test::read_bytes;
using test::write_bytes;

// The exact bytes of a default save, with empty lists kept on one line and no newline after the
// closing brace. A new setting or a changed default has to be reflected here.
constexpr std::string_view kDefaultText =
    "{\n"
    "  \"autostart\": true,\n"
    "  \"notifications\": true,\n"
    "  \"notifyQuelt\": true,\n"
    "  \"notifyMessages\": true,\n"
    "  \"notifyAssistant\": true,\n"
    "  \"notifyDrive\": true,\n"
    "  \"crashReports\": true,\n"
    "  \"autostartOffered\": false,\n"
    "  \"organisations\": [],\n"
    "  \"pausedLinks\": []\n"
    "}";

// Goes through the real file instead of a parser call, so the cases cover reading as well as
// parsing. The file stays in the folder for the caller to inspect.
Settings load_text(const test::TempDir& dir, std::string_view text) {
  write_bytes(dir / "settings.json", text);
  return Settings::load(dir.path());
}

TEST(SettingsTest, DefaultsSaveAsTheTwelveLines) {
  test::TempDir dir;
  // None of these three levels exists yet, so the save has to create the parents too.
  auto folder = dir / "a" / "b" / "quelt-desktop";
  ASSERT_TRUE(Settings::save(Settings{}, folder));
  EXPECT_EQ(read_bytes(folder / "settings.json"), kDefaultText);
  // The temporary must be gone after a successful save, leaving settings.json alone in the folder.
  EXPECT_FALSE(fs::exists(folder / "settings.json.tmp"));
}

TEST(SettingsTest, ListsAreWrittenOneElementPerLineAndReadBack) {
  test::TempDir dir;
  Settings s;
  // The quotes must be escaped, while the ampersand, the angle brackets and the accented letter
  // must reach the file as they are.
  s.organisations = {{"o1", "R&D \"<b>\""}, {"o2", "Équipe"}};
  s.paused_links = {"l1", "l2"};
  s.autostart = false;
  s.autostart_offered = true;
  ASSERT_TRUE(Settings::save(s, dir.path()));
  EXPECT_EQ(read_bytes(dir / "settings.json"),
            "{\n"
            "  \"autostart\": false,\n"
            "  \"notifications\": true,\n"
            "  \"notifyQuelt\": true,\n"
            "  \"notifyMessages\": true,\n"
            "  \"notifyAssistant\": true,\n"
            "  \"notifyDrive\": true,\n"
            "  \"crashReports\": true,\n"
            "  \"autostartOffered\": true,\n"
            "  \"organisations\": [\n"
            "    {\n"
            "      \"id\": \"o1\",\n"
            "      \"name\": \"R&D \\\"<b>\\\"\"\n"
            "    },\n"
            "    {\n"
            "      \"id\": \"o2\",\n"
            "      \"name\": \"Équipe\"\n"
            "    }\n"
            "  ],\n"
            "  \"pausedLinks\": [\n"
            "    \"l1\",\n"
            "    \"l2\"\n"
            "  ]\n"
            "}");
  // Equality covers the lists and the two changed switches, so a value that is written but not
  // read back fails here.
  EXPECT_EQ(Settings::load(dir.path()), s);
}

// The text is written without a JSON document; it must be the pretty printer's, byte for byte,
// whatever the strings hold.
TEST(SettingsTest, TextIsThePrettyPrintersForAnyString) {
  // The explicit length 8 keeps the NUL and the four letters after it; without it the string would
  // stop at "nul". The ill-formed entries check that bad bytes are written the same way by both
  // writers.
  const std::vector<std::string> strings = {
      "", "plain", "R&D \"<b>\"", "back\\slash", "tab\tnew\nline\r", std::string("nul\0byte", 8), "\x01\x1f\x7f",
      "Équipe 🌾", "bad \xff\xfe utf-8", "cut \xc3", "/chemin/é"};
  Settings s;
  for (std::size_t i = 0; i < strings.size(); ++i) {
    // Pairing from both ends puts every string once in an id and once in a name: with eleven
    // strings, index 0 joins the empty one with the last, and index 5 meets itself.
    s.organisations.push_back({strings[i], strings[strings.size() - 1 - i]});
    s.paused_links.push_back(strings[i]);
  }
  s.notify_drive = false;
  // ordered_json keeps keys in insertion order, whereas the default json type sorts them. The
  // assignments below must therefore follow the order of the file.
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  for (const char* key : {"autostart", "notifications", "notifyQuelt", "notifyMessages", "notifyAssistant"})
    doc[key] = true;
  doc["notifyDrive"] = false;
  doc["crashReports"] = true;
  doc["autostartOffered"] = false;
  doc["organisations"] = nlohmann::ordered_json::array();
  // A braced list of pairs that each start with a string becomes a JSON object, so this appends
  // one object with id before name.
  for (const auto& org : s.organisations) doc["organisations"].push_back({{"id", org.id}, {"name", org.name}});
  doc["pausedLinks"] = s.paused_links;
  EXPECT_EQ(to_text(s), util::write_pretty(doc));

  // Lists of one element show that no comma follows the only element, and that the last list
  // closes straight before the final brace.
  Settings one_each;
  one_each.organisations = {{"o", "n"}};
  one_each.paused_links = {"l"};
  EXPECT_NE(to_text(one_each).find("  \"organisations\": [\n    {\n      \"id\": \"o\",\n      \"name\": \"n\"\n    }\n  ],\n"
                                   "  \"pausedLinks\": [\n    \"l\"\n  ]\n}"),
            std::string::npos);
}

// Loading is all or nothing. Most of the rejected texts also hold a valid "notifications": false,
// so expecting plain defaults proves that one bad value discards the good ones beside it too.
TEST(SettingsTest, ReadingRules) {
  Settings notifications_off;
  notifications_off.notifications = false;
  Settings with_org;
  with_org.organisations = {{"o1", "Une"}};
  with_org.paused_links = {"a"};
  with_org.crash_reports = false;
  // Each switch differs from its default here, so a key that is ignored or stored in the wrong
  // field shows up.
  Settings all_flipped;
  all_flipped.autostart = false;
  all_flipped.notifications = false;
  all_flipped.notify_quelt = false;
  all_flipped.notify_messages = false;
  all_flipped.notify_assistant = false;
  all_flipped.notify_drive = false;
  all_flipped.crash_reports = false;
  all_flipped.autostart_offered = true;

  struct Case {
    const char* what;
    std::string text;
    Settings expected;
  };
  // Known keys are strict: the same one twice is refused even with equal values, and null is no
  // substitute for a switch or a list. Unknown keys are skipped with whatever they hold, repeated
  // names included, so x given twice still leaves notifications off. Skipping has a limit:
  // ill-formed UTF-8 under an unknown key rejects the whole text.
  const std::vector<Case> cases = {
      {"empty file", "", Settings{}},
      {"empty array", "[]", Settings{}},
      {"an array", "[{\"notifications\": false}]", Settings{}},
      {"a string", "\"x\"", Settings{}},
      {"not JSON", "{notifications: false}", Settings{}},
      {"trailing content", "{\"notifications\": false} {}", Settings{}},
      {"only notifications", "{\"notifications\": false}", notifications_off},
      {"white space and order free",
       " \n\t{ \"pausedLinks\" : [ \"a\" ] , \"crashReports\":false,"
       "\"organisations\":[{\"name\":\"Une\",\"extra\":{\"id\":1,\"id\":2},\"id\":\"o1\"}]}\n",
       with_org},
      {"every switch flipped",
       "{\"autostart\": false, \"notifications\": false, \"notifyQuelt\": false, \"notifyMessages\": false,"
       " \"notifyAssistant\": false, \"notifyDrive\": false, \"crashReports\": false,"
       " \"autostartOffered\": true}",
       all_flipped},
      {"null autostart", "{\"notifications\": false, \"autostart\": null}", Settings{}},
      {"number for a switch", "{\"notifications\": false, \"autostart\": 1}", Settings{}},
      {"string for a switch", "{\"notifications\": false, \"autostart\": \"false\"}", Settings{}},
      {"known key twice", "{\"notifications\": false, \"notifications\": false}", Settings{}},
      {"unknown key twice skipped", "{\"x\": 1, \"notifications\": false, \"x\": [1, {\"a\": 2, \"a\": 3}]}",
       notifications_off},
      {"unknown key with null, objects and arrays",
       "{\"a\": null, \"b\": {\"c\": [[], {}]}, \"d\": [true], \"notifications\": false}", notifications_off},
      {"organisation with only an id",
       "{\"notifications\": false, \"organisations\": [{\"id\": \"o1\"}]}", Settings{}},
      {"organisation with only a name",
       "{\"notifications\": false, \"organisations\": [{\"name\": \"n\"}]}", Settings{}},
      {"organisation not an object", "{\"notifications\": false, \"organisations\": [\"o1\"]}", Settings{}},
      {"organisation id not a string",
       "{\"notifications\": false, \"organisations\": [{\"id\": 1, \"name\": \"n\"}]}", Settings{}},
      {"organisation id twice",
       "{\"notifications\": false, \"organisations\": [{\"id\": \"a\", \"id\": \"b\", \"name\": \"n\"}]}",
       Settings{}},
      {"organisations null", "{\"notifications\": false, \"organisations\": null}", Settings{}},
      {"organisations an object", "{\"notifications\": false, \"organisations\": {}}", Settings{}},
      {"paused link not a string", "{\"notifications\": false, \"pausedLinks\": [\"a\", 2]}", Settings{}},
      {"paused links nested array", "{\"notifications\": false, \"pausedLinks\": [[\"a\"]]}", Settings{}},
      {"paused links a string", "{\"notifications\": false, \"pausedLinks\": \"a\"}", Settings{}},
      {"switch given an object", "{\"notifications\": {}}", Settings{}},
      {"ill-formed UTF-8", "{\"notifications\": false, \"x\": \"\xff\"}", Settings{}},
  };
  for (const auto& c : cases) {
    // A new folder for each case keeps one text from being read as the next one's file.
    test::TempDir dir;
    EXPECT_EQ(load_text(dir, c.text), c.expected) << c.what;
    // Loading must not repair or replace a rejected file; its content stays until something saves.
    EXPECT_EQ(read_bytes(dir / "settings.json"), c.text) << c.what << ": the file is left as it is";
  }
}

TEST(SettingsTest, MissingOrUnreadableFileGivesTheDefaults) {
  test::TempDir dir;
  EXPECT_EQ(Settings::load(dir.path()), Settings{});
  EXPECT_EQ(Settings::load(dir / "nowhere"), Settings{});
  // A folder named settings.json exists but can't be read as a file, which must end in the
  // defaults just like a missing one.
  fs::create_directory(dir / "settings.json");
  EXPECT_EQ(Settings::load(dir.path()), Settings{});
}

TEST(SettingsTest, UnknownKeyIsGoneAfterTheNextSave) {
  test::TempDir dir;
  // The unknown key doesn't reject the file, so notifyDrive is taken from it. Nothing in Settings
  // holds the key, which is why the save below drops it.
  Settings s = load_text(dir, "{\"future\": [1, 2], \"notifyDrive\": false}");
  EXPECT_FALSE(s.notify_drive);
  ASSERT_TRUE(Settings::save(s, dir.path()));
  auto text = read_bytes(dir / "settings.json");
  EXPECT_EQ(text.find("future"), std::string::npos);
  EXPECT_NE(text.find("\"notifyDrive\": false,"), std::string::npos);
  // The file ends on the brace itself, with no newline after it.
  EXPECT_EQ(text.back(), '}');
}

TEST(SettingsTest, LeftoverTemporaryDoesNotBlockTheSave) {
  test::TempDir dir;
  // The leftover is longer than the settings text, so writing over it without truncating would
  // leave trailing x characters, and the load below would then give defaults instead of s.
  write_bytes(dir / "settings.json.tmp", std::string(4096, 'x'));
  Settings s;
  s.crash_reports = false;
  ASSERT_TRUE(Settings::save(s, dir.path()));
  EXPECT_FALSE(fs::exists(dir / "settings.json.tmp"));
  EXPECT_EQ(Settings::load(dir.path()), s);
}

TEST(SettingsTest, SaveWhereTheFolderCannotBeMadeFailsAndLeavesNothing) {
  test::TempDir dir;
  // A regular file can't be a parent folder, so creating quelt-desktop below it has to fail, and
  // the file must keep its content.
  write_bytes(dir / "plain", "a file");
  auto saved = Settings::save(Settings{}, dir / "plain" / "quelt-desktop");
  ASSERT_FALSE(saved);
  EXPECT_EQ(read_bytes(dir / "plain"), "a file");

  // A folder in the file's place: writing fails, the existing file is untouched.
  ASSERT_TRUE(Settings::save(Settings{}, dir / "ok"));
  // The folder takes the temporary's name, not that of settings.json. The save therefore fails
  // before the earlier settings are replaced, and the default text is still there afterwards.
  fs::create_directory(dir / "ok" / "settings.json.tmp");
  Settings changed;
  changed.notifications = false;
  EXPECT_FALSE(Settings::save(changed, dir / "ok"));
  EXPECT_EQ(read_bytes(dir / "ok" / "settings.json"), kDefaultText);
}

TEST(SettingsTest, ConfigDirFollowsXdgConfigHome) {
  {
    // An absolute XDG_CONFIG_HOME is used as given; only settings_folder adds the application's
    // own folder.
    test::ScopedEnv xdg("XDG_CONFIG_HOME", "/srv/conf");
    EXPECT_EQ(config_dir(), fs::path("/srv/conf"));
    EXPECT_EQ(settings_folder(config_dir()), fs::path("/srv/conf/quelt-desktop"));
  }
  {
    // The XDG base directory rules call for relative paths to be ignored, so the result falls back
    // to .config under HOME.
    test::ScopedEnv xdg("XDG_CONFIG_HOME", "relative");
    test::ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(config_dir(), fs::path("/home/u/.config"));
  }
  // The autostart folder sits directly under the configuration folder, beside quelt-desktop and
  // not inside it.
  EXPECT_EQ(autostart_path("/c"), fs::path("/c/autostart/fr.queltapp.Desktop.desktop"));
}

// The path must survive the Exec rules of desktop entries, where some characters need quotes, some
// also need a backslash inside them, and a percent sign starts a field code.
TEST(SettingsTest, ExecLine) {
  struct Case {
    std::optional<fs::path> appimage;
    std::string executable;
    std::string expected;
  };
  // A non-empty AppImage path wins over the executable, whose path may be a temporary mount; an
  // empty one counts as absent. Percent signs are doubled with or without quotes, so /opt/100%/q
  // stays unquoted as /opt/100%%/q. A space forces quotes, and inside them the dollar of /opt/a$b
  // c/q gets a backslash. Each invalid byte becomes one U+FFFD, so two bytes give two of them,
  // while valid accented letters need nothing.
  const std::vector<Case> cases = {
      {std::nullopt, "/usr/bin/quelt-desktop", "/usr/bin/quelt-desktop --background"},
      {fs::path(""), "/usr/bin/quelt-desktop", "/usr/bin/quelt-desktop --background"},
      {fs::path("/home/u/Quelt.AppImage"), "/tmp/.mount_x/quelt", "/home/u/Quelt.AppImage --background"},
      {std::nullopt, "/opt/Mes Apps/quelt", "\"/opt/Mes Apps/quelt\" --background"},
      {std::nullopt, "/opt/a$b c/q", "\"/opt/a\\$b c/q\" --background"},
      {std::nullopt, "/opt/100%/q", "/opt/100%%/q --background"},
      {std::nullopt, "/opt/1 00%/q", "\"/opt/1 00%%/q\" --background"},
      {std::nullopt, "/o/\"`\\$", "\"/o/\\\"\\`\\\\\\$\" --background"},
      {std::nullopt, "/o/it's", "\"/o/it's\" --background"},
      {std::nullopt, "/o/a\nb", "\"/o/a\nb\" --background"},
      {std::nullopt, "/o/a\tb", "\"/o/a\tb\" --background"},
      {std::nullopt, "/o/~x", "\"/o/~x\" --background"},
      {std::nullopt, "/o/<>|&;*?#()", "\"/o/<>|&;*?#()\" --background"},
      {std::nullopt, "/o/\xff\xfe", "/o/\xEF\xBF\xBD\xEF\xBF\xBD --background"},
      {std::nullopt, "/o/été", "/o/été --background"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exec_line(c.appimage, c.executable), c.expected) << c.executable;
  }
}

TEST(SettingsTest, AutostartEntryIsWrittenAndRemoved) {
  test::TempDir dir;
  // The space in the path makes exec_line add quotes, and the entry must carry that result
  // unchanged.
  auto exec = exec_line(std::nullopt, "/opt/Mes Apps/quelt");
  ASSERT_TRUE(set_autostart(dir.path(), true, exec));
  auto entry = autostart_path(dir.path());
  EXPECT_EQ(read_bytes(entry),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Quelt Desktop\n"
            "Comment=Dossiers liés, discussions et QueltAI de Quelt\n"
            "Exec=\"/opt/Mes Apps/quelt\" --background\n"
            "Icon=fr.queltapp.Desktop\n"
            "Terminal=false\n"
            "NoDisplay=true\n"
            "X-GNOME-Autostart-enabled=true\n"
            "X-GNOME-Autostart-Delay=5\n");
  // Appending to the native string keeps the .desktop ending; the temporary is the full entry name
  // followed by .tmp.
  EXPECT_FALSE(fs::exists(fs::path(entry.native() + ".tmp")));

  // Over a leftover temporary, a plain path, as the desktop's own key-file reader sees it.
  write_bytes(fs::path(entry.native() + ".tmp"), std::string(1000, 'x'));
  // This replaces an existing entry as well as the leftover temporary, so enabling twice must
  // succeed and the newer command must win.
  ASSERT_TRUE(set_autostart(dir.path(), true, exec_line(std::nullopt, "/usr/bin/quelt-desktop")));
  GKeyFile* keys = g_key_file_new();
  GError* error = nullptr;
  // The GLib parser refuses lines that are neither a group, a key with a value nor a comment, so
  // remains of the leftover would make loading fail.
  ASSERT_TRUE(g_key_file_load_from_file(keys, entry.c_str(), G_KEY_FILE_NONE, &error));
  // GLib returns a newly allocated string, or null when the key is missing. The copy lets it be
  // freed here, and the marker turns a missing key into a readable mismatch.
  auto get = [&](const char* key) {
    gchar* v = g_key_file_get_string(keys, "Desktop Entry", key, nullptr);
    std::string out = v ? v : "<none>";
    g_free(v);
    return out;
  };
  EXPECT_EQ(get("Exec"), "/usr/bin/quelt-desktop --background");
  EXPECT_EQ(get("Type"), "Application");
  EXPECT_EQ(get("Name"), "Quelt Desktop");
  EXPECT_EQ(get("Comment"), "Dossiers liés, discussions et QueltAI de Quelt");
  EXPECT_EQ(get("Icon"), "fr.queltapp.Desktop");
  EXPECT_EQ(get("X-GNOME-Autostart-Delay"), "5");
  g_key_file_free(keys);

  // Turning it off only removes the entry, so no command is needed.
  ASSERT_TRUE(set_autostart(dir.path(), false, ""));
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_TRUE(set_autostart(dir.path(), false, "")) << "off with no entry succeeds";
}

TEST(SettingsTest, AutostartErrorsComeBack) {
  test::TempDir dir;
  // A regular file where the autostart folder belongs prevents its creation, and the failure must
  // reach the caller.
  write_bytes(dir / "autostart", "a file");
  EXPECT_FALSE(set_autostart(dir.path(), true, "x --background"));
  test::TempDir other;
  // The inner folder matters: an empty folder could be deleted by a plain remove, a filled one
  // can't.
  fs::create_directories(autostart_path(other.path()) / "inside");
  EXPECT_FALSE(set_autostart(other.path(), false, "")) << "a folder in the entry's place is not removed";
}

// Runs through every mix of six kinds, pause, master switch and own switch, 48 in all, against a
// rule written out separately below.
TEST(SettingsTest, SaysByKindPauseAndSwitches) {
  using events::NoticeKind;
  const NoticeKind kinds[] = {NoticeKind::Account, NoticeKind::Message, NoticeKind::Assistant,
                              NoticeKind::Drive,   NoticeKind::Session, NoticeKind::SignedIn};
  // Each kind's own switch; none for the session and signed-in notices.
  auto own_switch = [](Settings& s, NoticeKind kind) -> bool* {
    switch (kind) {
      case NoticeKind::Account:
        return &s.notify_quelt;
      case NoticeKind::Message:
        return &s.notify_messages;
      case NoticeKind::Assistant:
        return &s.notify_assistant;
      case NoticeKind::Drive:
        return &s.notify_drive;
      default:
        return nullptr;
    }
  };
  for (NoticeKind kind : kinds) {
    for (bool paused : {false, true}) {
      for (bool master : {false, true}) {
        for (bool own : {false, true}) {
          Settings s;
          s.notifications = master;
          if (bool* flag = own_switch(s, kind)) *flag = own;
          // Switching off the other kinds' switches changes nothing for this one.
          for (NoticeKind other : kinds) {
            // Kinds without a switch are passed over, and the kind under test keeps the value set
            // just above.
            if (bool* flag = own_switch(s, other); flag && other != kind) *flag = false;
          }
          // A signed-in notice passes whatever is set. The others need no pause and the master
          // switch on, and then their own switch if they have one: a message with the master on
          // and its own switch off stays silent, while a session notice there is shown.
          const bool expected =
              kind == NoticeKind::SignedIn || (!paused && master && (own || own_switch(s, kind) == nullptr));
          // With this many mixes behind one expectation, the trace is what tells which one failed.
          SCOPED_TRACE(testing::Message() << "kind " << int(kind) << " paused " << paused << " notifications "
                                          << master << " own switch " << own);
          EXPECT_EQ(s.says(kind, paused), expected);
        }
      }
    }
  }
  // The same rule on untouched settings: a pause silences the session notice but not the signed-in
  // one.
  Settings defaults;
  EXPECT_TRUE(defaults.says(NoticeKind::SignedIn, true));
  EXPECT_FALSE(defaults.says(NoticeKind::Session, true));
  EXPECT_TRUE(defaults.says(NoticeKind::Session, false));
}

}  // namespace
}  // namespace quelt::model::settings
