/*
 * Builds the French texts and small display records for linking folders and for synchronising
 * every organisation. The functions read a state snapshot and return new values, keeping nothing
 * between calls. Paths are shortened against the home folder before they enter a sentence, and
 * counts and sizes pass through shared formatters. Where several conditions may hold at once, as
 * in the card and the organisation rows, the order of the tests decides which one the user reads.
 */
#include "model/everything.hpp"

#include <fmt/format.h>
#include <glib.h>

#include <memory>
#include <variant>

#include "drive/naming.hpp"
#include "ffi/drive_title.hpp"
#include "model/activity.hpp"
#include "model/drive.hpp"
#include "util/utf8.hpp"

namespace quelt::model::everything {

namespace {

// Must match the lead of the incoming text byte for byte, final space included, or held_text
// leaves the text whole and the card repeats its title.
constexpr std::string_view kHeld = "Réceptions en pause : ";

// French keeps the singular below two, so 0 and 1 both take "fichier".
std::string files_text(std::uint32_t files) {
  return fmt::format("{} {}", activity::count(files), files < 2 ? "fichier" : "fichiers");
}

bool short_of_room(const DriveEverythingInfo& state) {
  return std::holds_alternative<ffi::drive::everything::DriveEverythingRoom::Short>(state.room.value);
}

// The held text without its lead, which the card's title already says.
std::string held_text(const std::string& held) {
  // With the lead present, "Réceptions en pause : disque plein" becomes "Disque plein"; other text
  // passes unchanged, without a capital added.
  if (!held.starts_with(kHeld)) return held;
  return capitalized(std::string_view(held).substr(kHeld.size()));
}

}  // namespace

// Only the organisation's name is filled in, so the title comes from the same naming rule as other
// drives, with the remaining fields at their defaults.
std::string picker_title(std::string_view organisation_name) {
  ffi::drive::DriveNaming naming;
  naming.organisation_name = std::string(organisation_name);
  return ffi::drive::drive_title(naming);
}

// Builds a slash-separated path and leaves the final form to place. The separator is added only
// once the path has content, so leading empty names add no slash, but ["a", "", "b"] is passed on
// as "a//b".
std::string trail_text(std::string_view title, const std::vector<std::string>& trail) {
  std::string path;
  for (const auto& name : trail) {
    if (!path.empty()) path += '/';
    path += name;
  }
  // The leading :: is needed: inside this namespace a plain drive finds quelt::model::drive first.
  return ::quelt::drive::naming::place(title, path);
}

// A place without a node has no upload right to report, so it gets no note.
std::optional<std::string> read_only_note(const ffi::drive::DrivePlace& place) {
  if (!place.node || place.node->can_upload) return std::nullopt;
  return "Lecture seule : vos changements dans ce dossier ne seront pas envoyés (gardés à part, "
         "signalés dans « À régler »).";
}

std::string link_name(std::string_view title, const std::vector<std::string>& trail) {
  return trail.empty() ? std::string(title) : trail.back();
}

// The missing node is tested first, so such a place stays disabled even with a non-empty trail.
// Otherwise the label names the same thing link_name returns: the last folder, or the title at the
// top.
LinkLabel link_label(const ffi::drive::DrivePlace& place, std::string_view title,
                     const std::vector<std::string>& trail) {
  if (!place.node) return {"Choisissez un de vos dossiers", false};
  if (!trail.empty()) return {fmt::format("Lier « {} »…", trail.back()), true};
  return {fmt::format("Lier tout « {} »…", title), true};
}

std::string base_text(const DriveEverythingInfo& state, std::optional<std::string_view> home) {
  return drive::short_path(state.base, home);
}

// "<organisation>" is literal text shown to the user, not a placeholder filled in here.
std::string everything_subtitle(std::string_view shown_base) {
  return fmt::format("Chaque organisation dans son dossier : {}/<organisation>", shown_base);
}

std::string choose_warning(std::string_view shown_base) {
  return fmt::format(
      "Les dossiers de {} restent sur cet ordinateur, avec leurs fichiers, mais ne sont plus synchronisés. "
      "Vous pourrez ensuite lier les dossiers de votre choix.",
      shown_base);
}

// The title names the current mode, while the button and the to field lead to the opposite one.
// Change them together, or the button announces one mode and selects another.
std::optional<ModeSwitch> mode_switch(const DriveEverythingInfo& state,
                                      std::optional<std::string_view> home) {
  switch (state.mode) {
    case DriveSyncMode::Undecided:
      return std::nullopt;
    case DriveSyncMode::All:
      return ModeSwitch{everything_subtitle(base_text(state, home)), "Tout synchroniser",
                        "Choisir mes dossiers…", DriveSyncMode::Chosen};
    case DriveSyncMode::Chosen:
      return ModeSwitch{"Liez vous-même des dossiers du Drive à des dossiers de cet ordinateur.",
                        "Choisir mes dossiers", "Tout synchroniser", DriveSyncMode::All};
  }
  return std::nullopt;
}

// The first test that applies wins. Once started, only a pause can give a card and the room is no
// longer looked at; before the start, a shortage hides the preparing card.
std::optional<Card> card(const DriveEverythingInfo& state) {
  if (state.mode != DriveSyncMode::All) return std::nullopt;
  if (state.started) {
    // An empty pause text counts as no pause.
    if (!state.paused || state.paused->empty()) return std::nullopt;
    return Card{"Réceptions en pause", held_text(*state.paused), false, false, CardTone::Warning};
  }
  if (short_of_room(state))
    return Card{state.shortage.value_or("Pas assez de place sur ce disque."),
                fmt::format("{} Rien n'a été téléchargé. Choisissez un autre dossier (un autre disque), ou "
                            "décochez des organisations.",
                            state.detail.value_or("")),
                true, false, CardTone::Error};
  return Card{"Préparation de la synchronisation…", preparing_text(state), false, true, CardTone::Accent};
}

// While preparing, the total is still growing, hence "Au moins": one file so far reads "Au moins 1
// fichier · …". At zero files a general sentence replaces the figures.
std::string preparing_text(const DriveEverythingInfo& state) {
  std::string lead = state.files == 0
                         ? std::string("Exploration du Drive de vos organisations.")
                         : fmt::format("{}{} · {} à recevoir.", state.preparing ? "Au moins " : "",
                                       files_text(state.files), activity::bytes(state.bytes));
  // Carries its own leading space, so the sentence leaves no double space when the free space is
  // unknown.
  const std::string room =
      state.free ? fmt::format(" Il reste {} sur ce disque.", activity::bytes(*state.free)) : std::string();
  return fmt::format("{}{} Les téléchargements commencent dès que la place nécessaire est vérifiée.", lead,
                     room);
}

std::string capitalized(std::string_view text) {
  if (text.empty()) return {};
  // Takes one whole character, not one byte: for "état" it spans two bytes.
  const std::string_view first = util::truncate_scalars(text, 1);
  std::string out;
  // g_utf8_strup requires valid UTF-8, so malformed bytes are copied as they are. Its result is
  // allocated by GLib, hence the g_free deleter.
  if (util::is_valid_utf8(first)) {
    const std::unique_ptr<gchar, decltype(&g_free)> upper(
        g_utf8_strup(first.data(), static_cast<gssize>(first.size())), &g_free);
    out = upper.get();
  } else {
    out = first;
  }
  // Skips by the length of the original character, not of its upper-case form, since the two may
  // differ.
  out += text.substr(first.size());
  return out;
}

// Tested from the most to the least final: lost access hides exclusion, which hides a problem,
// which hides the progress. An included organisation without a problem shows only its folder once
// started or while no file has been found.
std::pair<std::string, std::string> org_row(const DriveEverythingOrg& org, bool started,
                                            std::optional<std::string_view> home) {
  const std::string shown = drive::short_path(org.path, home);
  std::string state;
  if (org.gone) {
    state = "Plus d'accès : son dossier reste sur cet ordinateur, il n'est plus synchronisé";
  } else if (!org.included) {
    state = "Non synchronisée : son dossier reste sur cet ordinateur";
  } else if (org.problem) {
    state = *org.problem;
  } else if (org.files == 0 || started) {
    return {org.name, shown};
  } else {
    state = fmt::format("{}{} · {}", org.preparing ? "au moins " : "", files_text(org.files),
                        activity::bytes(org.bytes));
  }
  // A state equal to the shown path would print that path twice.
  if (state == shown) return {org.name, shown};
  return {org.name, fmt::format("{} · {}", shown, state)};
}

// One name is quoted in a singular sentence; several are counted and listed, so A and B give "2
// organisations (A, B)".
std::optional<std::string> gone_notice(const std::vector<std::string>& names) {
  if (names.empty()) return std::nullopt;
  if (names.size() == 1)
    return fmt::format(
        "Vous n'avez plus accès au Drive de « {} » : son dossier reste sur cet ordinateur, il n'est plus "
        "synchronisé.",
        names.front());
  return fmt::format(
      "Vous n'avez plus accès au Drive de {} organisations ({}) : leurs dossiers restent sur cet ordinateur, "
      "ils "
      "ne sont plus synchronisés.",
      names.size(), fmt::join(names, ", "));
}

}  // namespace quelt::model::everything
