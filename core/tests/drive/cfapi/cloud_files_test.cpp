// The cloud-files contract: what this platform's back-end answers, the refusal texts, our root ids
// and the failure codes.
#include "drive/cfapi/cloud_files.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "drive/cfapi/unsupported.hpp"

namespace quelt::drive::cfapi {
namespace {

// Pins the contract the rest of the drive code relies on when it talks to the cloud-files layer.
// The first test runs the Unsupported back-end and expects empty answers to queries, a refusal
// from check and an error from operations that would change something. The other tests are tables
// over free functions: refusal_text, is_our_root and code_of. They share no state, so a row can be
// added or dropped without touching the others.
TEST(UnsupportedTest, RegistersNothingAndDeclinesEveryChange) {
  Unsupported cf;
  const std::filesystem::path path = "/home/u/Documents/a.txt";
  EXPECT_EQ(cf.user(), "");
  // The refusal does not depend on the path: a second, unrelated folder gets the same answer
  // below.
  ASSERT_EQ(cf.check("/home/u/Documents"), Refusal::NotWindows);
  EXPECT_EQ(refusal_text(*cf.check("/anywhere")), "Réservé à Windows.");
  EXPECT_EQ(cf.root_of(path), std::nullopt);
  EXPECT_EQ(cf.roots(), std::vector<RootInfo>{});
  EXPECT_EQ(cf.state(path), Placeholder::Plain);
  EXPECT_FALSE(cf.fetches_refused());
  EXPECT_TRUE(cf.describe().empty());

  // All six operations run before the first assertion, and the loop then expects the same error
  // from each. Its message is the lower-case wording without a full stop, not the sentence that
  // refusal_text gives.
  const std::vector<IoResult<void>> changes{
      cf.register_("/home/u/Documents", "QueltDesktop!!1", "Quelt (Documents)"),
      cf.unregister("QueltDesktop!!1"),
      cf.convert(path, false, true),
      cf.set_in_sync(path, false, true),
      cf.set_note(path, 1),
      cf.revert(path, false),
  };
  for (const auto& change : changes) {
    ASSERT_FALSE(change);
    EXPECT_EQ(code_of(change.error()), "Unsupported");
    EXPECT_EQ(change.error().message(), "réservé à Windows");
  }
  auto connected = cf.connect("/home/u/Documents");
  ASSERT_FALSE(connected);
  EXPECT_EQ(code_of(connected.error()), "Unsupported");
}

TEST(CloudFilesTest, TheNineRefusalTexts) {
  const std::pair<Refusal, std::string_view> cases[] = {
      {Refusal::NotWindows, "Réservé à Windows."},
      {Refusal::OldWindows, "Il faut Windows 10 version 1809 ou plus récent."},
      {Refusal::NotNtfs,
       "Ce dossier n'est pas sur un disque NTFS (clé USB, partage réseau) : Windows ne peut pas y afficher "
       "l'état."},
      {Refusal::DriveRoot, "Ce dossier est la racine d'un lecteur : choisissez un dossier à l'intérieur."},
      {Refusal::OtherProvider,
       "Ce dossier est déjà synchronisé par un autre programme (OneDrive ou autre) : Windows n'affiche "
       "l'état "
       "que d'un seul."},
      {Refusal::HoldsOtherProvider,
       "Ce dossier contient un dossier synchronisé par un autre programme (OneDrive ou autre)."},
      {Refusal::NestedLink,
       "Un dossier lié dedans ou autour affiche déjà son état : un seul des deux peut le faire."},
      {Refusal::Hidden, "Ce dossier est caché, ou dans AppData : Windows n'y affiche pas l'état."},
      {Refusal::Missing, "Le dossier est introuvable (disque débranché ou dossier déplacé)."},
  };
  // Counts along with the table, so the enumerators must keep the values 0 to 8 in this order. A
  // new refusal put in the middle would shift the later ones and fail here.
  std::uint8_t code = 0;
  for (const auto& [refusal, text] : cases) {
    EXPECT_EQ(static_cast<std::uint8_t>(refusal), code++);
    EXPECT_EQ(refusal_text(refusal), text);
  }
}

TEST(CloudFilesTest, OurRootIds) {
  // The user must fill the whole part between the two "!": "anabel" begins with "ana" but is
  // another user. An empty user is matched as such, and the prefix is compared with its case.
  const struct {
    std::string_view id;
    std::string_view user;
    bool ours;
  } cases[] = {
      {"QueltDesktop!ana!1", "ana", true},  {"QueltDesktop!ana!link_x", "ana", true},
      {"QueltDesktop!ana!", "ana", false},  // nothing after the second "!"
      {"QueltDesktop!bob!1", "ana", false}, {"QueltDesktop!anabel!1", "ana", false},
      {"QueltDesktop!!1", "", true},        {"OneDrive!ana!1", "ana", false},
      {"queltdesktop!ana!1", "ana", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_our_root(c.id, c.user), c.ours) << c.id;
}

TEST(CloudFilesTest, CodesOfFailures) {
  // A positive errno goes into the low half of 0x80070000 untranslated: EACCES is 13 on Linux, so
  // it gives 0x8007000D. Errors made from a kind answer with the kind's name, and their message
  // plays no part.
  const struct {
    error::IoError error;
    std::string_view code;
  } cases[] = {
      {error::IoError::from_errno(2), "0x80070002"},
      {error::IoError::from_errno(EACCES), "0x8007000D"},
      {error::IoError::from_errno(0x12345), "0x80072345"},      // the low 16 bits only
      {error::IoError::from_errno(-2147024891), "0x80070005"},  // a negative number as it is
      {error::IoError::from_errno(-1), "0xFFFFFFFF"},
      {error::IoError::of_kind(error::IoKind::Unsupported, "réservé à Windows"), "Unsupported"},
      {error::IoError::of_kind(error::IoKind::NotFound, "gone"), "NotFound"},
      {error::IoError::of_kind(error::IoKind::PermissionDenied, "no"), "PermissionDenied"},
      {error::IoError::other("anything"), "Other"},
  };
  for (const auto& c : cases) EXPECT_EQ(code_of(c.error), c.code) << c.error.debug();
}

}  // namespace
}  // namespace quelt::drive::cfapi
