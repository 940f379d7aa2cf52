/*
 * Checks how an organisation's parts are laid out as local folders under a base. slots groups the
 * parts, then plan gives each target a Place with its root and key; a key found in the managed map
 * keeps the root recorded there. The set of taken names grows during a plan and carries over to
 * the next, and the existence test decides whether a numbered folder is used.
 */
#include "drive/runtime/everything/plan.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "drive/names.hpp"
#include "support/temp_dir.hpp"

namespace quelt::drive::everything {
namespace {

namespace fs = std::filesystem;

DriveTarget cellar(std::string id) {
  return DriveTarget{DriveTarget::Zadedo{std::move(id)}};
}
DriveTarget source(std::string source_id, std::string path) {
  return DriveTarget{DriveTarget::Source{std::move(source_id), std::move(path)}};
}
Part whole(std::string space, std::string label, DriveTarget target = cellar("root")) {
  return Part{std::move(space), std::move(label), PartView{PartView::Whole{std::move(target)}}};
}
Part scoped(std::string space, std::string label, std::vector<Root> roots) {
  return Part{std::move(space), std::move(label), PartView{PartView::Roots{std::move(roots)}}};
}

// The id goes into keys and the name into titles such as Compta · Ferme du Val. The folder is the
// first slot's directory and the stem of the numbered ones.
const OrgRow kFerme{"org1", "Ferme du Val", "Ferme"};

// GoogleTest builds a new fixture for each test, so both the taken set and the log of questions
// start empty, then build up over calls to planned.
class EverythingPlanTest : public ::testing::Test {
 protected:
  test::TempDir m_base;
  Keys m_taken;
  std::vector<fs::path> m_asked;  // what the existence test was asked, in order
  // Answers from the real temporary directory, so a test makes a numbered folder exist by creating
  // it.
  Exists m_exists = [this](const fs::path& path) {
    m_asked.push_back(path);
    return fs::exists(path);
  };

  std::vector<Place> planned(const OrgRow& org, const std::vector<Part>& parts,
                             const ManagedRoots& managed = {}) {
    return plan(m_base.path(), org, parts, managed, m_taken, m_exists);
  }
  std::vector<fs::path> roots_of(const std::vector<Place>& places) {
    std::vector<fs::path> out;
    for (const Place& place : places) out.push_back(place.local_root);
    return out;
  }
};

// The key uses the raw target, and an empty source id leaves two colons in a row. cellar_key and
// source_key give the same form from plain strings.
TEST(ManagedKeyTest, NamesTheOrganisationTheSpaceAndTheTarget) {
  EXPECT_EQ(managed_key("org1", "s1", cellar("root")), "org1|s1|cellar:root");
  EXPECT_EQ(managed_key("org1", "s1", cellar("f42")), "org1|s1|cellar:f42");
  EXPECT_EQ(managed_key("org1", "s2", source("src", "/")), "org1|s2|source:src:/");
  EXPECT_EQ(managed_key("org1", "s2", source("", "/Compta/2025")), "org1|s2|source::/Compta/2025");
  EXPECT_EQ(cellar_key("o", "s", "root"), "o|s|cellar:root");
  EXPECT_EQ(source_key("o", "s", "", "/"), "o|s|source::/");
}

TEST(SlotsTest, WholeSpacesStandAloneAndRootsArePooledWhereTheFirstStands) {
  const std::vector<Part> parts = {
      whole("s0", "Un"),        scoped("s1", "Deux", {Root{"A", cellar("a")}, Root{"B", cellar("b")}}),
      whole("s2", "Trois"),     scoped("s3", "Quatre", {Root{"C", source("src", "/C")}}),
      scoped("s4", "Vide", {}),
  };
  // Whole holds a part's index, Roots holds pairs of part and root index. C of part 3 moves up to
  // join A and B, ahead of part 2, and the part without roots adds nothing.
  const std::vector<Slot> expected = {
      Slot{Slot::Whole{0}},
      Slot{Slot::Roots{{{1, 0}, {1, 1}, {3, 0}}}},
      Slot{Slot::Whole{2}},
  };
  EXPECT_EQ(slots(parts), expected);
  EXPECT_EQ(slots({}), std::vector<Slot>{});
}

TEST_F(EverythingPlanTest, OneWholeDriveGoesInTheOrganisationsFolder) {
  const std::vector<Place> places = planned(kFerme, {whole("s1", "Drive")});
  ASSERT_EQ(places.size(), 1u);
  EXPECT_EQ(places[0], (Place{"org1", "s1", m_base / "Ferme", "org1|s1|cellar:root", cellar("root")}));
  EXPECT_TRUE(m_taken.contains("ferme"));
  EXPECT_TRUE(m_asked.empty());
}

TEST_F(EverythingPlanTest, ASecondDriveIsNamedAfterItsTitleUnlessTheNumberedFolderExists) {
  const std::vector<Part> parts = {whole("s1", "Principal"), whole("s2", "Compta / 2025"),
                                   whole("s3", "  ", source("src", "/"))};
  // By position, the second slot asks for Ferme (2) and the third for Ferme (3). Neither exists,
  // so titles are used: the slash in the label becomes a dash, and a blank label becomes Drive.
  EXPECT_EQ(roots_of(planned(kFerme, parts)),
            (std::vector<fs::path>{m_base / "Ferme", m_base / "Compta - 2025 · Ferme du Val",
                                   m_base / "Drive · Ferme du Val"}));
  EXPECT_EQ(m_asked, (std::vector<fs::path>{m_base / "Ferme (2)", m_base / "Ferme (3)"}));

  // The first plan left its names in the set, where they would count as taken for the second.
  m_taken.clear();
  m_asked.clear();
  fs::create_directory(m_base / "Ferme (2)");
  const std::vector<Place> places = planned(kFerme, parts);
  EXPECT_EQ(roots_of(places),
            (std::vector<fs::path>{m_base / "Ferme", m_base / "Ferme (2)", m_base / "Drive · Ferme du Val"}));
  EXPECT_EQ(places[2].key, "org1|s3|source:src:/");
  EXPECT_EQ(places[2].target, source("src", "/"));
  EXPECT_TRUE(m_taken.contains(names::key("Ferme (2)")));
  EXPECT_TRUE(m_taken.contains(names::key("Drive · Ferme du Val")));
}

// The search starts at the slot's own number and moves past taken names, so the second slot
// reaches (3), which exists.
TEST_F(EverythingPlanTest, ANumberedFolderTakenByAnotherOrganisationIsSkipped) {
  m_taken.insert(names::key("ferme (2)"));  // another organisation's folder
  fs::create_directory(m_base / "Ferme (3)");
  EXPECT_EQ(roots_of(planned(kFerme, {whole("s1", "Un"), whole("s2", "Deux")})),
            (std::vector<fs::path>{m_base / "Ferme", m_base / "Ferme (3)"}));
}

TEST_F(EverythingPlanTest, ABlankOrganisationNameGivesWayToItsFolder) {
  const OrgRow blank{"org2", " \t", "Organisation"};
  EXPECT_EQ(roots_of(planned(blank, {whole("s1", "Un"), whole("s2", "Deux")})),
            (std::vector<fs::path>{m_base / "Organisation", m_base / "Deux · Organisation"}));
}

TEST_F(EverythingPlanTest, TitlesAlreadyTakenAreNumbered) {
  m_taken.insert(names::key("Deux · Ferme du Val"));
  EXPECT_EQ(roots_of(planned(kFerme, {whole("s1", "Un"), whole("s2", "Deux")})),
            (std::vector<fs::path>{m_base / "Ferme", m_base / "Deux · Ferme du Val (2)"}));
}

// Both parts share one slot, so their four roots are numbered against each other in one folder. A
// and a have the same key, hence a (2); ../x is cleaned to -x.
TEST_F(EverythingPlanTest, RootsGetAFolderEachInsideTheirSlotsFolder) {
  const std::vector<Part> parts = {
      scoped("s1", "Compta", {Root{"A", cellar("fa")}, Root{"a", cellar("fa2")}}),
      scoped("s2", "Docs", {Root{"../x", source("", "/../x")}, Root{"", source("", "/y/")}}),
  };
  const std::vector<Place> places = planned(kFerme, parts);
  EXPECT_EQ(roots_of(places),
            (std::vector<fs::path>{m_base / "Ferme" / "A", m_base / "Ferme" / "a (2)",
                                   m_base / "Ferme" / "-x", m_base / "Ferme" / "Organisation"}));
  EXPECT_EQ(places[1],
            (Place{"org1", "s1", m_base / "Ferme" / "a (2)", "org1|s1|cellar:fa2", cellar("fa2")}));
  // The key keeps the target's path as it came, not the cleaned folder name.
  EXPECT_EQ(places[2].key, "org1|s2|source::/../x");
  EXPECT_EQ(places[2].space_id, "s2");
  // Names inside a slot's folder are not top-level names.
  EXPECT_EQ(m_taken, (Keys{"ferme"}));
}

TEST_F(EverythingPlanTest, ARootsSlotAfterAWholeDriveGetsItsOwnFolder) {
  const std::vector<Part> parts = {whole("s1", "Principal"),
                                   scoped("s2", "Compta", {Root{"2025", cellar("f")}})};
  EXPECT_EQ(roots_of(planned(kFerme, parts)),
            (std::vector<fs::path>{m_base / "Ferme", m_base / "Compta · Ferme du Val" / "2025"}));
}

TEST_F(EverythingPlanTest, AManagedKeyKeepsItsRootAfterARename) {
  const OrgRow renamed{"org1", "Moulin", "Moulin"};
  const ManagedRoots managed = {
      {"org1|s1|cellar:root", "/home/u/Q/Ferme"},
      {"org1|s2|cellar:root", "/home/u/Q/Compta · Ferme du Val"},
      {"org1|s3|cellar:fa", "/home/u/Q/Ferme (3)/a"},
  };
  // fA and fa give different keys, so only the second is managed. Its name still counts inside the
  // slot, though it comes later and lies elsewhere, so the new root A becomes A (2).
  const std::vector<Part> parts = {whole("s1", "Principal"), whole("s2", "Compta"),
                                   scoped("s3", "Docs", {Root{"A", cellar("fA")}, Root{"a", cellar("fa")}})};
  EXPECT_EQ(roots_of(planned(renamed, parts, managed)),
            (std::vector<fs::path>{"/home/u/Q/Ferme", "/home/u/Q/Compta · Ferme du Val",
                                   m_base / "Docs · Moulin" / "A (2)", "/home/u/Q/Ferme (3)/a"}));
  // Only the slot with a new root needed a folder.
  EXPECT_EQ(m_asked, (std::vector<fs::path>{m_base / "Moulin (3)"}));
  // The organisation's folder is claimed even though its first drive stays at the old root; the
  // names of managed roots are not added.
  EXPECT_EQ(m_taken, (Keys{"moulin", "docs · moulin"}));
}

// A managed root is used as recorded, even outside the base. The other drive is the first slot,
// which takes the organisation's folder without an existence test.
TEST_F(EverythingPlanTest, EverythingManagedAsksForNoFolder) {
  const ManagedRoots managed = {{"org1|s2|cellar:root", "/elsewhere/Two"}};
  EXPECT_EQ(roots_of(planned(kFerme, {whole("s1", "Un"), whole("s2", "Deux")}, managed)),
            (std::vector<fs::path>{m_base / "Ferme", "/elsewhere/Two"}));
  EXPECT_TRUE(m_asked.empty());
  EXPECT_EQ(m_taken, (Keys{"ferme"}));
}

}  // namespace
}  // namespace quelt::drive::everything
