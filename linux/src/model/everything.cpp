#include "model/everything.hpp"

#include <fmt/format.h>

#include "drive/naming.hpp"

namespace quelt::model::everything {

std::string picker_title(std::string_view organisation_name) {
  ffi::drive::DriveNaming naming;
  naming.organisation_name = std::string(organisation_name);
  return ffi::drive::drive_title(naming);
}

std::string trail_text(std::string_view title, const std::vector<std::string>& trail) {
  std::string path;
  for (const auto& name : trail) {
    if (!path.empty()) path += '/';
    path += name;
  }
  return ::quelt::drive::naming::place(title, path);
}

std::optional<std::string> read_only_note(const ffi::drive::DrivePlace& place) {
  if (!place.node || place.node->can_upload) return std::nullopt;
  return "Lecture seule : vos changements dans ce dossier ne seront pas envoyés (gardés à part, "
         "signalés dans « À régler »).";
}

std::string link_name(std::string_view title, const std::vector<std::string>& trail) {
  return trail.empty() ? std::string(title) : trail.back();
}

LinkLabel link_label(const ffi::drive::DrivePlace& place, std::string_view title,
                     const std::vector<std::string>& trail) {
  if (!place.node) return {"Choisissez un de vos dossiers", false};
  if (!trail.empty()) return {fmt::format("Lier « {} »…", trail.back()), true};
  return {fmt::format("Lier tout « {} »…", title), true};
}

}  // namespace quelt::model::everything
