// The facade's sync-everything operations: settings and gates on the blocking pool; the runner,
// poked, does the network work.
#include <fmt/format.h>

#include <filesystem>
#include <set>
#include <system_error>

#include "drive/runtime/everything/names.hpp"
#include "drive/runtime/everything/store.hpp"
#include "drive/link.hpp"
#include "drive/runtime/everything.hpp"
#include "ffi/facade.hpp"
#include "util/utf8.hpp"

namespace quelt::ffi {

namespace {

namespace store = quelt::drive::everything;
namespace fs = std::filesystem;
using quelt::drive::link::Link;

// The runner looks again, and the interface reads the new state.
void poke_and_tell(const drive::Shared& shared) {
  shared.everything().poke();
  shared.note(drive::DriveEvent{drive::DriveEvent::Everything{}});
}

Result<void> start(const Signed& state, const std::string& text) {
  const auto& shared = state.drive().shared();
  const auto& engine = shared->engine();
  const fs::path wanted(std::string(util::trim_white_space(text)));
  if (!wanted.is_absolute()) return std::unexpected(error::Error::invalid_input("choisissez un dossier de cet ordinateur"));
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
  TRY_VOID(drive::everything::close_gates(*engine, shared->gate()));
  poke_and_tell(*shared);
  return {};
}

Result<void> choose_folders(const Signed& state) {
  const auto& shared = state.drive().shared();
  const auto& engine = shared->engine();
  {
    auto db = engine->state();
    TRY_VOID(store::set_chosen(*db));
  }
  std::vector<store::Managed> managed;
  {
    auto db = engine->state();
    managed = TRY(store::managed(*db));
  }
  for (const store::Managed& each : managed) shared->gate().open(each.link_id);
  poke_and_tell(*shared);
  return {};
}

Result<void> include(const Signed& state, const std::string& org_id, bool included) {
  const auto& shared = state.drive().shared();
  {
    auto db = shared->engine()->state();
    TRY_VOID(store::set_excluded(*db, org_id, !included));
  }
  poke_and_tell(*shared);
  return {};
}

Result<void> told(const Signed& state) {
  const auto& shared = state.drive().shared();
  {
    auto db = shared->engine()->state();
    TRY_VOID(store::told_gone(*db));
  }
  // Nothing for the runner to do.
  shared->note(drive::DriveEvent{drive::DriveEvent::Everything{}});
  return {};
}

}  // namespace

void QueltDesktop::drive_everything(Reply<drive::everything::DriveEverythingInfo> reply) const {
  auto job = [](const std::shared_ptr<Signed>& state) { return drive::everything::info(*state->drive().shared()); };
  blocking<drive::everything::DriveEverythingInfo>(std::move(job), std::move(reply));
}

void QueltDesktop::drive_everything_start(std::string base, Reply<void> reply) const {
  auto job = [base = std::move(base)](const std::shared_ptr<Signed>& state) { return start(*state, base); };
  blocking<void>(std::move(job), std::move(reply));
}

void QueltDesktop::drive_everything_choose_folders(Reply<void> reply) const {
  auto job = [](const std::shared_ptr<Signed>& state) { return choose_folders(*state); };
  blocking<void>(std::move(job), std::move(reply));
}

void QueltDesktop::drive_everything_include(std::string organisation_id, bool include, Reply<void> reply) const {
  auto job = [organisation_id = std::move(organisation_id), include](const std::shared_ptr<Signed>& state) {
    return ffi::include(*state, organisation_id, include);
  };
  blocking<void>(std::move(job), std::move(reply));
}

void QueltDesktop::drive_everything_told(Reply<void> reply) const {
  auto job = [](const std::shared_ptr<Signed>& state) { return told(*state); };
  blocking<void>(std::move(job), std::move(reply));
}

}  // namespace quelt::ffi
