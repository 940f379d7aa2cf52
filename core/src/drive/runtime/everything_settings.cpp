// Sync-everything's settings as the user changes them: each stored under the engine's state lock
// for one step, then the runner poked and the interface told.
#include <fmt/format.h>

#include <filesystem>
#include <set>
#include <system_error>

#include "drive/link.hpp"
#include "drive/runtime/everything.hpp"
#include "drive/runtime/everything/names.hpp"
#include "drive/runtime/everything/store.hpp"
#include "util/utf8.hpp"

namespace quelt::drive::runtime::everything {

namespace {

namespace store = quelt::drive::everything;
namespace fs = std::filesystem;
using quelt::drive::link::Link;

// The runner looks again, and the interface reads the new state.
void poke_and_tell(const Shared& shared) {
  shared.everything().poke();
  shared.note(ffi::drive::DriveEvent{ffi::drive::DriveEvent::Everything{}});
}

}  // namespace

Result<void> set_base(const Shared& shared, std::string_view text) {
  const auto& engine = shared.engine();
  const fs::path wanted(std::string(util::trim_white_space(text)));
  if (!wanted.is_absolute())
    return std::unexpected(error::Error::invalid_input("choisissez un dossier de cet ordinateur"));
  std::error_code ec;
  fs::create_directories(wanted, ec);
  if (ec) return std::unexpected(error::Error(error::IoError::from_error_code(ec)));
  const fs::path base = fs::canonical(wanted, ec);
  if (ec) return std::unexpected(error::Error(error::IoError::from_error_code(ec)));

  std::vector<store::Managed> managed;
  {
    auto db = engine->state();
    managed = TRY(store::managed(*db));
  }
  std::vector<Link> links;
  {
    auto db = engine->state();
    links = TRY(Link::all_in(*db));
  }
  std::set<std::string, std::less<>> managed_ids;
  for (const store::Managed& each : managed) managed_ids.insert(each.link_id);
  // Managed links move with the base; a folder the user linked must neither hold it nor lie in it.
  for (const Link& link : links) {
    if (managed_ids.contains(link.id)) continue;
    if (store::lies_under(base, link.local_root) || store::lies_under(link.local_root, base))
      return std::unexpected(error::Error::invalid_input(
          fmt::format("ce dossier est déjà dans un dossier lié, ou en contient un ({})",
                      util::to_valid_utf8(link.local_root.native()))));
  }
  {
    auto db = engine->state();
    TRY_VOID(store::set_everything(*db, base));
  }
  TRY_VOID(close_gates(*engine, shared.gate()));
  poke_and_tell(shared);
  return {};
}

Result<void> choose_folders(const Shared& shared) {
  const auto& engine = shared.engine();
  {
    auto db = engine->state();
    TRY_VOID(store::set_chosen(*db));
  }
  std::vector<store::Managed> managed;
  {
    auto db = engine->state();
    managed = TRY(store::managed(*db));
  }
  for (const store::Managed& each : managed) shared.gate().open(each.link_id);
  poke_and_tell(shared);
  return {};
}

Result<void> include(const Shared& shared, std::string_view org_id, bool included) {
  {
    auto db = shared.engine()->state();
    TRY_VOID(store::set_excluded(*db, org_id, !included));
  }
  poke_and_tell(shared);
  return {};
}

Result<void> told_gone(const Shared& shared) {
  {
    auto db = shared.engine()->state();
    TRY_VOID(store::told_gone(*db));
  }
  // Nothing for the runner to do.
  shared.note(ffi::drive::DriveEvent{ffi::drive::DriveEvent::Everything{}});
  return {};
}

}  // namespace quelt::drive::runtime::everything
