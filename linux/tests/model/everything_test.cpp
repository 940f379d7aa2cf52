// test-label: unit
#include "model/everything.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quelt::model::everything {
namespace {

using ffi::drive::DriveNode;
using ffi::drive::DrivePlace;
using ffi::drive::DriveTarget;

const std::string kNote =
    "Lecture seule : vos changements dans ce dossier ne seront pas envoyés (gardés à part, signalés dans "
    "« À régler »).";

DrivePlace place(std::optional<bool> writable) {
  DrivePlace p;
  p.location = "/";
  if (writable) p.node = DriveNode{"sp1", DriveTarget{DriveTarget::Zadedo{"root"}}, *writable};
  return p;
}

TEST(EverythingTextTest, PickerTitleTrimsOrFallsBackToDrive) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Ferme", "Ferme"},
      {"  Ferme du Val \t", "Ferme du Val"},
      {"", "Drive"},
      {"   ", "Drive"},
      {"\u00a0\u2003", "Drive"},  // Unicode white space only
      {"<b>A & B</b>", "<b>A & B</b>"},
  };
  for (const auto& [name, title] : cases) EXPECT_EQ(picker_title(name), title) << "[" << name << "]";
}

TEST(EverythingTextTest, TrailTextAndLinkName) {
  struct Case {
    std::string title;
    std::vector<std::string> trail;
    std::string text;
    std::string name;
  };
  const std::vector<Case> cases = {
      {"Ferme", {}, "Ferme", "Ferme"},
      {"Ferme", {"Factures"}, "Ferme › Factures", "Factures"},
      {"Ferme", {"Factures", "2024"}, "Ferme › Factures › 2024", "2024"},
      {"Drive", {"", "a"}, "Drive › a", "a"},
      {"Ferme", {"R&D <x>"}, "Ferme › R&D <x>", "R&D <x>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trail_text(c.title, c.trail), c.text) << c.text;
    EXPECT_EQ(link_name(c.title, c.trail), c.name) << c.text;
  }
}

TEST(EverythingTextTest, ReadOnlyNoteOnlyForAFolderWithoutUpload) {
  EXPECT_EQ(read_only_note(place(false)), kNote);
  EXPECT_EQ(read_only_note(place(true)), std::nullopt);
  EXPECT_EQ(read_only_note(place(std::nullopt)), std::nullopt) << "no folder, nothing to warn about";
}

TEST(EverythingTextTest, LinkLabelByPlaceAndTrail) {
  struct Case {
    std::optional<bool> writable;
    std::vector<std::string> trail;
    LinkLabel label;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {}, {"Choisissez un de vos dossiers", false}},
      {std::nullopt, {"Factures"}, {"Choisissez un de vos dossiers", false}},
      {true, {}, {"Lier tout « Ferme »…", true}},
      {false, {}, {"Lier tout « Ferme »…", true}},
      {true, {"Factures"}, {"Lier « Factures »…", true}},
      {false, {"Factures", "2024"}, {"Lier « 2024 »…", true}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(link_label(place(c.writable), "Ferme", c.trail), c.label) << c.label.label;
}

}  // namespace
}  // namespace quelt::model::everything
