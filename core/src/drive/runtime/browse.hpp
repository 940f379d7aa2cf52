// Browsing the remote drive, for the folder-linking dialog and for sync-everything: the readers of
// the service's spaces list and folder listings, the starting point of a space, and the places the
// dialog walks one level at a time.
//
//   auto place = co_await open_place(shared, api::Api(session), "org1", std::nullopt);  // the top
//   auto inside = co_await open_place(shared, api, "org1", place->entries[0].node);      // a folder
//
// The readers are pure and never fail: a member missing or of another type drops its element or
// gives its default. The operations read the service one GET after another, on the core's runtime;
// they lock nothing but the heard names, briefly.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api.hpp"
#include "drive/runtime/remote_records.hpp"
#include "ffi/drive_records.hpp"
#include "ffi/drive_title.hpp"
#include "result.hpp"

namespace quelt::drive::runtime {

class Shared;

// One element of a space's "scope"."roots": a folder the user may reach in a scoped space.
struct ScopeRoot {
  std::string name;
  std::string path;               // "/" and the name when the answer gives none
  std::optional<std::string> id;  // the folder id, in an organisation-drive space
  bool view = false;
  bool upload = false;

  bool operator==(const ScopeRoot&) const = default;
};

// One space of an organisation's drive, as the spaces list gives it.
struct SpaceView {
  std::string id;
  std::string organisation_id;
  std::string label;
  std::optional<std::string> source_id;
  bool is_source = false;
  // Each granted by the space's own rights or by any of its scope roots' rights.
  bool can_view = false;
  bool can_upload = false;
  bool can_delete = false;
  bool scoped = false;
  std::vector<ScopeRoot> roots;  // in the answer's order

  // Where browsing the space starts: its source's "/" (an empty source id when it has none), or
  // the organisation drive's folder "root".
  ffi::drive::DriveTarget top() const;
  // The roots the user may view, as entries sorted by lower-cased name; an organisation-drive root
  // without an id is left out.
  std::vector<ffi::drive::DriveEntry> root_entries() const;
  DriveSpaceInfo info() const;

  bool operator==(const SpaceView&) const = default;
};

// One path segment or query value, form-encoded (letters, digits and "*-._" kept, a space as "+",
// every other byte as "%XX").
std::string enc(std::string_view text);

// The spaces of a spaces answer, in its order: the array's elements whose "kind" is "SHARED",
// whose "backend" is "SOURCE" or "QUELT" and that have a string "id". Anything but an array: none.
std::vector<SpaceView> views_of(const nlohmann::json& answer);
// An organisation-drive folder answer: its path from "breadcrumb" and "folder"."name", its child
// folders from "folders".
DriveFolderListing cloud_listing(const nlohmann::json& answer);
// A source listing answer: its "path", its child folders from "entries" (hidden names left out),
// each carrying `source_id`.
DriveFolderListing source_listing(const nlohmann::json& answer, std::string_view source_id);

// Sorts stably by name turned to lower case, compared byte by byte.
void sort_by_name(std::vector<ffi::drive::DriveEntry>& entries);
void sort_by_name(std::vector<DriveFolderInfo>& folders);
// The entries of a top place: the n-th entry (n from 2) of a name, compared case-insensitively,
// is renamed "{} ({})" with n, in list order; then they are sorted by name.
void name_top_entries(std::vector<ffi::drive::DriveEntry>& entries);

// One authenticated GET read as strict JSON; InvalidResponse "{what} : HTTP {status}" for an
// answer outside 2xx.
asio::awaitable<Result<nlohmann::json>> json_of(api::Api api, std::string path, std::string what);

// The organisation's spaces the user may view, in the answer's order; none when the service
// refuses or does not know the organisation's drive (403, 404). Every space read is heard by the
// drive first. InvalidResponse "espaces du Drive : HTTP {}" for another status outside 2xx.
asio::awaitable<Result<std::optional<std::vector<SpaceView>>>> org_spaces(std::shared_ptr<Shared> shared,
                                                                          api::Api api,
                                                                          std::string organisation_id);

// A folder read as the dialog shows it.
struct Listing {
  std::string location;
  std::vector<ffi::drive::DriveEntry> entries;  // each with the node's space and upload right
};
// The node's child folders. InvalidResponse "dossier du Drive : HTTP {}" for any status outside
// 2xx.
asio::awaitable<Result<Listing>> listing_of(api::Api api, std::string organisation_id,
                                            ffi::drive::DriveNode node);

// The organisation's top: every viewable space's roots (scoped) or top folder's children
// (unscoped), named apart and sorted; the one unscoped space's top as the place's node when it is
// the only space. One failing listing fails it all.
asio::awaitable<Result<ffi::drive::DrivePlace>> top_of(std::shared_ptr<Shared> shared, api::Api api,
                                                       std::string organisation_id);

// Without a node the top; with one, that folder, answered with the node itself.
asio::awaitable<Result<ffi::drive::DrivePlace>> open_place(std::shared_ptr<Shared> shared, api::Api api,
                                                           std::string organisation_id,
                                                           std::optional<ffi::drive::DriveNode> node);

}  // namespace quelt::drive::runtime
