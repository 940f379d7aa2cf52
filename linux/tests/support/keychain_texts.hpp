// The keychain cards' texts as the user reads them, written out once for the tests that expect them.
#pragma once

#include <string>

namespace quelt::test::keychain_texts {

// Fixed French wording for test expectations, covering keychain states and the tips around them;
// as plain literals, they do not follow a change made to the interface's own texts.
inline const std::string kNoDefault =
    "Aucun trousseau n'est encore créé sur ce bureau : créez-le pour que Quelt Desktop y garde votre session.";
inline const std::string kLocked =
    "Le trousseau du système est verrouillé : déverrouillez-le pour que Quelt Desktop y garde votre session.";
inline const std::string kDenied = "Le trousseau du système refuse l'accès à la session Quelt.";
inline const std::string kUnlockHint = "Le système vous demande le mot de passe du trousseau, ou votre clé.";
inline const std::string kGnomeTip = "Le système va vous demander un mot de passe pour protéger le trousseau.";
// Adjacent literals are joined with nothing between them, so the space before the closing quote is
// what keeps "si" and "votre" apart in the final text.
inline const std::string kKWalletTip =
    "KWallet va vous demander comment protéger le trousseau : choisissez un mot de passe (Blowfish), sauf si "
    "votre clé GPG est disponible (YubiKey branchée par exemple).";
// Same closing advice as kKWalletTip, but with neither the keychain's name nor the cipher's.
inline const std::string kOtherTip =
    "Le système va vous demander comment protéger le trousseau : choisissez un mot de passe, sauf si votre clé "
    "GPG est disponible (YubiKey branchée par exemple).";
inline const std::string kReady = "Trousseau prêt : votre session y est gardée.";

}  // namespace quelt::test::keychain_texts
