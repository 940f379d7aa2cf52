/*
 * Checks the readers that turn the service's JSON and the managed links into values for the folder
 * plan. Organisations are read straight from JSON, spaces pass through runtime::views_of before
 * parts_of, and links are narrowed to those under a base and mapped from key to path. The last
 * test checks the French sentence an error becomes. No state is shared between tests.
 */
#include "drive/runtime/everything/inputs.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quelt::drive::everything {
namespace {

using nlohmann::json;
using Organisation = std::optional<std::pair<std::string, std::string>>;

DriveTarget cellar(std::string id) {
  return DriveTarget{DriveTarget::Zadedo{std::move(id)}};
}
DriveTarget source(std::string source_id, std::string path) {
  return DriveTarget{DriveTarget::Source{std::move(source_id), std::move(path)}};
}

// The id decides whether there is a result: it must be a string, though an empty one passes. A
// label that is missing or a number gives way to the name, and with neither the text is empty.
TEST(OrganisationReaderTest, ReadsTheIdAndTheLabelElseTheName) {
  const std::pair<json, Organisation> cases[] = {
      {{{"id", "o1"}, {"label", "Ferme"}, {"name", "SARL Ferme"}}, std::pair{"o1", "Ferme"}},
      {{{"id", "o1"}, {"name", "SARL Ferme"}}, std::pair{"o1", "SARL Ferme"}},
      {{{"id", "o1"}, {"label", 5}, {"name", "SARL Ferme"}}, std::pair{"o1", "SARL Ferme"}},
      {{{"id", "o1"}, {"label", nullptr}}, std::pair{"o1", ""}},
      {{{"id", "o1"}}, std::pair{"o1", ""}},
      {{{"id", ""}, {"label", "Vide"}}, std::pair{"", "Vide"}},
      {{{"id", 7}, {"label", "Ferme"}}, std::nullopt},
      {{{"label", "Ferme"}}, std::nullopt},
      {json("o1"), std::nullopt},
      {json::array({"o1"}), std::nullopt},
  };
  for (const auto& [element, expected] : cases) {
    SCOPED_TRACE(element.dump());
    EXPECT_EQ(read_organisation(element), expected);
  }

  // An element that can't be read is skipped without losing its neighbours: 42 goes, o1 and o2
  // stay in order. An array wrapped in an object yields nothing.
  const json answer = json::array({{{"id", "o1"}, {"label", "Un"}}, 42, {{"id", "o2"}, {"name", "Deux"}}});
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(organisations_of(answer), (Pairs{{"o1", "Un"}, {"o2", "Deux"}}));
  EXPECT_EQ(organisations_of(json{{"items", answer}}), Pairs{});
}

json space(std::string id, std::string label, const char* backend = "QUELT") {
  return {{"kind", "SHARED"}, {"backend", backend}, {"id", std::move(id)}, {"label", std::move(label)}};
}
json root(const char* name, std::optional<std::string> id, std::optional<std::string> path, bool view) {
  json out{{"name", name}, {"rights", {{"view", view}}}};
  if (id) out["id"] = *id;
  if (path) out["path"] = *path;
  return out;
}

TEST(PartsOfTest, TurnsTheServicesSpacesIntoDriveParts) {
  json cloud_scoped = space("s1", "Compta");
  // Only 2025 survives: a root of this backend is addressed by its id, and one without the view
  // right is dropped.
  cloud_scoped["scope"] = {{"roots", json::array({root("2025", "f25", "/Compta/2025", true),
                                                  root("Sans id", std::nullopt, "/Sans id", true),
                                                  root("Caché", "fh", "/Caché", false)})}};
  json hidden = space("s2", "Rien");
  hidden["scope"] = {{"roots", json::array({root("Caché", "fh", "/Caché", false)})}};
  // Roots of this backend are addressed by path, so they need no id. Without a path the name gives
  // /Compta; with one, the name is what follows the last slash, so /a/b/ yields an empty name and
  // Fin is not used.
  json source_scoped = space("s3", "Partage", "SOURCE");
  source_scoped["scope"] = {{"roots", json::array({root("Compta", std::nullopt, std::nullopt, true),
                                                   root("Fin", std::nullopt, "/a/b/", true)})}};
  // Without a scope the space is taken whole, at path /, even with its own view right off.
  json source_whole = space("s4", "Source", "SOURCE");
  source_whole["sourceId"] = "src9";
  source_whole["rights"] = {{"view", false}};
  const json cloud_whole = space("s5", "Principal");
  // An empty list of roots differs from no scope: this space gives no part, while s5 is taken
  // whole.
  json empty_scope = space("s6", "Vide");
  empty_scope["scope"] = {{"roots", json::array()}};

  // views_of keeps all six spaces; s2 and s6 are dropped later, by parts_of.
  const auto spaces = runtime::views_of(
      json::array({cloud_scoped, hidden, source_scoped, source_whole, cloud_whole, empty_scope}));
  ASSERT_EQ(spaces.size(), 6u);
  const std::vector<Part> expected = {
      Part{"s1", "Compta", PartView{PartView::Roots{{Root{"2025", cellar("f25")}}}}},
      Part{"s3", "Partage",
           PartView{PartView::Roots{{Root{"Compta", source("", "/Compta")}, Root{"", source("", "/a/b/")}}}}},
      Part{"s4", "Source", PartView{PartView::Whole{source("src9", "/")}}},
      Part{"s5", "Principal", PartView{PartView::Whole{cellar("root")}}},
  };
  EXPECT_EQ(parts_of(spaces), expected);
  EXPECT_EQ(runtime::everything::parts_of({}), std::vector<Part>{});
}

// /home/u/QX starts with the same characters as the base but is another component, so k2 is out.
// The base itself counts, its parent does not.
TEST(ManagedRootsTest, KeepsTheLinksUnderTheBaseByWholeComponents) {
  const std::vector<Managed> links = {
      {"l1", "k1", "o", "/home/u/Q/Ferme", false},
      {"l2", "k2", "o", "/home/u/QX/Ferme", false},
      {"l3", "k3", "o", "/home/u/Q", false},
      {"l4", "k1", "o", "/home/u/Q/Ferme (2)", true},  // the later one of a key wins
      {"l5", "k5", "o", "/home/u/Q/Moulin/A", true},
      {"l6", "k6", "o", "/home/u", false},
  };
  const ManagedRoots expected = {
      {"k1", "/home/u/Q/Ferme (2)"},
      {"k3", "/home/u/Q"},
      {"k5", "/home/u/Q/Moulin/A"},
  };
  EXPECT_EQ(managed_roots(links, "/home/u/Q"), expected);
  EXPECT_EQ(managed_roots(links, "/home/u/Q/")["k1"], "/home/u/Q/Ferme (2)");
  EXPECT_TRUE(managed_roots(links, "/srv").empty());
}

// Invalid input shows its own message. An Io error gets a fixed sentence about the disk, and the
// other two errors promise a retry without their detail, such as HTTP 500.
TEST(ProblemTextTest, SaysWhyInFrench) {
  EXPECT_EQ(runtime::everything::problem_text(
                error::Error::invalid_input("son dossier mène hors du dossier choisi")),
            "Pas synchronisée : son dossier mène hors du dossier choisi.");
  EXPECT_EQ(problem_text(error::IoError::from_errno(EACCES)),
            "Pas synchronisée : son dossier n'a pas pu être créé sur ce disque.");
  EXPECT_EQ(problem_text(error::Error::invalid_response("espaces du Drive : HTTP 500")),
            "Pas synchronisée pour l'instant : nouvel essai bientôt.");
  EXPECT_EQ(problem_text(error::Error(error::Revoked{})),
            "Pas synchronisée pour l'instant : nouvel essai bientôt.");
}

}  // namespace
}  // namespace quelt::drive::everything
