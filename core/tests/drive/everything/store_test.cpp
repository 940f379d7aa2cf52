/*
 * Runs the store functions against a real state database in a fresh temporary directory for each
 * test, comparing both what they return and the rows they leave. Mode, base and started flag live
 * in the one row with id 1 of drive_everything, while drive_everything_org keeps a row per
 * organisation. The two meet in met(), which picks a folder name by looking at the other
 * organisations and at the managed links under the base. Links and departure times are put in with
 * raw SQL by the fixture, so those states do not depend on other code.
 */
#include "drive/runtime/everything/store.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "datadir.hpp"
#include "support/temp_dir.hpp"

namespace quelt::drive::everything {
namespace {

namespace fs = std::filesystem;

using SettingsRow = std::tuple<std::string, std::optional<std::string>, std::int64_t>;
using OrgColumns =
    std::tuple<std::string, std::string, std::int64_t, std::optional<std::int64_t>, std::int64_t>;

class EverythingStoreTest : public ::testing::Test {
 protected:
  test::TempDir m_account;
  // Declared after m_account on purpose: the directory must exist before the database opens in it,
  // and the connection closes before the directory goes.
  sqlite::Connection m_db = datadir::open_state(m_account.path()).value();

  std::int64_t count(const std::string& sql) { return m_db.query_one<std::int64_t>(sql).value(); }
  // Reads the row itself, because settings() answers even without one. The outer optional is empty
  // when there is no row, the inner one when the row has a NULL base.
  std::optional<SettingsRow> settings_row() {
    return m_db
        .query_optional<std::string, std::optional<std::string>, std::int64_t>(
            "SELECT mode, base, started FROM drive_everything WHERE id = 1")
        .value();
  }
  // name, folder, excluded, gone_at, gone_told
  OrgColumns org_row(const std::string& org_id) {
    return m_db
        .query_one<std::string, std::string, std::int64_t, std::optional<std::int64_t>, std::int64_t>(
            "SELECT name, folder, excluded, gone_at, gone_told FROM drive_everything_org WHERE org_id = ?1",
            org_id)
        .value();
  }
  // Inserts the row directly, so none of the overlap checks of Link::create run and no folder has
  // to exist. A null key makes the link the user's own; a key makes it a managed one.
  void link(const std::string& id, const std::string& local_root, std::optional<std::string> key,
            std::int64_t created_at, bool retiring = false, const std::string& org = "org1") {
    // A fatal assertion in a helper returns from the helper only, so after a failure here the
    // calling test still goes on.
    ASSERT_TRUE(m_db.execute(
        "INSERT INTO drive_link (id, org_id, space_id, kind, folder_id, remote_path, local_root, "
        "root_device, root_index, created_at, managed, managed_retiring) VALUES (?1, ?2, 's1', "
        "'cellar', 'root', '/', ?3, 1, '2', ?4, ?5, ?6)",
        id, org, local_root, created_at, key, retiring));
  }
  // COALESCE keeps a time already set, so a second call changes nothing. An id without a row
  // updates nothing and still passes.
  void gone(const std::string& org_id, std::int64_t at) {
    ASSERT_TRUE(m_db.execute(
        "UPDATE drive_everything_org SET gone_at = COALESCE(gone_at, ?2) WHERE org_id = ?1", org_id, at));
  }
};

TEST_F(EverythingStoreTest, WithoutARowTheLinksDecideAndNothingIsWritten) {
  EXPECT_EQ(settings(m_db).value(), (Settings{Mode::Undecided, std::nullopt, false}));
  link("link_a", "/home/u/Mine", std::nullopt, 1);
  // The same call now answers Chosen, because one link exists. The mode is worked out on reading,
  // and the count below shows that reading did not store it.
  EXPECT_EQ(settings(m_db).value(), (Settings{Mode::Chosen, std::nullopt, false}));
  EXPECT_EQ(count("SELECT count(*) FROM drive_everything"), 0);
}

TEST_F(EverythingStoreTest, AStoredModeOtherThanAllReadsAsChosen) {
  // Lets this connection store modes that a CHECK constraint on the table would turn away.
  ASSERT_TRUE(m_db.exec("PRAGMA ignore_check_constraints = ON"));
  // The match with "all" is exact: neither the capitals of "ALL" nor the trailing space of "all "
  // is forgiven. Only the mode falls back; base and started come through as stored.
  for (const char* mode : {"chosen", "ALL", "all ", "tout"}) {
    SCOPED_TRACE(mode);
    ASSERT_TRUE(
        m_db.execute("INSERT OR REPLACE INTO drive_everything (id, mode, base, started) VALUES (1, ?1, "
                     "'/home/u/Q', 1)",
                     mode));
    EXPECT_EQ(settings(m_db).value(), (Settings{Mode::Chosen, "/home/u/Q", true}));
  }
}

TEST_F(EverythingStoreTest, StartedSurvivesOnlyTheSameBaseInModeAll) {
  // Each step, then the row it must leave.
  ASSERT_TRUE(set_started(m_db));  // no row: nothing to start
  EXPECT_EQ(settings_row(), std::nullopt);

  ASSERT_TRUE(set_everything(m_db, "/home/u/Q"));
  EXPECT_EQ(settings_row(), (SettingsRow{"all", "/home/u/Q", 0}));
  EXPECT_EQ(settings(m_db).value(), (Settings{Mode::All, "/home/u/Q", false}));

  ASSERT_TRUE(set_started(m_db));
  EXPECT_EQ(settings_row(), (SettingsRow{"all", "/home/u/Q", 1}));
  // Repeating the call with the same base must keep started at 1, whereas the new base further
  // down puts it back to 0.
  ASSERT_TRUE(set_everything(m_db, "/home/u/Q"));
  EXPECT_EQ(settings_row(), (SettingsRow{"all", "/home/u/Q", 1}));
  EXPECT_EQ(settings(m_db).value(), (Settings{Mode::All, "/home/u/Q", true}));

  ASSERT_TRUE(set_everything(m_db, "/home/u/Autre"));
  EXPECT_EQ(settings_row(), (SettingsRow{"all", "/home/u/Autre", 0}));

  ASSERT_TRUE(set_started(m_db));
  ASSERT_TRUE(set_chosen(m_db));
  EXPECT_EQ(settings_row(), (SettingsRow{"chosen", "/home/u/Autre", 0}));  // the base is kept
  EXPECT_EQ(settings(m_db).value(), (Settings{Mode::Chosen, "/home/u/Autre", false}));

  // Whatever this does to a row in mode chosen, going back to all must give 0.
  ASSERT_TRUE(set_started(m_db));
  ASSERT_TRUE(set_everything(m_db, "/home/u/Autre"));  // from chosen, even with the same base
  EXPECT_EQ(settings_row(), (SettingsRow{"all", "/home/u/Autre", 0}));
}

TEST_F(EverythingStoreTest, ChoosingFirstLeavesNoBaseAndABaseIsStoredAsText) {
  ASSERT_TRUE(set_chosen(m_db));
  EXPECT_EQ(settings_row(), (SettingsRow{"chosen", std::nullopt, 0}));
  // The byte 0xff is not valid UTF-8, so it is stored as U+FFFD and the original path cannot be
  // rebuilt from the text. The space after it also ends the hex escape.
  ASSERT_TRUE(set_everything(m_db, fs::path("/home/u/\xff Q")));
  EXPECT_EQ(settings_row(), (SettingsRow{"all", "/home/u/\uFFFD Q", 0}));
}

TEST_F(EverythingStoreTest, MetMakesAFolderOnceAndThenOnlyRenames) {
  const OrgRow first = met(m_db, "org1", "Ferme / Moulin").value();
  // A slash cannot be part of a folder name, so it becomes a dash. The flags left out here are
  // excluded, gone and told, in that order.
  EXPECT_EQ(first, (OrgRow{"org1", "Ferme / Moulin", "Ferme - Moulin"}));
  EXPECT_EQ(org_row("org1"), (OrgColumns{"Ferme / Moulin", "Ferme - Moulin", 0, std::nullopt, 0}));

  // Both marks are set before the second met() to show that it changes the name alone. Meeting a
  // gone organisation does not bring it back; back() does that.
  ASSERT_TRUE(set_excluded(m_db, "org1", true));
  gone("org1", 1000);
  const OrgRow renamed = met(m_db, "org1", "Moulin du Val").value();
  EXPECT_EQ(renamed, (OrgRow{"org1", "Moulin du Val", "Ferme - Moulin", true, true, false}));
  EXPECT_EQ(org_row("org1"), (OrgColumns{"Moulin du Val", "Ferme - Moulin", 1, 1000, 0}));
  EXPECT_EQ(count("SELECT count(*) FROM drive_everything_org"), 1);
}

TEST_F(EverythingStoreTest, MetTellsANewFolderApartFromFoldersAndLinksUnderTheBase) {
  ASSERT_TRUE(set_everything(m_db, "/home/u/Q"));
  ASSERT_TRUE(met(m_db, "org1", "Ferme"));
  // Only the first component below the base is taken, so this link reserves "Moulin" and not
  // "Compta".
  link("link_m1", "/home/u/Q/Moulin/Compta", "org9|s1|cellar:root", 1);
  // "/home/u/Q" is a textual prefix of this path, so a plain string comparison would wrongly count
  // the link as under the base.
  link("link_m2", "/home/u/QX/Verger", "org9|s2|cellar:root", 2);  // beside the base, not under it
  link("link_u", "/home/u/Q/Rucher", std::nullopt, 3);             // the user's own

  struct Case {
    std::string org_id;
    std::string name;
    std::string folder;
  };
  const Case cases[] = {
      {"org2", "FERME", "FERME (2)"},    // an organisation's folder
      {"org3", "moulin", "moulin (2)"},  // a managed link's first folder under the base
      {"org4", "Verger", "Verger"},      // a managed link outside the base
      {"org5", "Rucher", "Rucher"},      // a link the user made
      {"org6", "ferme (2)", "ferme (2) (2)"}, {"org7", "Ferme", "Ferme (3)"},
  };
  // The order of the cases matters, since each met() stores a folder that later ones must avoid.
  // For org7, "Ferme" is taken by org1 and "Ferme (2)" by org2's "FERME (2)", letter case aside,
  // which leaves "Ferme (3)".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(met(m_db, c.org_id, c.name).value().folder, c.folder);
    EXPECT_EQ(std::get<1>(org_row(c.org_id)), c.folder);
  }
}

TEST_F(EverythingStoreTest, WithoutABaseNoLinkTakesAName) {
  // This link would reserve "Moulin" if the base were /home/u/Q. No base is set, so there is
  // nothing to place it under.
  link("link_m1", "/home/u/Q/Moulin", "org9|s1|cellar:root", 1);
  EXPECT_EQ(met(m_db, "org1", "Moulin").value().folder, "Moulin");
}

TEST_F(EverythingStoreTest, ExcludingAnUnknownOrganisationIsRefused) {
  const auto refused = set_excluded(m_db, "nobody", true);
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().is<error::InvalidInput>());
  EXPECT_EQ(refused.error().get<error::InvalidInput>()->text, "organisation inconnue");
  // The refusal must not create the organisation as a side effect.
  EXPECT_EQ(count("SELECT count(*) FROM drive_everything_org"), 0);

  ASSERT_TRUE(met(m_db, "org1", "Ferme"));
  ASSERT_TRUE(set_excluded(m_db, "org1", true));
  ASSERT_TRUE(set_excluded(m_db, "org1", true));  // unchanged, still known
  EXPECT_EQ(std::get<2>(org_row("org1")), 1);
  ASSERT_TRUE(set_excluded(m_db, "org1", false));
  EXPECT_EQ(std::get<2>(org_row("org1")), 0);
}

TEST_F(EverythingStoreTest, OrgsAreSortedByNameWithoutCaseThenById) {
  ASSERT_TRUE(met(m_db, "o3", "b"));
  ASSERT_TRUE(met(m_db, "o2", "A"));
  ASSERT_TRUE(met(m_db, "o1", "a"));
  ASSERT_TRUE(met(m_db, "o0", "\u00C9cole"));  // not an ASCII letter: after every one
  // The order builds two different states: o2 is gone when told_gone() runs and ends up told,
  // while o3 goes afterwards and stays untold.
  gone("o2", 5);
  ASSERT_TRUE(told_gone(m_db));
  gone("o3", 6);
  ASSERT_TRUE(set_excluded(m_db, "o1", true));

  const std::vector<OrgRow> rows = orgs(m_db).value();
  ASSERT_EQ(rows.size(), 4u);
  // "a" and "A" compare equal without case, so the id puts o1 before o2. Its folder is "a (2)"
  // because o2 was met first and took "A".
  EXPECT_EQ(rows[0], (OrgRow{"o1", "a", "a (2)", true, false, false}));
  EXPECT_EQ(rows[1], (OrgRow{"o2", "A", "A", false, true, true}));
  EXPECT_EQ(rows[2], (OrgRow{"o3", "b", "b", false, true, false}));
  EXPECT_EQ(rows[3].org_id, "o0");
}

TEST_F(EverythingStoreTest, BackAndToldGoneTouchOnlyGoneOrganisations) {
  ASSERT_TRUE(met(m_db, "o1", "Un"));
  ASSERT_TRUE(met(m_db, "o2", "Deux"));
  ASSERT_TRUE(met(m_db, "o3", "Trois"));
  gone("o1", 100);
  gone("o1", 200);  // the first time is kept
  gone("o2", 300);

  ASSERT_TRUE(told_gone(m_db));
  EXPECT_EQ(org_row("o1"), (OrgColumns{"Un", "Un", 0, 100, 1}));
  EXPECT_EQ(org_row("o2"), (OrgColumns{"Deux", "Deux", 0, 300, 1}));
  EXPECT_EQ(org_row("o3"), (OrgColumns{"Trois", "Trois", 0, std::nullopt, 0}));

  // Clears the time and the told mark together, so a later departure starts untold.
  ASSERT_TRUE(back(m_db, "o1"));
  ASSERT_TRUE(back(m_db, "o3"));      // not gone: nothing
  ASSERT_TRUE(back(m_db, "nobody"));  // unknown: nothing
  EXPECT_EQ(org_row("o1"), (OrgColumns{"Un", "Un", 0, std::nullopt, 0}));
  EXPECT_EQ(org_row("o2"), (OrgColumns{"Deux", "Deux", 0, 300, 1}));
  EXPECT_EQ(org_row("o3"), (OrgColumns{"Trois", "Trois", 0, std::nullopt, 0}));
}

TEST_F(EverythingStoreTest, ManagedListsOnlyManagedLinksInOrderOfCreation) {
  // Rows go in with times 20, 5 and 10, so the expected order cannot come from insertion. The
  // organisation is read from its own column: this key starts with "o" but the result says org1.
  link("link_b", "/home/u/Q/B", "o|s|cellar:b", 20, true);
  link("link_u", "/home/u/Mine", std::nullopt, 5);
  link("link_a", "/home/u/Q/A", "o|s|source::/", 10, false, "o");
  const std::vector<Managed> rows = managed(m_db).value();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (Managed{"link_a", "o|s|source::/", "o", "/home/u/Q/A", false}));
  EXPECT_EQ(rows[1], (Managed{"link_b", "o|s|cellar:b", "org1", "/home/u/Q/B", true}));
}

}  // namespace
}  // namespace quelt::drive::everything
