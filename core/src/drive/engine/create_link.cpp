// A new link made from a remote folder's identity: the user's access to it and its current path
// read first, then the row and the root marker, the access mode and the rights, and the runtime
// around the same remote store, its rights already cached for the first round.
#include <optional>
#include <string>
#include <utility>

#include "drive/engine/engine.hpp"
#include "rt/pool.hpp"

namespace quelt::drive::engine {

namespace {

constexpr std::string_view kNotYours = "ce dossier du Drive n'est pas dans vos accès";
constexpr std::string_view kGone = "ce dossier du Drive est introuvable";

}  // namespace

asio::awaitable<Result<link::Link>> Engine::create_link(api::Api api, link::NewLink wanted) {
  const std::shared_ptr<Engine> self = shared_from_this();
  // Rooted at "/" until the folder's path is known; resolving it sets the store's root too.
  std::shared_ptr<remote::RemoteDrive> store = remote_for(wanted.org_id, wanted.space_id, wanted.kind, "/");

  auto asking = store->rights(api, false);
  CO_TRY(const remote::Access access, co_await std::move(asking));
  if (!access.rights.view) co_return std::unexpected(error::Error::invalid_input(std::string(kNotYours)));
  auto resolving = store->resolve_root_path(api);
  CO_TRY(const std::optional<std::string> path, co_await std::move(resolving));
  if (!path) co_return std::unexpected(error::Error::invalid_input(std::string(kGone)));

  auto create = [self, wanted = std::move(wanted), path = *path] {
    auto guard = self->state();
    return link::Link::create(*guard, wanted, path);
  };
  CO_TRY(link::Link link, co_await rt::on_pool(std::move(create), rt::Unfinished::Io));

  auto record = [self, id = link.id, folders = access.roots_listed, rights = access.rights]() -> Result<void> {
    {
      auto guard = self->state();
      TRY_VOID(link::Link::set_folder_access(*guard, id, folders));
    }
    return self->set_rights(id, rights);
  };
  CO_TRY_VOID(co_await rt::on_pool(std::move(record), rt::Unfinished::Io));

  const std::shared_ptr<Runtime> runtime = attach_with(link, std::move(store));
  *lock(runtime->rights) = access.rights;
  co_return link;
}

}  // namespace quelt::drive::engine
