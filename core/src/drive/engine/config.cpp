/*
 * Supplies the engine's outside services: the desktop trash, the default configuration and the
 * remote store that fits a link. The overload taking a link just unpacks its fields for the other
 * one.
 */
#include "drive/engine/config.hpp"

#include <gio/gio.h>

#include "drive/remote/helpers.hpp"
#include "drive/remote/source.hpp"
#include "drive/remote/zovovu.hpp"

namespace quelt::drive::engine {

Result<void> OsTrash::trash(const std::filesystem::path& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  GError* failure = nullptr;
  const bool trashed = g_file_trash(file, nullptr, &failure);
  // Released before the result is looked at, so neither return path leaks it.
  g_object_unref(file);
  if (trashed) return {};
  // The message belongs to the `GError`, so it is copied before the error is freed.
  std::string text = failure ? failure->message : "the trash refused the file";
  if (failure) g_error_free(failure);
  return std::unexpected(error::Error(error::IoError::of_kind(error::IoKind::Other, text)));
}

EngineConfig EngineConfig::create(std::string device_name) {
  // Fields not set here keep the initialisers of the struct.
  EngineConfig config;
  config.device_name = std::move(device_name);
  config.trash = std::make_shared<OsTrash>();
  config.clock = [] { return std::chrono::system_clock::now(); };
  return config;
}

std::shared_ptr<remote::RemoteDrive> remote_for(std::string_view org_id, std::string_view space_id,
                                                const link::LinkKind& kind, std::string_view remote_path) {
  if (const auto* folder = std::get_if<link::Zadedo>(&kind)) {
    return remote::ZovovuRazed::create(std::string(org_id), std::string(space_id), folder->folder_id,
                                       remote_path);
  }
  // `std::get` throws if the kind holds neither alternative: a new link kind needs its own branch
  // before this line.
  const auto& source = std::get<link::Source>(kind);
  return remote::SourceDrive::create(std::string(space_id), remote::normalize_path(source.source_path));
}

std::shared_ptr<remote::RemoteDrive> remote_for(const link::Link& link) {
  return remote_for(link.org_id, link.space_id, link.kind, link.remote_path);
}

}  // namespace quelt::drive::engine
