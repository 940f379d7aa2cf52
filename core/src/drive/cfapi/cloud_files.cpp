/*
 * Turns the back-end's refusals and failures into text and picks out our own root ids. The
 * functions keep no state and depend only on their arguments, so any thread may call them in any
 * order. The keeper's tallies group failures by the text `code_of` gives, so equal errors must
 * yield equal codes.
 */
#include "drive/cfapi/cloud_files.hpp"

#include <fmt/format.h>

namespace quelt::drive::cfapi {

std::string_view refusal_text(Refusal refusal) {
  switch (refusal) {
    case Refusal::NotWindows:
      return "Réservé à Windows.";
    case Refusal::OldWindows:
      return "Il faut Windows 10 version 1809 ou plus récent.";
    case Refusal::NotNtfs:
      return "Ce dossier n'est pas sur un disque NTFS (clé USB, partage réseau) : Windows ne peut pas y "
             "afficher l'état.";
    case Refusal::DriveRoot:
      return "Ce dossier est la racine d'un lecteur : choisissez un dossier à l'intérieur.";
    case Refusal::OtherProvider:
      return "Ce dossier est déjà synchronisé par un autre programme (OneDrive ou autre) : Windows n'affiche "
             "l'état que d'un seul.";
    case Refusal::HoldsOtherProvider:
      return "Ce dossier contient un dossier synchronisé par un autre programme (OneDrive ou autre).";
    case Refusal::NestedLink:
      return "Un dossier lié dedans ou autour affiche déjà son état : un seul des deux peut le faire.";
    case Refusal::Hidden:
      return "Ce dossier est caché, ou dans AppData : Windows n'y affiche pas l'état.";
    case Refusal::Missing:
      return "Le dossier est introuvable (disque débranché ou dossier déplacé).";
  }
  // Reached only by a value outside the enumeration, since each enumerator returns above.
  return "Réservé à Windows.";
}

bool is_our_root(std::string_view id, std::string_view user) {
  if (!id.starts_with(kRootIdPrefix)) return false;
  id.remove_prefix(kRootIdPrefix.size());
  if (!id.starts_with(user)) return false;
  id.remove_prefix(user.size());
  // What is left must be "!" and more: for user "ann", "QueltDesktop!ann!x" leaves "!x" and
  // passes, while "QueltDesktop!anna!x" leaves "a!x" and fails.
  return id.size() >= 2 && id.front() == '!';
}

std::string code_of(const error::IoError& error) {
  if (const int number = error.raw_os_error(); number != 0) {
    // A positive number keeps its low 16 bits under 0x8007, so 5 gives "0x80070005".
    const auto code = number < 0 ? static_cast<std::uint32_t>(number)
                                 : 0x8007'0000u | (static_cast<std::uint32_t>(number) & 0xFFFFu);
    return fmt::format("0x{:08X}", code);
  }
  return std::string(error::io_kind_name(error.kind()));
}

}  // namespace quelt::drive::cfapi
