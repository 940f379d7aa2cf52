/*
 * Turns answers of the service and stored links into the values that the planning of links works
 * from. Organisations become (id, name) pairs, each space becomes a whole target or a list of
 * viewable roots, and the links below the base are indexed by key so that plan() can find them
 * again. Elements that cannot be used are dropped rather than reported.
 */
#include "drive/runtime/everything/inputs.hpp"

#include <fmt/format.h>

#include <string_view>

#include "drive/runtime/everything/names.hpp"

namespace quelt::drive::everything {
namespace {

const nlohmann::json* string_member(const nlohmann::json& object, const char* name) {
  const auto found = object.find(name);
  return found != object.end() && found->is_string() ? &*found : nullptr;
}

std::string last_piece(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  // "/Docs/2024" gives "2024", and "/" gives an empty name, which folder_name later turns into
  // "Organisation".
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

std::optional<std::pair<std::string, std::string>> read_organisation(const nlohmann::json& element) {
  if (!element.is_object()) return std::nullopt;
  const nlohmann::json* id = string_member(element, "id");
  if (!id) return std::nullopt;
  const nlohmann::json* name = string_member(element, "label");
  // A "label" that is missing or not a string falls through to "name".
  if (!name) name = string_member(element, "name");
  return std::pair{id->get<std::string>(), name ? name->get<std::string>() : std::string()};
}

std::vector<std::pair<std::string, std::string>> organisations_of(const nlohmann::json& answer) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!answer.is_array()) return out;
  for (const nlohmann::json& element : answer) {
    if (auto organisation = read_organisation(element)) out.push_back(std::move(*organisation));
  }
  return out;
}

std::vector<Part> parts_of(const std::vector<runtime::SpaceView>& spaces) {
  std::vector<Part> out;
  for (const runtime::SpaceView& space : spaces) {
    if (!space.scoped) {
      out.push_back(Part{space.id, space.label, PartView{PartView::Whole{space.top()}}});
      continue;
    }
    std::vector<Root> roots;
    for (const runtime::ScopeRoot& root : space.roots) {
      if (!root.view) continue;
      if (space.is_source) {
        roots.push_back(Root{last_piece(root.path),
                             DriveTarget{DriveTarget::Source{space.source_id.value_or(""), root.path}}});
      } else if (root.id) {
        roots.push_back(Root{last_piece(root.path), DriveTarget{DriveTarget::Zadedo{*root.id}}});
      }
    }
    // A part without roots would get no slot in plan(), yet would still count in the number of
    // drives that slot_folder passes to the title.
    if (!roots.empty())
      out.push_back(Part{space.id, space.label, PartView{PartView::Roots{std::move(roots)}}});
  }
  return out;
}

ManagedRoots managed_roots(const std::vector<Managed>& links, const std::filesystem::path& base) {
  ManagedRoots out;
  for (const Managed& link : links) {
    // Under the base "/h/Quelt", a link at "/h/Quelt2/A" is left out; plan() then finds no root
    // for its key and chooses a new one under the base.
    if (lies_under(link.local_root, base)) out.insert_or_assign(link.key, link.local_root);
  }
  return out;
}

std::string problem_text(const error::Error& error) {
  if (const auto* refused = error.get<error::InvalidInput>())
    return fmt::format("Pas synchronisée : {}.", refused->text);
  if (error.is<error::Io>()) return "Pas synchronisée : son dossier n'a pas pu être créé sur ce disque.";
  return "Pas synchronisée pour l'instant : nouvel essai bientôt.";
}

}  // namespace quelt::drive::everything
