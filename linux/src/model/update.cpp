/*
 * Tracks update checks as a small state machine and turns its state into French texts for the
 * interface. A caller starts a check when automatic() or ask() returns true, reports progress
 * through downloading() and ends with finished(), which clears both flags. `running` keeps a
 * second check from starting, while `asked` decides whether progress, an up-to-date result or a
 * failure is displayed. view() and restart_label() only read the shown state. The remaining
 * functions prepare a relaunch: its arguments, its environment changes, and whether a process has
 * ended.
 */
#include "model/update.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace quelt::model::update {
namespace {

// Gathers the call operators of several lambdas so that std::visit picks one by alternative type.
// There is no catch-all below, so a new alternative fails to compile until it is handled.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

constexpr const char* kInstalledAtQuit = "Installée quand vous quittez Quelt Desktop, ou en redémarrant.";
constexpr const char* kInstalledOrRestart =
    "Installée quand vous quittez Quelt Desktop, ou maintenant en redémarrant.";
constexpr const char* kMoveIt =
    "Déplacez l'AppImage dans un dossier à vous (~/Applications) pour recevoir les mises à jour.";

// Shared by the block's button and restart_label(), which keeps the two labels identical.
std::string restart_text(const std::string& version) {
  return fmt::format("Redémarrer pour mettre à jour ({})", version);
}

template <class... V>
bool is_any(const UpdateState& state) {
  return (std::holds_alternative<V>(state) || ...);
}

}  // namespace

// Every branch builds a std::string because std::visit needs one common return type.
std::string Failure::sentence() const {
  return std::visit(
      Overload{
          [](const Network&) {
            return std::string(
                "Impossible de joindre le serveur des mises à jour : vérifiez la connexion, ou le proxy "
                "dans Préférences \u203a Synchronisation et réseau.");
          },
          [](const Http& http) {
            return fmt::format("Le serveur des mises à jour ne répond pas (HTTP {}) : réessayez plus tard.",
                               http.status);
          },
          [](const Invalid&) {
            return std::string(
                "La mise à jour reçue n'est pas valide : elle a été écartée, réessayez plus tard.");
          },
          [](const NotSaved&) {
            return std::string("La mise à jour n'a pas pu être enregistrée à côté de l'AppImage.");
          },
      },
      m_variant);
}

Checks Checks::create(std::string current) {
  Checks checks;
  checks.current = std::move(current);
  return checks;
}

bool Checks::automatic() {
  // Ready does not stop a timer's check, so a later result can replace the staged version.
  if (running || std::holds_alternative<Blocked>(shown)) return false;
  running = true;
  return true;
}

bool Checks::ask() {
  // Returns before `asked` is set: a silent check running behind Ready stays silent, and its
  // failure cannot replace the Ready line.
  if (is_any<Ready, Blocked>(shown)) return false;
  asked = true;
  // `asked` is already set here, so the running download will report its end to the user.
  if (running && std::holds_alternative<Downloading>(shown)) return false;
  shown = Checking{};
  // The request joins the check under way instead of starting another. After forget() during a
  // download, this shows Checking until the next progress reading.
  if (running) return false;
  running = true;
  return true;
}

void Checks::downloading(std::string version, std::uint64_t received, std::uint64_t total) {
  // Progress of a check nobody asked for, or one the user has since forgotten, leaves the shown
  // state alone.
  if (!running || !asked) return;
  std::uint64_t percent = 0;
  if (total != 0) {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    // Saturates where the multiplication would wrap. For 50 of 200 bytes, 5000 / 200 gives 25; for
    // 300 of 200, 150 is capped to 100, which also keeps the cast to eight bits lossless.
    const std::uint64_t scaled = received > kMax / 100 ? kMax : received * 100;
    percent = std::min<std::uint64_t>(scaled / total, 100);
  }
  shown = Downloading{std::move(version), static_cast<std::uint8_t>(percent)};
}

void Checks::finished(const Outcome& outcome) {
  // Copied before the flags are cleared, because the branches below still need to know.
  const bool was_asked = asked;
  running = false;
  asked = false;
  // Ready and Blocked are shown whether or not the user asked; the other two outcomes depend on
  // `was_asked`.
  std::visit(Overload{
                 [&](const outcome::Ready& ready) { shown = Ready{ready.version}; },
                 [&](const outcome::Blocked& blocked) { shown = Blocked{blocked.message}; },
                 [&](const outcome::UpToDate&) {
                   if (was_asked) {
                     // An unasked check keeps Ready or an earlier result in place. Only a busy
                     // line is reset, so that no spinner outlives its check.
                     shown = UpToDate{current};
                   } else if (is_any<Checking, Downloading>(shown)) {
                     shown = Idle{};
                   }
                 },
                 [&](const outcome::Failed& failed) {
                   if (was_asked) {
                     shown = Failed{failed.failure.sentence()};
                   } else if (is_any<Checking, Downloading>(shown)) {
                     shown = Idle{};
                   }
                 },
             },
             outcome);
}

void Checks::forget() {
  // `running` stays set: the check goes on, and finished() will show its outcome only if it is
  // Ready or Blocked.
  asked = false;
  if (is_any<Checking, Downloading, UpToDate, Failed>(shown)) shown = Idle{};
}

// Replaces whatever was shown. Once Blocked, both automatic() and ask() refuse to start a check.
void Checks::not_applied(std::optional<std::string> message) {
  if (message) {
    shown = Blocked{std::move(*message)};
  } else {
    shown = Idle{};
  }
}

UpdateView view(const install::Install& install, const UpdateState& state) {
  auto line = [](std::string title) {
    UpdateView out;
    out.title = std::move(title);
    return out;
  };
  // The other install kinds return here, before `state` is read, with a title and no button or
  // spinner.
  switch (install.kind()) {
    case install::Install::Deb:
      return line("Mises à jour par votre gestionnaire de paquets (apt), pas automatiques.");
    case install::Install::Aur:
      return line("Mises à jour par pacman ou votre assistant AUR.");
    case install::Install::Flatpak:
      return line("Mises à jour par Flatpak (flatpak update).");
    case install::Install::Dev:
      return line("Version de développement : pas de mise à jour automatique.");
    case install::Install::AppImage:
      break;
  }
  return std::visit(
      Overload{
          [](const Idle&) {
            return UpdateView{
                {}, {}, UpdateButton{"Rechercher les mises à jour", UpdateAction::Check}, false};
          },
          [](const Checking&) {
            return UpdateView{"Recherche des mises à jour\u2026", {}, {}, true};
          },
          [](const Downloading& d) {
            return UpdateView{fmt::format("Téléchargement de la version {}\u2026 {} %", d.version,
                                          static_cast<unsigned>(d.percent)),
                              kInstalledAtQuit,
                              {},
                              true};
          },
          [](const UpToDate& u) {
            return UpdateView{fmt::format("Vous avez la dernière version ({})", u.version), {}, {}, false};
          },
          [](const Failed& f) {
            return UpdateView{f.sentence, {}, UpdateButton{"Réessayer", UpdateAction::Check}, false};
          },
          [](const Ready& r) {
            return UpdateView{fmt::format("Version {} prête", r.version), kInstalledOrRestart,
                              UpdateButton{restart_text(r.version), UpdateAction::Restart}, false};
          },
          [](const Blocked& b) {
            // No button is offered, since ask() ignores requests while Blocked.
            return UpdateView{b.message, kMoveIt, {}, false};
          },
      },
      state);
}

std::optional<std::string> restart_label(const UpdateState& state) {
  if (const auto* ready = std::get_if<Ready>(&state)) return restart_text(ready->version);
  return std::nullopt;
}

std::vector<std::string> restart_args(bool window_visible) {
  if (window_visible) return {};
  return {"--background"};
}

std::vector<std::pair<std::string, std::optional<std::string>>> restart_env(
    const std::vector<std::pair<std::string, std::string>>& variables, const std::optional<std::string>& appdir) {
  std::vector<std::pair<std::string, std::optional<std::string>>> out;
  for (const auto& [name, value] : variables) {
    // These are removed even when `appdir` is absent or empty.
    if (name == "OWD" || name == "ARGV0" || name == "APPDIR" || name == "APPIMAGE") {
      out.emplace_back(name, std::nullopt);
      continue;
    }
    // A variable that needs no change is not listed. The empty check matters because an empty
    // string is found in every value, which would remove them all.
    if (!appdir || appdir->empty() || value.find(*appdir) == std::string::npos) continue;
    // With `appdir` "/tmp/m", the value "/tmp/m/lib:/usr/lib" becomes "/usr/lib". A piece is
    // dropped when it contains the folder anywhere, not just at its start.
    std::string kept;
    bool first = true;
    std::string_view rest = value;
    for (;;) {
      const auto colon = rest.find(':');
      const std::string_view piece = rest.substr(0, colon);
      if (piece.find(*appdir) == std::string_view::npos) {
        // Relies on `first` rather than on `kept` being empty, so an empty leading piece keeps its
        // colon: ":/usr/lib" stays as it is.
        if (!first) kept += ':';
        kept += piece;
        first = false;
      }
      // Must come before the prefix is removed: npos + 1 wraps to 0 and the loop would never
      // advance.
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    if (kept.empty()) out.emplace_back(name, std::nullopt);
    else out.emplace_back(name, std::move(kept));
  }
  return out;
}

bool exited(const std::optional<std::string>& stat) {
  if (!stat) return true;
  // The process name sits in parentheses and may itself hold ")" or spaces, so the last one is the
  // reliable end: "42 (a) b) S 1" gives state S.
  const auto paren = stat->rfind(')');
  if (paren == std::string::npos) return true;
  const auto state = stat->find_first_not_of(" \t\n\r\f\v", paren + 1);
  if (state == std::string::npos) return true;
  const char c = (*stat)[state];
  // A zombie has finished running but still has its /proc entry until its parent reaps it.
  return c == 'Z' || c == 'X';
}

}  // namespace quelt::model::update
