// test-label: unit
#include "model/chat_list.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <unicode/locid.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "chat/records.hpp"
#include "ffi/chat_convert.hpp"
#include "support/scoped_env.hpp"

namespace quelt::model::chat {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// ---- Locales ----

// The Turkish locale, compiled once into the build tree when the system has not installed it (glibc
// reads compiled locales from LOCPATH). Gives the folder to put in LOCPATH, empty when installed,
// none when it cannot be had.
std::optional<std::string> turkish_locale_path() {
  // The returned pointer may be overwritten by the next setlocale call, hence the copy.
  const char* previous = std::setlocale(LC_ALL, nullptr);
  const std::string saved = previous ? previous : "C";
  if (std::setlocale(LC_ALL, "tr_TR.UTF-8") != nullptr) {
    // The probe has changed the locale of the whole process, so it is put back before returning.
    std::setlocale(LC_ALL, saved.c_str());
    return std::string();
  }
  const char* bin = std::getenv("QUELT_TEST_BIN_DIR");
  const fs::path dir = fs::path(bin ? bin : "/var/tmp") / "test-locales";
  const fs::path target = dir / "tr_TR.UTF-8";
  std::error_code ec;
  // LC_CTYPE marks a finished build, as the folder only gets its final name once it is complete.
  // Later runs find it and skip the compilation.
  if (!fs::exists(target / "LC_CTYPE", ec)) {
    fs::create_directories(dir, ec);
    // Built aside and renamed, since parallel test processes may build it at the same time.
    const fs::path aside = dir / ("tr_TR.UTF-8." + std::to_string(::getpid()));
    // The quotes keep a path with spaces in one argument. The output is dropped because the exit
    // status and the resulting file decide.
    const std::string command = "localedef -i tr_TR -f UTF-8 '" + aside.string() + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0 || !fs::exists(aside / "LC_CTYPE", ec)) {
      fs::remove_all(aside, ec);
      return std::nullopt;
    }
    // Renaming onto a folder that is not empty fails, which happens when another process finished
    // first. Its copy then serves, and the one built here is removed.
    fs::rename(aside, target, ec);
    if (ec) fs::remove_all(aside, ec);
  }
  // This is the parent folder, since glibc looks for the locale's name inside LOCPATH.
  return dir.string();
}

// Each test runs under C.UTF-8 and under a Turkish locale, where GLib's case mappings (and ICU's
// default locale) turn "I" into "ı": the list must not change.
class ChatListTest : public ::testing::TestWithParam<const char*> {
 protected:
  // Saves the C library's locale and ICU's before changing either. For Turkish, LOCPATH has to be
  // set before setlocale, which reads it to find the compiled locale.
  void SetUp() override {
    const char* previous = std::setlocale(LC_ALL, nullptr);
    m_saved = previous ? previous : "C";
    m_icu_saved = icu::Locale::getDefault();
    const std::string name = GetParam();
    if (name == "tr_TR.UTF-8") {
      const auto path = turkish_locale_path();
      // The skip leaves SetUp at once with m_changed still false, so TearDown restores nothing.
      if (!path) GTEST_SKIP() << "no Turkish locale can be built here";
      // An empty path means that the system has the locale, and LOCPATH is then left alone.
      if (!path->empty()) m_locpath.emplace("LOCPATH", *path);
      UErrorCode status = U_ZERO_ERROR;
      // ICU keeps its own default locale, which setlocale does not touch once it is set, so both
      // are switched.
      icu::Locale::setDefault(icu::Locale("tr", "TR"), status);
      ASSERT_TRUE(U_SUCCESS(status));
    }
    ASSERT_NE(std::setlocale(LC_ALL, name.c_str()), nullptr) << name;
    m_changed = true;
    if (name == "tr_TR.UTF-8") {
      // The locale really is Turkish for GLib.
      gchar* lower = g_utf8_strdown("I", -1);
      EXPECT_STREQ(lower, "\u0131");
      g_free(lower);
    }
  }

  void TearDown() override {
    // A skipped test has changed neither locale by the time it leaves SetUp.
    if (!m_changed) return;
    std::setlocale(LC_ALL, m_saved.c_str());
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(m_icu_saved, status);
  }

 private:
  std::string m_saved;
  icu::Locale m_icu_saved;
  // Filled only when the locale compiled by the tests is used. As a member it outlives SetUp and
  // is destroyed after TearDown.
  std::optional<test::ScopedEnv> m_locpath;
  bool m_changed = false;
};

// The function gives the suffix of each test name. GoogleTest accepts only letters, digits and
// underscores there, so "C.UTF-8" cannot serve as it is.
INSTANTIATE_TEST_SUITE_P(Locales, ChatListTest, ::testing::Values("C.UTF-8", "tr_TR.UTF-8"),
                         [](const auto& info) {
                           return std::string(info.param).substr(0, 2) == "tr" ? "Turkish" : "C";
                         });

// ---- Records as the core builds them ----

// Channels from a channel-list answer, through the core's converters.
std::vector<ffi::ChannelInfo> channels(const json& list) {
  // An ASSERT cannot be used in a function that returns a value. A failed read is therefore
  // recorded as a test failure and yields an empty list.
  auto read = quelt::chat::channels_of(list);
  EXPECT_TRUE(read);
  std::vector<ffi::ChannelInfo> out;
  if (!read) return out;
  for (auto& channel : *read) out.push_back(ffi::channel_of(std::move(channel)));
  return out;
}

// The memberRole is what makes a channel joined; without it the same channel is one to discover.
json member(std::string id, std::string name) {
  return {
      {"id", std::move(id)}, {"name", std::move(name)}, {"visibility", "PUBLIC"}, {"memberRole", "MEMBER"}};
}
json outsider(std::string id, std::string name) {
  return {{"id", std::move(id)}, {"name", std::move(name)}, {"visibility", "PUBLIC"}};
}
// Keys present in both objects take the value from the second, so {"visibility", "SECRET"}
// replaces the PUBLIC set by member and outsider.
json with(json object, const json& more) {
  object.update(more);
  return object;
}

// A group list in one line per group: "id label: joined… | discover…".
std::vector<std::string> shown(const std::vector<ChannelGroup>& groups) {
  std::vector<std::string> lines;
  for (const auto& group : groups) {
    // The bar is written even when a side is empty, so "o1 Ferme du Pré: | Annonces" has no joined
    // channel and "o0 Organisation: Atelier |" has none to discover.
    std::string line = group.id + " " + group.label + ":";
    for (const auto& row : group.channels) line += " " + row.name;
    line += " |";
    for (const auto& row : group.discover) line += " " + row.name;
    lines.push_back(std::move(line));
  }
  return lines;
}

// ---- fold ----

TEST_P(ChatListTest, FoldLowersUnaccentsAndSpellsOutLigatures) {
  struct Case {
    std::string text;
    std::string folded;
  };
  // Accents go only from precomposed letters: "é" becomes "e", but "e" followed by a combining
  // acute keeps it. Letters such as "ø", "ð" and "ß" are only lowered, and white-space stays. Each
  // ill-formed byte becomes U+FFFD. The literal is split before "B" because the compiler would
  // read it as one more hexadecimal digit of "\xff".
  const Case cases[] = {
      {"Éléonore ŒUVRE", "eleonore oeuvre"},
      {"Ærø", "aerø"},
      {"  Café ", "  cafe "},
      {"ÀÁÂÃÄÅÇÈÉÊËÌÍÎÏÑÒÓÔÕÖÙÚÛÜÝ", "aaaaaaceeeeiiiinooooouuuuy"},
      {"àáâãäåçèéêëìíîïñòóôõöùúûüýÿ", "aaaaaaceeeeiiiinooooouuuuyy"},
      {"ÐÞØ÷×æœß", "ðþø÷×aeoeß"},
      // Unicode's own mapping whatever the locale: "I" is "i", "İ" is "i" with a combining dot.
      {"ISTANBUL", "istanbul"},
      {"İzmir", "i\u0307zmir"},
      {"ıI", "ıi"},
      // The full mapping reads the context of a final sigma.
      {"ΟΔΟΣ ΣΑ", "οδος σα"},
      {"e\u0301t\u00e9", "e\u0301te"},
      {"\t\u200fRTL\u0007\u00a0", "\t\u200frtl\u0007\u00a0"},
      {"A\xff"
       "B\xc3",
       "a\ufffdb\ufffd"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(fold(c.text), c.folded) << c.text;

  // Each round adds four characters in six bytes, which fold to the four bytes "ete ". So 2,000
  // rounds must give 8,000 bytes, with nothing cut off.
  std::string long_name;
  for (int i = 0; i < 2'000; ++i) long_name += "ÉtÉ ";
  EXPECT_EQ(fold(long_name).size(), 8'000u);
}

// ---- organisation_label ----

TEST_P(ChatListTest, OrganisationLabelFromChannelsThenOrganisationsThenDefault) {
  // "o1" is there twice to show that the first entry gives the name, and "o2" has an empty name,
  // which is used rather than the default.
  const std::vector<ffi::OrganisationInfo> organisations = {
      {"o1", "Ferme du Pré"}, {"o2", ""}, {"o1", "Doublon"}};
  struct Case {
    const char* name;
    std::string id;
    json list;
    std::string label;
  };
  // The first channel label that is not blank wins and keeps its outer spaces. A secret channel of
  // others gives its label too, although the list never shows it. Only without such a label does
  // the organisation's name count, and "Organisation" is left for ids found nowhere.
  const Case cases[] = {
      {"first channel label", "o1",
       json::array({with(member("a", "a"), {{"organisationLabel", " Ferme "}}),
                    with(member("b", "b"), {{"organisationLabel", "Autre"}})}),
       " Ferme "},
      {"white-space label skipped", "o1",
       json::array({with(member("a", "a"), {{"organisationLabel", " \u00a0\u2003\t"}}), member("b", "b"),
                    with(member("c", "c"), {{"organisationLabel", "Atelier"}})}),
       "Atelier"},
      {"archived and secret channels count", "o1",
       json::array({with(outsider("a", "a"), {{"organisationLabel", "Cachée"}, {"visibility", "SECRET"}}),
                    with(member("b", "b"), {{"organisationLabel", "Vue"}})}),
       "Cachée"},
      {"the organisation's name", "o1", json::array({member("a", "a")}), "Ferme du Pré"},
      {"an empty name as it is", "o2", json::array({with(member("a", "a"), {{"organisationLabel", "  "}})}),
       ""},
      {"unknown organisation", "o9", json::array(), "Organisation"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(organisation_label(c.id, channels(c.list), organisations), c.label) << c.name;
  }
}

// ---- grouped ----

// Two organisations of the list and one known only from the cache, with every kind of channel.
struct World {
  std::vector<ffi::OrganisationInfo> organisations = {{"o1", "Ferme du Pré"}, {"o2", "Comité d'été"}};
  CachedChannels cached;

  World() {
    // Four of these are shown as joined: the default one, "Bureau", which is secret but has a
    // member role, "Compta" and "Été 2024". "Annonces" is to discover. The archived "Ancien" and
    // "Vieux" and the secret "Direction" stay out.
    cached["o1"] = channels(json::array({
        member("c1", "Compta"),
        with(member("c2", "Général"), {{"isDefault", true}}),
        member("c3", "Été 2024"),
        with(member("c4", "Ancien"), {{"isArchived", true}}),
        with(outsider("c5", "Vieux"), {{"isArchived", true}}),
        with(outsider("c6", "Direction"), {{"visibility", "SECRET"}}),
        with(member("c7", "Bureau"), {{"visibility", "SECRET"}}),
        outsider("c8", "Annonces"),
    }));
    cached["o2"] = channels(json::array({member("d1", "Jardins"), outsider("d2", "Potager")}));
    // Only secret channels of others and archived ones: no heading.
    cached["o3"] = channels(json::array({with(outsider("e1", "Privé"), {{"visibility", "SECRET"}}),
                                         with(member("e2", "Clos"), {{"isArchived", true}})}));
    // "o0" is not among the organisations and its channel has no label, so its heading is the
    // default "Organisation".
    cached["o0"] = channels(json::array({member("f1", "Atelier")}));
  }
};

TEST_P(ChatListTest, GroupsBySearchText) {
  const World world;
  // The groups follow their folded headings, "comite d'ete", "ferme du pre", "organisation", and
  // not the order of the organisation list.
  const std::vector<std::string> everything = {
      "o2 Comité d'été: Jardins | Potager",
      "o1 Ferme du Pré: Général Bureau Compta Été 2024 | Annonces",
      "o0 Organisation: Atelier |",
  };
  struct Case {
    const char* search;
    std::vector<std::string> groups;
  };
  // Search and names are both folded, and the search is trimmed. "ete" is part of "comite d'ete",
  // so "o2" stays whole, while "o1" keeps only "Été 2024" because "ferme du pre" does not contain
  // it. "o" likewise keeps "o2" and "o0" whole, but only "Compta" and "Annonces" of "o1".
  const Case cases[] = {
      {"", everything},
      {"   ", everything},
      {" \u00a0\t", everything},
      // The heading matches: all of its organisation's visible channels stay.
      {"ete", {"o2 Comité d'été: Jardins | Potager", "o1 Ferme du Pré: Été 2024 |"}},
      {"  ÉTÉ ", {"o2 Comité d'été: Jardins | Potager", "o1 Ferme du Pré: Été 2024 |"}},
      {"o",
       {"o2 Comité d'été: Jardins | Potager", "o1 Ferme du Pré: Compta | Annonces",
        "o0 Organisation: Atelier |"}},
      {"bureau", {"o1 Ferme du Pré: Bureau |"}},
      {"ann", {"o1 Ferme du Pré: | Annonces"}},
      {"organisation", {"o0 Organisation: Atelier |"}},
      // Archived channels and the secret ones of others never match.
      {"vieux", {}},
      {"ancien", {}},
      {"direction", {}},
      {"privé", {}},
      {"zzz", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown(grouped(world.organisations, world.cached, c.search)), c.groups)
        << "«" << c.search << "»";
  }
}

TEST_P(ChatListTest, JoinedChannelsDefaultFirstThenFoldedNameStably) {
  const std::vector<ffi::OrganisationInfo> organisations = {{"o1", "Ferme"}};
  struct Case {
    const char* name;
    json list;
    std::string group;
  };
  // "École" and "ecole" share the key "ecole", so only their input order can separate them, and
  // both orders are tried. In the byte order case "nandu" comes before "nu", and "øre" is last
  // because the first byte of "ø" is above every ASCII letter.
  const Case cases[] = {
      {"default zz before aa",
       json::array({member("1", "aa"), with(member("2", "zz"), {{"isDefault", true}})}), "o1 Ferme: zz aa |"},
      {"equal keys keep their order",
       json::array({member("1", "École"), member("2", "ecole"), member("3", "Banque")}),
       "o1 Ferme: Banque École ecole |"},
      {"in either order", json::array({member("1", "ecole"), member("2", "École"), member("3", "Banque")}),
       "o1 Ferme: Banque ecole École |"},
      {"defaults among themselves by name",
       json::array({with(member("1", "Zèbre"), {{"isDefault", true}}), member("2", "Abeille"),
                    with(member("3", "élan"), {{"isDefault", true}})}),
       "o1 Ferme: élan Zèbre Abeille |"},
      {"to discover by name, default ignored",
       json::array({with(outsider("1", "Zinc"), {{"isDefault", true}}), outsider("2", "ÉCOLE"),
                    outsider("3", "ecole")}),
       "o1 Ferme: | ÉCOLE ecole Zinc"},
      // Byte order of the folded names: digits and capitals' folds before accented letters' bases.
      {"byte order",
       json::array({member("1", "ñu"), member("2", "Ñandú"), member("3", "2024"), member("4", "øre")}),
       "o1 Ferme: 2024 Ñandú ñu øre |"},
  };
  for (const auto& c : cases) {
    const CachedChannels cached = {{"o1", channels(c.list)}};
    const auto groups = shown(grouped(organisations, cached, ""));
    // One organisation must give exactly one group; the check also protects the index below.
    ASSERT_EQ(groups.size(), 1u) << c.name;
    EXPECT_EQ(groups[0], c.group) << c.name;
  }
}

TEST_P(ChatListTest, GroupOrderByFoldedLabelThenListThenCache) {
  // Equal folded labels keep the order of the organisation list, then the cache's ids ascending.
  const std::vector<ffi::OrganisationInfo> organisations = {
      {"z", "École"}, {"y", "ecole"}, {"none", "Aucun canal"}, {"z", "Doublon"}};
  // "none" gets no channels here and must not appear, and the second "z" must not create a second
  // group.
  CachedChannels cached;
  for (const char* id : {"z", "y", "b", "a", "m"})
    cached[id] = channels(json::array({member(std::string(id) + "1", "Canal")}));
  // "b" now folds to "ecole" like "z" and "y". It comes after them because they are in the
  // organisation list and it is only in the cache. "m" moves to the front through its own label,
  // and "a" keeps the default heading.
  cached["b"][0].organisation_label = "ECOLE";
  cached["m"][0].organisation_label = "Aardvark";
  EXPECT_EQ(shown(grouped(organisations, cached, "")),
            (std::vector<std::string>{"m Aardvark: Canal |", "z École: Canal |", "y ecole: Canal |",
                                      "b ECOLE: Canal |", "a Organisation: Canal |"}));
}

TEST_P(ChatListTest, RowsOfSecretArchivedAndCacheOnlyOrganisations) {
  const World world;
  const auto groups = grouped(world.organisations, world.cached, "");
  ASSERT_EQ(groups.size(), 3u);
  // The second group is "o1", since "comite d'ete" sorts before "ferme du pre". Its channels are
  // "Général", "Bureau", "Compta" and "Été 2024", which puts the secret "c7" at index 1.
  const ChannelGroup& ferme = groups[1];
  ASSERT_EQ(ferme.channels.size(), 4u);
  EXPECT_EQ(ferme.channels[1].id, "c7");
  EXPECT_EQ(ferme.channels[1].icon, ChannelIcon::Secret);
  EXPECT_EQ(ferme.channels[1].organisation_id, "");  // the channel JSON gave none
  EXPECT_EQ(groups[2].id, "o0");
  EXPECT_EQ(groups[2].label, "Organisation");
  // Each row is the channel's own row.
  EXPECT_EQ(ferme.discover.at(0), channel_row(world.cached.at("o1").at(7)));
}

TEST_P(ChatListTest, BadNamesAreGroupedAndReturnedUnchanged) {
  const std::string huge(10'000, 'A');
  const std::vector<std::string> names = {
      "b\xff\xfe", "\u202e\u200fmot", "a\u0007\u001fz", "  padded  ", "e\u0301cole", huge, "\xc3", "",
  };
  json list = json::array();
  // The records are built with the placeholder name "x", which is replaced below. The index serves
  // as id.
  for (std::size_t i = 0; i < names.size(); ++i) list.push_back(member(std::to_string(i), "x"));
  auto cached_list = channels(list);
  // The JSON writer would refuse invalid UTF-8: the names go in as the cache could hold them.
  for (std::size_t i = 0; i < names.size(); ++i) cached_list[i].name = names[i];
  cached_list[0].organisation_label = "\xff\xfe Label";
  const CachedChannels cached = {{"o1", cached_list}};

  // There is no organisation list, so the heading comes from the channel label, returned with its
  // ill-formed bytes although they are replaced for comparison.
  const auto groups = grouped({}, cached, "");
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].label, "\xff\xfe Label");
  std::vector<std::string> got;
  for (const auto& row : groups[0].channels) got.push_back(row.name);
  // The order is that of the folded bytes: space, then "a" with a control character before "a"
  // followed by "a". The direction mark begins with byte E2 and the replacement character with EF,
  // so the lone "\xc3" is last.
  const std::vector<std::string> expected = {
      "", "  padded  ", "a\u0007\u001fz", huge, "b\xff\xfe", "e\u0301cole", "\u202e\u200fmot", "\xc3",
  };
  EXPECT_EQ(got, expected);

  // A search of the replacement character finds the names with ill-formed bytes.
  const auto bad = grouped({}, cached, "\ufffd");
  ASSERT_EQ(bad.size(), 1u);  // the label matches too
  EXPECT_EQ(shown(grouped({}, cached, "b\ufffd")).size(), 1u);
  // This search is as long as the huge name and differs only in its last character, so a
  // comparison that stopped early would wrongly find it.
  EXPECT_EQ(grouped({}, cached, std::string(9'999, 'a') + "b").size(), 0u);
  EXPECT_EQ(grouped({}, cached, std::string(10'000, 'a')).at(0).channels.at(0).name, huge);
}

// ---- channel_row ----

TEST_P(ChatListTest, ChannelRowBadgesUnreadAndIcon) {
  struct Case {
    const char* name;
    json more;
    std::optional<std::string> mentions;
    bool unread;
    ChannelIcon icon;
  };
  // Mentions show from 1 to 99 as they are and above that as "@99+"; zero and negative counts show
  // nothing. The unread flag comes from unreadCount alone and is dropped when muted, whereas
  // mentions survive muting. A channel both secret and external gets the secret icon.
  const Case cases[] = {
      {"nothing", json::object(), std::nullopt, false, ChannelIcon::Plain},
      {"negative counts",
       {{"unreadMentionCount", -3}, {"unreadCount", -1}},
       std::nullopt,
       false,
       ChannelIcon::Plain},
      {"0 mentions", {{"unreadMentionCount", 0}}, std::nullopt, false, ChannelIcon::Plain},
      {"1 mention", {{"unreadMentionCount", 1}}, "@1", false, ChannelIcon::Plain},
      {"99 mentions", {{"unreadMentionCount", 99}}, "@99", false, ChannelIcon::Plain},
      {"100 mentions", {{"unreadMentionCount", 100}}, "@99+", false, ChannelIcon::Plain},
      {"12345 mentions", {{"unreadMentionCount", 12345}}, "@99+", false, ChannelIcon::Plain},
      {"unread", {{"unreadCount", 5}}, std::nullopt, true, ChannelIcon::Plain},
      {"muted unread",
       {{"unreadCount", 5}, {"notificationLevel", "MUTED"}},
       std::nullopt,
       false,
       ChannelIcon::Plain},
      {"muted mentions still shown",
       {{"unreadCount", 5}, {"unreadMentionCount", 2}, {"notificationLevel", "MUTED"}},
       "@2",
       false,
       ChannelIcon::Plain},
      {"mentions level unread",
       {{"unreadCount", 5}, {"notificationLevel", "MENTIONS"}},
       std::nullopt,
       true,
       ChannelIcon::Plain},
      {"external", {{"allowExternal", true}}, std::nullopt, false, ChannelIcon::External},
      {"secret and external",
       {{"allowExternal", true}, {"visibility", "SECRET"}, {"memberRole", "OWNER"}},
       std::nullopt,
       false,
       ChannelIcon::Secret},
  };
  for (const auto& c : cases) {
    // The extra fields are laid over a plain joined channel and pass through the converters like a
    // real answer.
    const auto list = channels(json::array({with(member("c1", "Général"), c.more)}));
    ASSERT_EQ(list.size(), 1u);
    const ChannelRow row = channel_row(list[0]);
    EXPECT_EQ(row.mentions, c.mentions) << c.name;
    EXPECT_EQ(row.unread, c.unread) << c.name;
    EXPECT_EQ(row.icon, c.icon) << c.name;
    EXPECT_EQ(row.level, list[0].notification_level) << c.name;
  }
}

TEST_P(ChatListTest, ChannelRowCopiesAndPreviews) {
  const std::string long_preview = "Bonjour   à\ttous,\n" + std::string(200, 'x');
  const auto list = channels(json::array({
      with(member("c1", " Général "), {{"organisationId", "o1"}, {"lastMessagePreview", long_preview}}),
      with(member("c2", "Vide"), {{"lastMessagePreview", ""}}),
      member("c3", "Sans"),
  }));
  const ChannelRow first = channel_row(list[0]);
  EXPECT_EQ(first.id, "c1");
  EXPECT_EQ(first.organisation_id, "o1");
  EXPECT_EQ(first.name, " Général ");
  // With each run of white-space reduced to one space, the start takes 16 characters. 63 more and
  // the ellipsis make 80.
  EXPECT_EQ(first.preview, "Bonjour à tous, " + std::string(63, 'x') + "…");
  // This counts characters, not bytes: "à" takes two bytes and the ellipsis three.
  EXPECT_EQ(g_utf8_strlen(first.preview.c_str(), -1), 80);
  // An empty preview and a missing one give the same empty text.
  EXPECT_EQ(channel_row(list[1]).preview, "");
  EXPECT_EQ(channel_row(list[2]).preview, "");
}

// ---- found_row ----

TEST_P(ChatListTest, FoundRowTexts) {
  // A named zone keeps the expected times independent of the machine's own zone.
  const auto zone = util::TimeZone::named("Europe/Paris");
  ASSERT_TRUE(zone);
  // 2026-12-14 11:00 in Paris.
  const std::chrono::system_clock::time_point now{std::chrono::seconds{1'797'242'400}};
  const std::string long_body = "Début " + std::string(300, 'y');
  struct Case {
    const char* name;
    json hit;
    FoundRow row;
  };
  // In winter Paris is one hour ahead of UTC: 09:05 becomes 10:05 on the current day, and 22:30 on
  // the 13th becomes "hier 23:30". A missing sender is replaced but an empty one is kept. The long
  // body is cut to 120 characters: 6 for the start, 113 times "y" and the ellipsis.
  const Case cases[] = {
      {"everything",
       {{"id", "m1"},
        {"channelId", "c1"},
        {"organisationId", "o1"},
        {"senderName", "Ana"},
        {"creationDate", "2026-12-14T09:05:00Z"},
        {"body", "Bonjour\n\n  à <b>tous</b> & \"vous\""}},
       {"c1", "o1", "Ana", "10:05", "Bonjour à <b>tous</b> & \"vous\""}},
      {"no sender, no date, no organisation",
       {{"id", "m2"}, {"channelId", "c2"}, {"body", "Salut"}},
       {"c2", "", "Quelqu'un", "", "Salut"}},
      {"an empty sender as it is",
       {{"id", "m3"}, {"channelId", "c2"}, {"senderName", ""}, {"body", ""}},
       {"c2", "", "", "", ""}},
      {"an unreadable date",
       {{"id", "m4"}, {"channelId", "c2"}, {"creationDate", "hier"}, {"body", "x"}},
       {"c2", "", "Quelqu'un", "", "x"}},
      {"yesterday",
       {{"id", "m5"}, {"channelId", "c2"}, {"creationDate", "2026-12-13T22:30:00Z"}, {"body", "x"}},
       {"c2", "", "Quelqu'un", "hier 23:30", "x"}},
      {"a long body",
       {{"id", "m6"}, {"channelId", "c3"}, {"body", long_body}},
       {"c3", "", "Quelqu'un", "", "Début " + std::string(113, 'y') + "…"}},
  };
  const ffi::Viewer viewer{"u1", "https://web.example"};
  for (const auto& c : cases) {
    // The converter reads a list of hits, so each case is wrapped in an array of one.
    const auto hits = quelt::chat::found_of(json::array({c.hit}));
    ASSERT_EQ(hits.size(), 1u) << c.name;
    const FoundRow row = found_row(ffi::found_of(hits[0], viewer), now, *zone);
    EXPECT_EQ(row, c.row) << c.name << ": " << row.sender << " / " << row.time << " / " << row.text;
  }
}

// ---- small texts ----

TEST_P(ChatListTest, HeaderPresenceEmptyListAndMessageSearch) {
  struct Upper {
    std::string label;
    std::string shown;
  };
  // Unlike fold, this keeps accents and outer spaces. The full mapping may lengthen a text, as "ß"
  // gives "SS" and the single character "ﬁ" gives "FI". Both "i" and "ı" become "I", under the
  // Turkish locale too.
  const Upper uppers[] = {
      {"Ferme du Pré", "FERME DU PRÉ"},
      {"straße", "STRASSE"},
      {"istanbul ılık", "ISTANBUL ILIK"},
      {"  œuvre ", "  ŒUVRE "},
      {"ﬁn", "FIN"},
      {"", ""},
      {"a\xff", "A\ufffd"},
  };
  for (const auto& u : uppers) EXPECT_EQ(header_label(u.label), u.shown) << u.label;

  EXPECT_EQ(presence_label(std::nullopt), std::nullopt);
  // Nobody online reads the same as an unknown count: no label.
  EXPECT_EQ(presence_label(0u), std::nullopt);
  EXPECT_EQ(presence_label(1u), "1 en ligne");
  // The largest 32-bit unsigned value must not turn negative or be shortened.
  EXPECT_EQ(presence_label(4'294'967'295u), "4294967295 en ligne");

  EXPECT_EQ(no_channel(" x "), "Aucun canal ne correspond à « x ».");
  // The outer no-break space and line break go, but the two inner spaces are quoted as typed.
  EXPECT_EQ(no_channel("\u00a0Été  2024\n"), "Aucun canal ne correspond à « Été  2024 ».");
  EXPECT_EQ(no_channel(""), "Aucun canal pour le moment.");
  EXPECT_EQ(no_channel(" \t\u2003"), "Aucun canal pour le moment.");

  struct Search {
    std::string text;
    bool searches;
  };
  // A message search needs three characters after trimming. They are counted as characters, not
  // bytes, and an inner space counts, so "a b" is enough while "ab" between wide spaces is not.
  const Search searches[] = {
      {"ab", false}, {" ab ", false}, {"abc", true},       {"été", true}, {"\u00a0\u00a0ab\u3000", false},
      {"a b", true}, {"", false},     {"\xff\xfe", false},
  };
  for (const auto& s : searches) EXPECT_EQ(searches_messages(s.text), s.searches) << s.text;
}

}  // namespace
}  // namespace quelt::model::chat
