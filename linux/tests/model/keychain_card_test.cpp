// What the sign-in page shows about the keychain: offers by state, failure cards by action, state and
// cause, the creation tip by service and the toast after a repair.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "model/keychain.hpp"
#include "support/keychain_texts.hpp"

namespace quelt::model::keychain {
namespace {

using namespace quelt::test::keychain_texts;
using system_keychain::KeychainAction;
using system_keychain::KeychainProblem;
using system_keychain::KeychainProblemCause;
using system_keychain::KeychainProblemKind;
using system_keychain::KeychainService;
using system_keychain::KeychainState;

// Only KWallet and GnomeKeyring have a tip of their own; the other five values, None included,
// share the general one.
TEST(KeychainCard, TheCreationTipFollowsTheService) {
  const std::pair<KeychainService, std::string> cases[] = {
      {KeychainService::KWallet, kKWalletTip},
      {KeychainService::GnomeKeyring, kGnomeTip},
      {KeychainService::KeePassXC, kOtherTip},
      {KeychainService::PassSecretService, kOtherTip},
      {KeychainService::Unidentified, kOtherTip},
      {KeychainService::System, kOtherTip},
      {KeychainService::None, kOtherTip},
  };
  for (const auto& [service, tip] : cases) EXPECT_EQ(create_tip(service), tip) << to_string(service);
}

// A missing default keychain is the one state here that offers creation, with a tip worded for the
// service. Locked and Denied carry the unlock hint instead, whatever the service, and Ready and
// Absent give no card.
TEST(KeychainCard, OffersByState) {
  struct Case {
    KeychainState state;
    KeychainService service;
    std::optional<PageCard> offer;
  };
  // Builds the expected offer. Details stay unset because an offer reports no failure, unlike the
  // cards of failed_card. The designated initialisers have to follow the order in which PageCard
  // declares its members.
  auto page = [](const std::string& message, std::optional<std::string> tip, std::optional<std::string> hint,
                 bool create) {
    return PageCard{.card = {.message = message, .details = std::nullopt},
                    .tip = std::move(tip),
                    .hint = std::move(hint),
                    .create = create};
  };
  const Case cases[] = {
      {KeychainState::NoDefault, KeychainService::KWallet, page(kNoDefault, kKWalletTip, std::nullopt, true)},
      {KeychainState::NoDefault, KeychainService::GnomeKeyring, page(kNoDefault, kGnomeTip, std::nullopt, true)},
      {KeychainState::NoDefault, KeychainService::None, page(kNoDefault, kOtherTip, std::nullopt, true)},
      {KeychainState::Locked, KeychainService::KWallet, page(kLocked, std::nullopt, kUnlockHint, false)},
      {KeychainState::Denied, KeychainService::GnomeKeyring, page(kDenied, std::nullopt, kUnlockHint, false)},
      {KeychainState::Ready, KeychainService::GnomeKeyring, std::nullopt},
      {KeychainState::Absent, KeychainService::None, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(card(c.state, c.service), c.offer) << to_string(c.state) << " " << to_string(c.service);
  }
}

// Creation depends on the action and the state together: with Ready, a failed Save does not offer
// it but a failed Create does, and a failed Unlock does not offer it even with NoDefault. A GPG
// cause removes the hint but leaves that choice alone, as the Create row with GpgKeyUnavailable
// shows.
TEST(KeychainCard, FailureCardsFollowTheActionTheStateAndTheCause) {
  struct Case {
    KeychainAction action;
    KeychainState state;
    KeychainProblemCause cause;
    bool create;
    std::optional<std::string> hint;
  };
  const Case cases[] = {
      // Save creates only where nothing was created yet.
      {KeychainAction::Save, KeychainState::NoDefault, KeychainProblemCause::Unknown, true, kGnomeTip},
      {KeychainAction::Save, KeychainState::Locked, KeychainProblemCause::Unknown, false, kUnlockHint},
      {KeychainAction::Save, KeychainState::Ready, KeychainProblemCause::Unknown, false, kUnlockHint},
      {KeychainAction::Unlock, KeychainState::NoDefault, KeychainProblemCause::Unknown, false, kUnlockHint},
      {KeychainAction::Unlock, KeychainState::Denied, KeychainProblemCause::Unknown, false, kUnlockHint},
      // Create again, unless the keychain now exists and is locked.
      {KeychainAction::Create, KeychainState::NoDefault, KeychainProblemCause::Unknown, true, kGnomeTip},
      {KeychainAction::Create, KeychainState::Absent, KeychainProblemCause::Unknown, true, kGnomeTip},
      {KeychainAction::Create, KeychainState::Ready, KeychainProblemCause::Unknown, true, kGnomeTip},
      {KeychainAction::Create, KeychainState::Locked, KeychainProblemCause::Unknown, false, kUnlockHint},
      // A GPG cause already says what to do.
      {KeychainAction::Create, KeychainState::NoDefault, KeychainProblemCause::GpgKeyUnavailable, true,
       std::nullopt},
      {KeychainAction::Unlock, KeychainState::Locked, KeychainProblemCause::GpgPinentry, false, std::nullopt},
      {KeychainAction::Save, KeychainState::Locked, KeychainProblemCause::GpgWalletLocked, false, std::nullopt},
  };
  for (const auto& c : cases) {
    // Message and detail are the same in every row, even where the state is not Locked, so the
    // checks below prove that both are passed through and not rebuilt from the state.
    KeychainProblem problem{.message = "Le trousseau est resté verrouillé.",
                            .detail = "state after: Locked",
                            .action = c.action,
                            .kind = KeychainProblemKind::Refused,
                            .cause = c.cause};
    // The service is fixed to GnomeKeyring, which is why the rows that offer creation without a
    // GPG cause expect kGnomeTip.
    const auto shown = failed_card(problem, c.state, KeychainService::GnomeKeyring);
    // All three parts are needed to tell rows apart: Save with Locked appears twice and differs
    // only in its cause.
    const std::string name = std::string(to_string(c.action)) + " " + std::string(to_string(c.state)) + " " +
                             std::string(to_string(c.cause));
    EXPECT_EQ(shown.create, c.create) << name;
    EXPECT_EQ(shown.hint, c.hint) << name;
    EXPECT_EQ(shown.card.message, "Le trousseau est resté verrouillé.") << name;
    EXPECT_EQ(shown.card.details, "state after: Locked") << name;
    // On a failure card the creation advice goes into the hint, whereas an offer from card() puts
    // it into the tip.
    EXPECT_EQ(shown.tip, std::nullopt) << name;
  }
}

TEST(KeychainCard, AFailureCardKeepsAnEmptyDetail) {
  // The page shows the card with its support button; only the details section hides.
  const auto shown = failed_card(KeychainProblem{.message = "m", .detail = ""}, KeychainState::Locked,
                                 KeychainService::KWallet);
  // An optional holding an empty string differs from an empty optional, so this fails if the blank
  // detail is turned into nullopt.
  EXPECT_EQ(shown.card.details, std::optional<std::string>(""));
}

// No cause is set, so the default one must not suppress the hint as the GPG causes do. The action
// has to be Create or Save for a creation hint to appear with NoDefault.
TEST(KeychainCard, TheCreationHintOfAFailureCardIsWordedForTheService) {
  KeychainProblem problem{.message = "m", .detail = "d", .action = KeychainAction::Create};
  EXPECT_EQ(failed_card(problem, KeychainState::NoDefault, KeychainService::KWallet).hint, kKWalletTip);
  EXPECT_EQ(failed_card(problem, KeychainState::NoDefault, KeychainService::KeePassXC).hint, kOtherTip);
}

TEST(KeychainCard, TheToastAfterARepair) {
  // Ready, Absent and Denied each have a sentence, while NoDefault and Locked must stay silent and
  // return no value.
  const std::pair<KeychainState, std::optional<std::string>> cases[] = {
      {KeychainState::Ready, "Trousseau prêt : votre session y est gardée."},
      {KeychainState::Absent, "Aucun trousseau ne répond sur ce bureau."},
      {KeychainState::Denied, "Demande annulée."},
      {KeychainState::NoDefault, std::nullopt},
      {KeychainState::Locked, std::nullopt},
  };
  for (const auto& [state, text] : cases) {
    auto got = after_fix(state);
    // Copies the result into an optional string so that both sides of the comparison have the same
    // type, and keeps a missing toast distinct from an empty one.
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, text) << to_string(state);
  }
}

}  // namespace
}  // namespace quelt::model::keychain
