/*
 * Checks the text and the address that a help request is built from. Facts are filled in by hand,
 * turned into a French summary by summary() and compared whole, so that a change of wording, line
 * order or line break shows. The person in the same facts feeds chat_url(), whose parameters go
 * through encode(). The last test joins both paths through request(). The tables share a fixed
 * head and base facts, and each row sets the rest.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support.hpp"

namespace quelt::support {
namespace {

using keychain::Persistence;
using system_keychain::KeychainAction;
using system_keychain::KeychainProblem;
using system_keychain::KeychainProblemCause;
using system_keychain::KeychainProblemKind;
using system_keychain::KeychainService;
using system_keychain::KeychainState;

// The lines that base_facts() leads to. They end with a line break, so each expected tail starts
// directly at "Trousseau" and itself ends without one.
const std::string kHead =
    "Demande d'aide depuis Quelt Desktop\n"
    "Version : desktop/0.1.3 (63751c7d1193)\n"
    "Système : Debian 12, GNOME\n";

// Fills just the two facts that kHead depends on; a test sets the others it needs.
Facts base_facts() {
  Facts facts;
  facts.version = "desktop/0.1.3 (63751c7d1193)";
  facts.system = "Debian 12, GNOME";
  return facts;
}

// Builds a problem whose message and detail stay the same, so that rows differ by action, kind and
// cause alone.
KeychainProblem problem(KeychainAction action, KeychainProblemKind kind, KeychainProblemCause cause) {
  KeychainProblem p;
  p.message = "le trousseau a refusé l'enregistrement";
  // The braces and the percent sign must come out unchanged: text passed through a formatter as
  // its pattern would alter them or fail.
  p.detail = "org.freedesktop.Secret.Error.IsLocked: {x} 100%";
  p.action = action;
  p.kind = kind;
  p.cause = cause;
  return p;
}

// Covers the session line, the names of states and services, and the three lines added when there
// is a problem.
TEST(SupportSummary, LinesFromFacts) {
  const Person alice{"alice@example.org", "Alice Martin"};
  // One row gives the facts and the lines expected after the head.
  struct Case {
    const char* name;
    KeychainState state;
    KeychainService service;
    std::optional<Person> person;
    Persistence persistence;
    bool unsaved;
    std::optional<KeychainProblem> problem;
    std::string tail;  // the lines after "Système"
  };
  // The session line is chosen in this order: no person gives "non connecté" whatever the
  // persistence, then unsaved wins, then persistence decides. The second row shows it: File with
  // unsaved set reads "non enregistrée", not "dans un fichier". Without a problem the text stops
  // at the session line. With one, the detail line joins action, kind and raw detail with slashes.
  const std::vector<Case> cases = {
      {"nobody signed in, ready, KWallet", KeychainState::Ready, KeychainService::KWallet, std::nullopt,
       Persistence::Keychain, false, std::nullopt,
       "Trousseau : prêt (Ready)\nService de trousseau : KWallet\nSession : non connecté"},
      {"unsaved wins over persistence", KeychainState::Locked, KeychainService::GnomeKeyring, alice,
       Persistence::File, true, std::nullopt,
       "Trousseau : verrouillé (Locked)\nService de trousseau : GNOME Keyring\n"
       "Session : connecté, session non enregistrée (refusée par le trousseau)"},
      {"in the keychain", KeychainState::Absent, KeychainService::None, alice, Persistence::Keychain, false,
       std::nullopt,
       "Trousseau : aucun service de trousseau (Absent)\nService de trousseau : aucun\n"
       "Session : connecté, session dans le trousseau"},
      {"in memory", KeychainState::NoDefault, KeychainService::KeePassXC, alice, Persistence::Memory, false,
       std::nullopt,
       "Trousseau : aucun trousseau par défaut (NoDefault)\nService de trousseau : KeePassXC\n"
       "Session : connecté, session en mémoire pour ce lancement"},
      {"in the file", KeychainState::Denied, KeychainService::PassSecretService, alice, Persistence::File,
       false, std::nullopt,
       "Trousseau : accès refusé (Denied)\nService de trousseau : pass-secret-service\n"
       "Session : connecté, session dans un fichier"},
      {"unidentified service, problem with unknown cause", KeychainState::Locked,
       KeychainService::Unidentified, alice, Persistence::Memory, false,
       problem(KeychainAction::Unlock, KeychainProblemKind::Cancelled, KeychainProblemCause::Unknown),
       "Trousseau : verrouillé (Locked)\nService de trousseau : service non identifié\n"
       "Session : connecté, session en mémoire pour ce lancement\n"
       "Dernière erreur : le trousseau a refusé l'enregistrement\n"
       "Classe d'erreur : non reconnue (Unknown)\n"
       "Détail technique : Unlock / Cancelled / org.freedesktop.Secret.Error.IsLocked: {x} 100%"},
      {"system keychain, GPG key", KeychainState::Ready, KeychainService::System, std::nullopt,
       Persistence::Keychain, false,
       problem(KeychainAction::Create, KeychainProblemKind::Refused, KeychainProblemCause::GpgKeyUnavailable),
       "Trousseau : prêt (Ready)\nService de trousseau : trousseau du système\nSession : non connecté\n"
       "Dernière erreur : le trousseau a refusé l'enregistrement\n"
       "Classe d'erreur : GPG, clé ou carte absente (GpgKeyUnavailable)\n"
       "Détail technique : Create / Refused / org.freedesktop.Secret.Error.IsLocked: {x} 100%"},
      {"pinentry", KeychainState::Ready, KeychainService::KWallet, std::nullopt, Persistence::Keychain, false,
       problem(KeychainAction::Save, KeychainProblemKind::Absent, KeychainProblemCause::GpgPinentry),
       "Trousseau : prêt (Ready)\nService de trousseau : KWallet\nSession : non connecté\n"
       "Dernière erreur : le trousseau a refusé l'enregistrement\n"
       "Classe d'erreur : GPG, saisie du code annulée ou refusée (GpgPinentry)\n"
       "Détail technique : Save / Absent / org.freedesktop.Secret.Error.IsLocked: {x} 100%"},
      {"wallet locked", KeychainState::Ready, KeychainService::KWallet, std::nullopt, Persistence::Keychain,
       false,
       problem(KeychainAction::Save, KeychainProblemKind::Failed, KeychainProblemCause::GpgWalletLocked),
       "Trousseau : prêt (Ready)\nService de trousseau : KWallet\nSession : non connecté\n"
       "Dernière erreur : le trousseau a refusé l'enregistrement\n"
       "Classe d'erreur : GPG, portefeuille chiffré resté fermé (GpgWalletLocked)\n"
       "Détail technique : Save / Failed / org.freedesktop.Secret.Error.IsLocked: {x} 100%"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh facts for each row, so that a problem or person from the previous row cannot leak into
    // this one.
    Facts facts = base_facts();
    facts.keychain_state = c.state;
    facts.keychain_service = c.service;
    facts.person = c.person;
    facts.persistence = c.persistence;
    facts.unsaved = c.unsaved;
    facts.problem = c.problem;
    // The whole text is compared, which also proves that no extra line or final line break is
    // added.
    EXPECT_EQ(summary(facts), kHead + c.tail);
  }
}

// A person's empty parts must leave out their parameter altogether, not send it with an empty
// value.
TEST(SupportChatUrl, PersonPartsEncoded) {
  // The page address already carries a query, so the locale and the person's parts are joined with
  // an ampersand.
  const std::string page = std::string(kChatPage) + "&locale=fr";
  struct Case {
    const char* name;
    std::optional<Person> person;
    std::string expected;
  };
  // No person and a person with two empty fields give the same address. When both parts are
  // present, the email comes before the name. The plus sign becomes %2B because many form decoders
  // read a bare plus as a space.
  const std::vector<Case> cases = {
      {"nobody", std::nullopt, page},
      {"empty person", Person{"", ""}, page},
      {"name only", Person{"", "Zoé Dupont"}, page + "&user_nickname=Zo%C3%A9%20Dupont"},
      {"both", Person{"a.b+tag@example.org", "Jean-Luc O'Neil"},
       page + "&user_email=a.b%2Btag%40example.org&user_nickname=Jean-Luc%20O%27Neil"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(chat_url(c.person), c.expected);
  }
}

// Letters, digits and the four marks . - _ ~ pass through; other bytes become a percent sign and
// two upper-case hex digits.
TEST(SupportEncode, BytesOutsideTheUnreservedSetAreEscaped) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // Escaping works on bytes, not characters: é is two bytes in UTF-8 and gives %C3%A9. The last
  // row passes its length explicitly, since a plain C string would end at the zero byte and test
  // nothing.
  const std::vector<Case> cases = {
      {"a@b", "a%40b"},
      {"a b", "a%20b"},
      {"1+1", "1%2B1"},
      {"é", "%C3%A9"},
      {"x.y-z_w~", "x.y-z_w~"},
      {"AZaz09", "AZaz09"},
      {"&=?/#%", "%26%3D%3F%2F%23%25"},
      {std::string("\x00\xff", 2), "%00%FF"},
  };
  for (const Case& c : cases) EXPECT_EQ(encode(c.text), c.expected) << c.text;
}

// request() must agree with the two functions tested above when given the same facts.
TEST(SupportRequest, PairsTheAddressAndTheSummary) {
  Facts facts = base_facts();
  facts.person = Person{"alice@example.org", "Alice"};
  Request result = request(facts);
  EXPECT_EQ(result.url, chat_url(facts.person));
  EXPECT_EQ(result.summary, summary(facts));
  // A literal check as well, because the two comparisons above would still hold if chat_url()
  // itself dropped the person.
  EXPECT_NE(result.url.find("&user_email=alice%40example.org&user_nickname=Alice"), std::string::npos);
}

}  // namespace
}  // namespace quelt::support
