/*
 * Talks to the Zovovu drive API for one linked folder: it lists and downloads the remote tree,
 * reads its change feed, and carries out queued uploads, folder creations, moves and deletions. A
 * queued operation is first turned into an HTTP action by `action`, later executed by `send`, and
 * the success body is read back by `answered`. `send` picks the upload path from the drive key:
 * with a key the file goes encrypted through presigned storage addresses, without one as a
 * multipart form. Uploads and moves keep their progress in the UploadStore, so that an attempt
 * whose answer was lost is recognised instead of repeated. The cached key and the root path are
 * shared between callers, each behind its own mutex.
 */
#include "drive/remote/zovovu.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <expected>
#include <limits>
#include <set>

#include "drive/names.hpp"
#include "drive/remote/feed.hpp"
#include "drive/remote/helpers.hpp"
#include "drive/remote/on_pool.hpp"
#include "drive/remote/presigned.hpp"
#include "drive/remote/steps.hpp"
#include "drive/remote/upload_plan.hpp"
#include "rt/pool.hpp"
#include "rt/runtime.hpp"
#include "url.hpp"
#include "util/fd.hpp"
#include "util/json.hpp"
#include "util/read_file.hpp"
#include "util/uuid.hpp"

namespace quelt::drive::remote {
namespace {

using nlohmann::json;

// Asked for as the page limit. The paging loops advance by the number of files received, so a
// server that returns shorter pages skips nothing.
constexpr std::uint64_t kPageFiles = 100;
// Compared with the "cipher" member of the key answer in `drive_key`; a different text there makes
// the key unusable.
constexpr std::string_view kCipherName = "QUELT-DRIVE-1";

error::Error no_id() {
  return error::Error::invalid_input("élément Zadedo sans id");
}

// None for a non-object, a missing member or one that is not text, so a JSON null reads as absent.
// An empty string still counts as present.
std::optional<std::string> text_member(const json& object, const char* name) {
  if (!object.is_object()) return std::nullopt;
  const auto found = object.find(name);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// A non-negative integer member.
std::optional<std::uint64_t> count_member(const json& object, const char* name) {
  if (!object.is_object()) return std::nullopt;
  const auto found = object.find(name);
  // The parser stores 5 as unsigned but -1 as signed and 5.0 as floating point, so both of the
  // latter read as absent.
  if (found == object.end() || !found->is_number_unsigned()) return std::nullopt;
  return found->get<std::uint64_t>();
}

// The member when it is an array; an empty array otherwise.
const json& array_member(const json& object, const char* name) {
  // Static, because the function returns a reference: the fallback must outlive the call. In the
  // other case the reference points into `object`, which the caller has to keep alive while
  // iterating.
  static const json kEmpty = json::array();
  if (!object.is_object()) return kEmpty;
  const auto found = object.find(name);
  if (found == object.end() || !found->is_array()) return kEmpty;
  return *found;
}

// An empty parent is the link root, so its children get no leading slash: "" and "a" give "a",
// then "a" and "b" give "a/b".
std::string join(std::string_view parent, std::string_view name) {
  if (parent.empty()) return std::string(name);
  return std::string(parent) + "/" + std::string(name);
}

// Byte for byte: "a/bc" is not under "a/b".
bool is_at_or_under(std::string_view path, std::string_view root) {
  // An empty root contains every path. The size test comes first so that the index `root.size()`
  // is inside `path`.
  return root.empty() || path == root ||
         (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/');
}

// The storage's refusal becomes a wait reason carrying its status: 503 gives "CELLAR_503".
queue::Prepared cellar(std::uint16_t status) {
  return wait(fmt::format("CELLAR_{}", status));
}

// The file record of an answer: its "file" object, or the answer itself.
json record_of(json answer) {
  if (answer.is_object()) {
    // A "file" member that is null or anything else but an object does not count as the record;
    // the whole answer is returned then.
    if (const auto inner = answer.find("file"); inner != answer.end() && inner->is_object()) return *inner;
  }
  return answer;
}

// True when the remote file record is at version `base`.
bool holds(const json& remote, const std::string& base) {
  // A record without a version id compares unequal to any `base`, so unknown versions lead to the
  // conflict paths.
  return text_member(remote, "currentVersionId") == base;
}

// The form's text parts and the head of its file part, then its closing text.
std::pair<std::string, std::string> form_texts(std::string_view boundary,
                                               const std::optional<std::string>& folder,
                                               std::string_view name, bool replace) {
  std::string head;
  const auto field = [&](std::string_view field_name, std::string_view value) {
    head += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"\r\n\r\n{}\r\n", boundary,
                        field_name, value);
  };
  // Left out entirely for the top folder, where the queued body holds null and `text_member` gave
  // none.
  if (folder) field("folderId", *folder);
  field("filename", name);
  field("onConflict", replace ? "replace" : "fail");
  // The file part carries a fixed file name; the real one travels in the "filename" field above.
  // The empty line at the end closes the part's headers, so the file's bytes must follow directly.
  head += fmt::format(
      "--{}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"upload\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n",
      boundary);
  // The leading line break belongs to the delimiter, not to the file, so the received content
  // keeps its exact length.
  return {std::move(head), fmt::format("\r\n--{}--\r\n", boundary)};
}

}  // namespace

// Objects must be owned by a shared_ptr, because the coroutines below call `shared_from_this`. The
// root path is normalized here, since the constructor stores what it is given.
std::shared_ptr<ZovovuRazed> ZovovuRazed::create(std::string org_id, std::string space_id,
                                                 std::string folder_id, std::string_view remote_path) {
  return std::make_shared<ZovovuRazed>(Token{}, std::move(org_id), std::move(space_id), std::move(folder_id),
                                       normalize_path(remote_path));
}

ZovovuRazed::ZovovuRazed(Token, std::string org_id, std::string space_id, std::string folder_id,
                         std::string root_path)
    : m_org_id(std::move(org_id)),
      m_space_id(std::move(space_id)),
      m_folder_id(std::move(folder_id)),
      m_root_path(std::move(root_path)) {}

std::string ZovovuRazed::base() const {
  return "/v1/organisations/" + m_org_id + "/drive";
}

std::string ZovovuRazed::job_path(std::string_view job_id) const {
  return base() + "/jobs/" + url::form_urlencode(job_id);
}

// Names the parent folder in a request body. The top of the space is null, a linked subfolder is
// its own id, and a folder still to be created by an earlier action is a reference to that
// action's "/id" result. The reference must be replaced before sending, or `send` refuses the
// action.
nlohmann::json ZovovuRazed::parent_json(const ParentRef& parent) const {
  if (std::holds_alternative<ParentRef::Root>(parent.value)) {
    return m_folder_id == "root" ? json(nullptr) : json(m_folder_id);
  }
  if (const auto* folder = std::get_if<ParentRef::Folder>(&parent.value)) return folder->id;
  return queue::result_of(std::get<ParentRef::After>(parent.value).key, "/id");
}

// Returns a copy made under the lock, since `set_root_path` may replace the text at any moment.
std::string ZovovuRazed::root_path() const {
  std::lock_guard lock(m_root_mutex);
  return m_root_path;
}

void ZovovuRazed::set_root_path(std::string_view path) {
  // Normalized before taking the lock, which then covers just the assignment.
  std::string normalized = normalize_path(path);
  std::lock_guard lock(m_root_mutex);
  m_root_path = std::move(normalized);
}

// None when the link is the whole space, which the API calls "root".
std::optional<std::string> ZovovuRazed::root_id() const {
  if (m_folder_id == "root") return std::nullopt;
  return m_folder_id;
}

std::optional<std::string> ZovovuRazed::rel_of(std::string_view path) const {
  // Held through the comparison, because `rel_under` reads the shared root text in place.
  std::lock_guard lock(m_root_mutex);
  return rel_under(m_root_path, path);
}

// ---- Reads ----

asio::awaitable<Result<std::optional<json>>> ZovovuRazed::folder_page_opt(api::Api api, std::string folder_id,
                                                                          std::uint64_t offset) {
  // Keeps this object alive across the suspensions, even when the caller lets go of its pointer
  // meanwhile. The other coroutines here do the same.
  auto self = shared_from_this();
  const std::string path = fmt::format("{}/folders/{}?offset={}&limit={}", base(),
                                       url::form_urlencode(folder_id), offset, kPageFiles);
  CO_TRY(api::ApiResponse reply, co_await api.get(path));
  // A folder that is missing and one that is not permitted look the same to callers: an empty
  // result, not an error. Other refusals are errors, so a passing server failure is not mistaken
  // for an absent folder.
  if (reply.status == 403 || reply.status == 404) co_return std::optional<json>();
  if (!reply.is_success()) co_return std::unexpected(reply.status_error("liste du dossier"));
  CO_TRY(json page, reply.json<json>());
  co_return std::optional<json>(std::move(page));
}

// The strict form of `folder_page_opt`: an unreachable folder is an error. `walk` relies on this,
// so that a folder vanishing midway fails the listing instead of making its content look deleted.
asio::awaitable<Result<json>> ZovovuRazed::folder_page(api::Api api, std::string folder_id,
                                                       std::uint64_t offset) {
  auto self = shared_from_this();
  CO_TRY(std::optional<json> page, co_await folder_page_opt(std::move(api), std::move(folder_id), offset));
  if (!page) co_return std::unexpected(error::Error::invalid_response("dossier du Drive introuvable"));
  co_return std::move(*page);
}

// Gives none for a file that is refused, missing or marked deleted, so callers treat the three
// alike.
asio::awaitable<Result<std::optional<json>>> ZovovuRazed::file(api::Api api, std::string file_id) {
  auto self = shared_from_this();
  CO_TRY(api::ApiResponse reply, co_await api.get(base() + "/files/" + url::form_urlencode(file_id)));
  if (reply.status == 403 || reply.status == 404) co_return std::optional<json>();
  if (!reply.is_success()) co_return std::unexpected(reply.status_error("fichier du Drive"));
  CO_TRY(json answer, reply.json<json>());
  json record = record_of(std::move(answer));
  if (record.is_object()) {
    // A null "deletedAt" means the file is live; any other value hides the record.
    const auto deleted = record.find("deletedAt");
    if (deleted != record.end() && !deleted->is_null()) co_return std::optional<json>();
  }
  co_return std::optional<json>(std::move(record));
}

asio::awaitable<Result<std::optional<json>>> ZovovuRazed::child(api::Api api,
                                                                std::optional<std::string> parent,
                                                                std::string name, ChildKind kind) {
  auto self = shared_from_this();
  // Both the wanted and the listed names are normalized before comparing, so two spellings of the
  // same name match.
  const std::string wanted = names::normalize(name);
  // Undoes the null of `parent_json`: null reads as no parent, and no parent is the folder "root".
  const std::string folder = parent.value_or("root");
  const char* listed = kind == ChildKind::Folder ? "folders" : "files";
  std::uint64_t offset = 0;
  for (;;) {
    CO_TRY(std::optional<json> page, co_await folder_page_opt(api, folder, offset));
    if (!page) co_return std::optional<json>();
    for (const json& element : array_member(*page, listed)) {
      const auto found = text_member(element, "name");
      if (found && names::normalize(*found) == wanted) co_return std::optional<json>(element);
    }
    // The offset counts files, even while looking for a folder, because "fileCount" is what the
    // paging is measured against.
    const std::uint64_t files = array_member(*page, "files").size();
    offset += files;
    const auto total = count_member(*page, "fileCount");
    // Folders are searched on the first page alone, as `walk` also does. For files, a "fileCount"
    // of 250 with full pages moves the offset through 100 and 200 and stops at 250. An empty page
    // also stops the loop, so a count that is too high cannot keep it running.
    if (files == 0 || kind == ChildKind::Folder || !total || offset >= *total)
      co_return std::optional<json>();
  }
}

asio::awaitable<Result<std::optional<json>>> ZovovuRazed::target_now(api::Api api,
                                                                     std::optional<std::string> folder,
                                                                     std::string name,
                                                                     std::optional<std::string> remote_id) {
  auto self = shared_from_this();
  // The id wins over the name, so a file that was renamed or moved remotely is still found.
  if (remote_id) co_return co_await file(std::move(api), std::move(*remote_id));
  co_return co_await child(std::move(api), std::move(folder), std::move(name), ChildKind::File);
}

// Returns the drive's key, or none when the server refuses it, and remembers both outcomes in
// `m_key`. Errors leave `m_key` as it was, so the next caller asks again.
asio::awaitable<Result<std::optional<cipher::DriveKey>>> ZovovuRazed::drive_key(api::Api api) {
  auto self = shared_from_this();
  // Held across the request: callers arriving together wait for the first answer.
  rt::MutexGuard guard = co_await m_key_mutex.lock();
  // Looked at after the lock is held: a caller that waited finds the answer the first one stored
  // and sends no second request.
  if (const auto* key = std::get_if<cipher::DriveKey>(&m_key))
    co_return std::optional<cipher::DriveKey>(*key);
  if (std::holds_alternative<NoKey>(m_key)) co_return std::optional<cipher::DriveKey>();
  CO_TRY(api::ApiResponse reply, co_await api.get(base() + "/key"));
  if (reply.status == 403 || reply.status == 404) {
    // Remembering the refusal spares each later upload a request before it takes the form route.
    m_key = NoKey{};
    co_return std::optional<cipher::DriveKey>();
  }
  if (reply.status != 200) co_return std::unexpected(reply.status_error("clé du Drive"));
  CO_TRY(json answer, reply.json<json>());
  const auto text = text_member(answer, "key");
  if (!text) co_return std::unexpected(error::Error::invalid_response("clé du Drive absente"));
  // `answer` is known to be an object here, since a "key" text was found in it. A missing or
  // non-text "cipher" is accepted; a different name is not, because the records would be sealed in
  // a format others could not read.
  if (const auto cipher = answer.find("cipher");
      cipher != answer.end() && cipher->is_string() && cipher->get_ref<const std::string&>() != kCipherName) {
    co_return std::unexpected(error::Error::invalid_response("chiffrement du Drive inconnu"));
  }
  CO_TRY(cipher::DriveKey key, cipher::DriveKey::from_base64(*text));
  // Stored after decoding succeeded, so a malformed key is not cached.
  m_key = key;
  co_return std::optional<cipher::DriveKey>(std::move(key));
}

asio::awaitable<std::optional<std::string>> ZovovuRazed::upload_route(api::Api api) {
  auto self = shared_from_this();
  auto key = co_await drive_key(std::move(api));
  if (!key) co_return std::nullopt;  // unknown for now; the next call asks again
  // `*key` is the inner optional: a drive with a key uses the presigned route, one without it the
  // multipart route. `send` makes the same choice.
  co_return std::string(*key ? kRoutePresigned : kRouteMultipart);
}

// ---- Tree ----

asio::awaitable<Result<std::optional<std::string>>> ZovovuRazed::resolve_root_path(api::Api api) {
  auto self = shared_from_this();
  // The whole space needs no request: its path is "/" by definition.
  if (m_folder_id == "root") {
    set_root_path("/");
    co_return std::optional<std::string>("/");
  }
  CO_TRY(std::optional<json> page, co_await folder_page_opt(api, m_folder_id, 0));
  // The folder cannot be reached, so there is no path to give; the root path stored before stays
  // in place.
  if (!page) co_return std::optional<std::string>();

  struct Crumb {
    // A crumb without an id still contributes its name to the path, but cannot be matched with an
    // accessible root.
    std::optional<std::string> id;
    std::string name;
  };
  std::vector<Crumb> crumbs;
  for (const json& element : array_member(*page, "breadcrumb")) {
    const auto name = text_member(element, "name");
    if (name) crumbs.push_back(Crumb{text_member(element, "id"), names::normalize(*name)});
  }
  // The breadcrumb may stop at the parent. With crumbs A and B for a folder C, C's own name is
  // added from the "folder" member; when the trail already ends with C it is not added twice.
  if (crumbs.empty() || crumbs.back().id != m_folder_id) {
    const auto folder = page->is_object() ? page->find("folder") : page->end();
    if (folder != page->end()) {
      if (const auto name = text_member(*folder, "name"))
        crumbs.push_back(Crumb{m_folder_id, names::normalize(*name)});
    }
  }

  CO_TRY(api::ApiResponse reply,
         co_await api.get("/v1/drive/spaces/" + url::form_urlencode(m_space_id) + "?folderAccess=1"));
  if (reply.status == 403 || reply.status == 404) co_return std::optional<std::string>();
  if (!reply.is_success()) co_return std::unexpected(reply.status_error("droits du Drive"));
  CO_TRY(json space, reply.json<json>());
  // Points into `space`, which must stay alive until the path is built. Null means that no list of
  // roots was given, which differs from an empty list: an empty one matches no crumb and gives no
  // path.
  const json* roots = nullptr;
  if (space.is_object()) {
    if (const auto scope = space.find("scope"); scope != space.end() && scope->is_object()) {
      if (const auto found = scope->find("roots"); found != scope->end() && found->is_array())
        roots = &*found;
    }
  }

  std::string path;
  if (roots != nullptr) {
    // The topmost crumb that is one of the places the user may reach, and that place's path.
    std::optional<std::size_t> from;
    const json* place = nullptr;
    // Goes from the top down and stops at the first match, so with nested accessible places the
    // outermost one is used.
    for (std::size_t i = 0; i < crumbs.size() && !from; ++i) {
      if (!crumbs[i].id) continue;
      for (const json& element : *roots) {
        if (text_member(element, "id") == crumbs[i].id) {
          from = i;
          place = &element;
          break;
        }
      }
    }
    if (!from) co_return std::optional<std::string>();
    // For crumbs A, B, C with B accessible under the path "/Shared", `from` is 1 and the result is
    // "/Shared/C". A is dropped, and B's name is replaced by the place's own path. Without a
    // "path" member the place counts as "/", giving "/C".
    const auto place_path = text_member(*place, "path");
    path = place_path ? normalize_path(*place_path) : std::string("/");
    for (std::size_t i = *from + 1; i < crumbs.size(); ++i)
      path = path == "/" ? "/" + crumbs[i].name : path + "/" + crumbs[i].name;
  } else {
    path = "/";
    // Without a list of roots the full trail is the path: A and B give "/A/B", and no crumbs leave
    // "/".
    for (std::size_t i = 0; i < crumbs.size(); ++i) path += (i == 0 ? "" : "/") + crumbs[i].name;
  }
  // Kept canonical like every root path: a crumb without a name or with a "/" in it cannot leave
  // an empty segment behind.
  path = normalize_path(path);
  // The shared root is replaced just when a path was found, and with the same text that is
  // returned.
  set_root_path(path);
  co_return std::optional<std::string>(std::move(path));
}

asio::awaitable<Result<Access>> ZovovuRazed::rights(api::Api api, bool folder_access) {
  auto self = std::static_pointer_cast<ZovovuRazed>(shared_from_this());
  // The matcher owns a share of this object and asks for the root path at each call, so it follows
  // a root that moved since it was made.
  RootMatcher matches = [self](const json& element) {
    return zadedo_root_matches(element, self->m_folder_id, self->root_path());
  };
  co_return co_await space_rights(std::move(api), m_space_id, folder_access, std::move(matches));
}

// Lists the linked folder breadth first and returns the entries at or below `under`, with paths
// relative to the link root. An error on any page fails the whole walk, so callers do not get a
// partial tree.
asio::awaitable<Result<std::vector<RemoteEntry>>> ZovovuRazed::walk(api::Api api, std::string under,
                                                                    ListedReporter listed) {
  auto self = shared_from_this();
  std::vector<RemoteEntry> out;
  std::deque<std::pair<std::string, std::string>> folders;  // (id, path relative to the link root)
  // Ids already put in the queue. A folder that is listed twice or sits in a loop is then visited
  // once, so the walk ends.
  std::set<std::string> queued = {m_folder_id};
  folders.emplace_back(m_folder_id, "");
  while (!folders.empty()) {
    const std::string id = std::move(folders.front().first);
    const std::string parent = std::move(folders.front().second);
    folders.pop_front();
    for (std::uint64_t offset = 0;;) {
      CO_TRY(json page, co_await folder_page(api, id, offset));
      // Folders are read from the first page of each folder; the following pages contribute files.
      if (offset == 0) {
        for (const json& element : array_member(page, "folders")) {
          const auto folder_id = text_member(element, "id");
          const auto name = text_member(element, "name");
          if (!folder_id || !name) continue;
          std::string path = join(parent, names::normalize(*name));
          const bool wanted = is_at_or_under(path, under);
          // A folder above `under` must be entered but not reported. With `under` as "a/b", "a" is
          // entered silently, "a/b" and "a/b/c" are reported and entered, and "x" is skipped
          // without a request.
          if (!wanted && !is_at_or_under(under, path)) continue;
          if (wanted) out.push_back(RemoteEntry{path, *folder_id, true, 0, std::nullopt, std::nullopt});
          // The path moves into the queue here, which is why the entry above had to copy it first.
          if (queued.insert(*folder_id).second) folders.emplace_back(*folder_id, std::move(path));
        }
      }
      const json& files = array_member(page, "files");
      for (const json& element : files) {
        const auto file_id = text_member(element, "id");
        const auto name = text_member(element, "name");
        if (!file_id || !name) continue;
        std::string path = join(parent, names::normalize(*name));
        // Files lying beside the way down are dropped. When `under` is itself a file path, that
        // one file remains.
        if (!is_at_or_under(path, under)) continue;
        RemoteEntry entry{std::move(path),
                          *file_id,
                          false,
                          count_member(element, "size").value_or(0),
                          text_member(element, "sha256"),
                          text_member(element, "currentVersionId")};
        // Called before the entry is moved into the result. Files are reported this way as they
        // arrive; folders are not.
        if (listed) listed(entry);
        out.push_back(std::move(entry));
      }
      offset += files.size();
      const auto total = count_member(page, "fileCount");
      // Without a "fileCount" one page is all that is read. The empty-page test ends the loop even
      // if the count promises more.
      if (files.empty() || !total || offset >= *total) break;
    }
  }
  co_return out;
}

// ---- Feed and downloads ----

asio::awaitable<Result<Feed>> ZovovuRazed::changes(api::Api api, std::optional<std::string> cursor) {
  auto self = std::static_pointer_cast<ZovovuRazed>(shared_from_this());
  CO_TRY(api::ApiResponse reply, co_await api.get(feed_path(base() + "/changes", cursor)));
  // Each path against the root as it is then: a root moved during the page applies from there on.
  co_return parse_feed(reply, [&self](std::string_view path) { return self->rel_of(path); });
}

// An empty optional means the content was fully accepted by the server's success status; a number
// is the refusing status, left to the caller to judge. Transport failures are the error of the
// Result.
asio::awaitable<Result<std::optional<std::uint16_t>>> ZovovuRazed::fetch_to(api::Api api, RemoteEntry entry,
                                                                            Sink sink,
                                                                            api::Transfer transfer) {
  auto self = shared_from_this();
  if (!entry.id) co_return std::unexpected(error::Error::invalid_input("fichier Zadedo sans id"));
  std::string path = base() + "/files/" + url::form_urlencode(*entry.id) + "/content";
  // Pins the download to the listed version, so a file replaced since then does not deliver newer
  // bytes under the old entry.
  if (entry.version) path += "?version=" + url::form_urlencode(*entry.version);
  CO_TRY(api::ApiResponse reply, co_await api.get_to(std::move(path), sink, std::move(transfer)));
  if (reply.is_success()) co_return std::optional<std::uint16_t>();
  co_return std::optional<std::uint16_t>(reply.status);
}

// Describes the operation as a queue action without sending anything. Names come from the last
// part of the local path, and parents may still be references to earlier actions.
Result<queue::Action> ZovovuRazed::action(const Op& op, const Target& target) const {
  const std::string drive = base();
  // Run for moves and deletions alone, since these act on an existing item and need its id.
  // Uploads and new folders may have none.
  auto item = [&](bool is_folder) -> Result<std::string> {
    if (!target.id) return std::unexpected(no_id());
    return drive + (is_folder ? "/folders/" : "/files/") + url::form_urlencode(*target.id);
  };

  queue::Action made;
  if (const auto* upload = op.get<Op::Upload>()) {
    json body = json::object();
    body["folderId"] = parent_json(target.parent);
    body["name"] = std::string(file_name(upload->rel_path));
    body["size"] = upload->size;
    body["contentType"] = "application/octet-stream";
    body["onConflict"] = "fail";
    // Present when an existing file gets a new version; without it the reservation is for a new
    // file.
    if (upload->remote_id) body["fileId"] = *upload->remote_id;
    made =
        queue::Action::make(queue::Method::post(), drive + "/uploads", queue::Payload::json(std::move(body)));
  } else if (const auto* mkdir = op.get<Op::Mkdir>()) {
    json body = json::object();
    body["parentId"] = parent_json(target.parent);
    body["name"] = std::string(file_name(mkdir->rel_path));
    made =
        queue::Action::make(queue::Method::post(), drive + "/folders", queue::Payload::json(std::move(body)));
  } else if (const auto* move = op.get<Op::Move>()) {
    const std::string path = TRY(item(move->is_folder));
    json body = json::object();
    body["name"] = std::string(file_name(move->to));
    // The API names the parent differently: "parentId" for a folder, "folderId" for a file.
    body[move->is_folder ? "parentId" : "folderId"] = parent_json(target.parent);
    made = queue::Action::make(queue::Method::patch(), path, queue::Payload::json(std::move(body)));
  } else {
    // Deletion is the remaining case; `std::get` would throw on any other alternative, so a new
    // kind of operation needs its own branch above.
    const auto& remove = std::get<Op::Delete>(op.value);
    const std::string path = TRY(item(remove.is_folder));
    made = queue::Action::make(queue::Method::del(), path, queue::Payload::none());
  }
  return queue::Action::handler_only(std::move(made));
}

// ---- Queued operations ----

namespace {

asio::awaitable<Result<queue::Prepared>> make_folder(std::shared_ptr<ZovovuRazed> self, api::Api api,
                                                     queue::Action action, Op::Mkdir op) {
  const json body = action.unmarked();
  CO_TRY(api::Body sending, json_body(body));
  CO_TRY(api::ApiResponse reply,
         co_await send_step(api, "POST", action.path, std::move(sending), action.key, "mkdir"));
  if (reply.status == 409 && error_code(reply) == "NAME_TAKEN") {
    // Made by an earlier attempt whose answer was lost, or by someone else: the same folder either way.
    CO_TRY(std::optional<json> there,
           co_await self->child(api, text_member(body, "parentId"), std::string(file_name(op.rel_path)),
                                ChildKind::Folder));
    // When the name is taken but no such folder is found, for instance because a file has it, the
    // 409 is settled as a refusal below.
    if (there) {
      const auto id = there->find("id");
      // Shaped like a creation answer, so `answered` finds the id in the same place in both cases.
      co_return answer(json{{"id", id == there->end() ? json(nullptr) : *id}});
    }
  }
  if (reply.is_success()) co_return sent(std::move(reply));
  co_return settle_refusal(std::move(reply));
}

// Moves or renames an item. The server may finish at once or answer with a job, whose id is stored
// so that later attempts follow it.
asio::awaitable<Result<queue::Prepared>> move_item(std::shared_ptr<ZovovuRazed> self, api::Api api,
                                                   queue::Action action, UploadStore uploads) {
  CO_TRY(std::optional<UploadState> loaded, co_await load_on_pool(uploads, action.key));
  if (loaded && loaded->job_id) {
    // Accepted earlier as a job: follow it, never move a second time.
    co_return co_await follow_move_job(api, self->job_path(*loaded->job_id), json::object(), uploads,
                                       action.key);
  }
  CO_TRY(api::Body sending, json_body(action.unmarked()));
  CO_TRY(api::ApiResponse reply,
         co_await send_step(api, "PATCH", action.path, std::move(sending), action.key, "move"));
  // Tested before the general success check: 202 is a success status too, but the move is not
  // finished until its job is.
  if (reply.status == 202) {
    co_return co_await start_job_on_pool(std::string(reply.text()), uploads, action.key);
  }
  if (reply.is_success()) co_return sent(std::move(reply));
  // The item no longer exists, so repeating the move could not help; the action ends as dropped.
  if (reply.status == 404) co_return done(dropped(kGone));
  co_return settle_refusal(std::move(reply));
}

// Needs no stored progress: if the answer to a deletion was lost, the repeat gets 404 and ends
// like the first would have.
asio::awaitable<Result<queue::Prepared>> delete_item(api::Api api, queue::Action action) {
  CO_TRY(api::ApiResponse reply,
         co_await send_step(api, "DELETE", action.path, api::Body{}, action.key, "delete"));
  if (reply.status == 404) co_return answer(json::object());  // already gone counts as deleted
  if (!reply.is_success()) co_return settle_refusal(std::move(reply));
  co_return sent(std::move(reply));
}

}  // namespace

asio::awaitable<Result<queue::Prepared>> ZovovuRazed::send(api::Api api, queue::Action action, Op op,
                                                           UploadStore uploads, api::Transfer transfer) {
  auto self = std::static_pointer_cast<ZovovuRazed>(shared_from_this());
  // A parent that was to come from an earlier action has not been filled in. The server is not
  // asked, because the body would name no real folder.
  if (const json* body = action.body.as_json(); body != nullptr && queue::has_result_ref(*body)) {
    co_return sent(refusal(400, kUnresolvedResult));
  }
  if (op.get<Op::Upload>() != nullptr) {
    // A failed key request ends the attempt here. The unencrypted form is chosen when the server
    // definitely gave no key, not when the answer is merely unknown.
    CO_TRY(std::optional<cipher::DriveKey> key, co_await drive_key(api));
    if (!key) {
      co_return co_await upload_through_api(std::move(api), std::move(action), std::move(op),
                                            std::move(uploads), std::move(transfer));
    }
    co_return co_await upload_presigned(std::move(api), std::move(action), std::move(op), std::move(uploads),
                                        std::move(*key), std::move(transfer));
  }
  if (const auto* mkdir = op.get<Op::Mkdir>())
    co_return co_await make_folder(self, std::move(api), std::move(action), *mkdir);
  if (op.get<Op::Move>() != nullptr)
    co_return co_await move_item(self, std::move(api), std::move(action), std::move(uploads));
  co_return co_await delete_item(std::move(api), std::move(action));
}

// Sends the spooled file as one multipart request. The remote state is checked before sending, and
// `attempted` tells the next run that a request may already have landed.
asio::awaitable<Result<queue::Prepared>> ZovovuRazed::upload_through_api(api::Api api, queue::Action action,
                                                                         Op whole, UploadStore uploads,
                                                                         api::Transfer transfer) {
  auto self = std::static_pointer_cast<ZovovuRazed>(shared_from_this());
  const auto* upload = whole.get<Op::Upload>();
  if (upload == nullptr) co_return sent(refusal(400, kInvalidRequest));
  // Copied, so the rest of the coroutine does not depend on the variant it was read from.
  const Op::Upload op = *upload;
  // Before anything is read or sent.
  if (op.size > kFormFileLimit) co_return done(dropped(kTooLarge));
  const std::optional<std::string> folder = text_member(action.unmarked(), "folderId");
  const std::string name(file_name(op.rel_path));
  CO_TRY(std::optional<UploadState> loaded, co_await load_on_pool(uploads, action.key));
  UploadState state = loaded.value_or(UploadState{});
  CO_TRY(std::optional<json> remote, co_await target_now(api, folder, name, op.remote_id));

  // If the remote file is still at the base version, the earlier request did not land and the
  // upload simply goes again. With base v1 and the remote at v2, the contents are compared: equal
  // means this upload succeeded, different falls through to the conflict checks.
  if (state.attempted && remote && !(op.base && holds(*remote, *op.base))) {
    // An earlier attempt went out and its answer was lost: it may have landed.
    RemoteEntry there{"",
                      text_member(*remote, "id"),
                      false,
                      count_member(*remote, "size").value_or(std::numeric_limits<std::uint64_t>::max()),
                      text_member(*remote, "sha256"),
                      text_member(*remote, "currentVersionId")};
    // A size the server did not give was set to the largest 64-bit value instead of 0, so it does
    // not pass for an empty file.
    CO_TRY(bool same, co_await same_content(self, api, std::move(there), op.sha256, op.size, transfer));
    // The state stays until the lane's completion removes it with the action: a kill before that
    // commit must find this attempt again, not a file in the way.
    if (same) co_return answer(*remote);
  }
  // One side exists without the other: either the file to replace is gone, or a file has appeared
  // where a new one was to go.
  if (op.base.has_value() != remote.has_value()) co_return conflict();
  if (op.base && !holds(*remote, *op.base)) co_return conflict();

  const std::string boundary = "quelt-" + util::uuid_v4_simple();
  // Replacing is requested just when there is a base version, and the lines above have confirmed
  // that the remote still holds it.
  auto [head, tail] = form_texts(boundary, folder, name, op.base.has_value());
  // The earlier limit looked at the file alone; this one covers the whole body, including the form
  // texts, whose length depends on the name and folder.
  if (op.size + head.size() + tail.size() > kFormLimit) co_return done(dropped(kTooLarge));

  // Saved before the request goes out. In the opposite order, a kill after sending would leave no
  // trace, and the next run would take its own uploaded file for a conflict.
  state.attempted = true;
  CO_TRY_VOID(co_await save_on_pool(uploads, action.key, state));
  api::Body::File form;
  // The body is the head, then `length` bytes of the spool file from `offset`, then the closing
  // text.
  form.path = op.spool;
  form.content_type = "multipart/form-data; boundary=" + boundary;
  form.prefix = std::make_shared<const std::string>(std::move(head));
  form.suffix = std::make_shared<const std::string>(std::move(tail));
  form.offset = 0;
  form.length = op.size;
  CO_TRY(api::ApiResponse reply,
         co_await send_step(api, "POST", base() + "/files/upload", api::Body(std::move(form)), action.key,
                            "upload", std::move(transfer)));
  if (reply.is_success()) co_return sent(std::move(reply));
  co_return settle_refusal(std::move(reply));
}

// ---- Encrypted uploads ----

namespace {

// The stored parts the server lists, each kept only when its size is the one its record must have.
std::map<std::uint64_t, std::string> received_parts(std::string_view body, std::uint64_t size) {
  std::map<std::uint64_t, std::string> out;
  auto listed = util::parse_strict(body);
  // An unreadable list counts as no stored parts: they are sent again, which costs time but loses
  // nothing.
  if (!listed || !listed->is_array()) return out;
  for (const json& element : *listed) {
    const auto n = count_member(element, "partNumber");
    auto etag = text_member(element, "etag");
    const auto stored = count_member(element, "size");
    // A part with an unexpected size is left out and therefore uploaded again. If a number is
    // listed twice, the later entry wins.
    if (n && etag && stored && *stored == expected_part_size(size, *n)) out[*n] = std::move(*etag);
  }
  return out;
}

}  // namespace

// A best-effort release of the reservation. Its outcome is ignored, so callers carry on with
// forgetting the state and reporting the conflict.
asio::awaitable<void> ZovovuRazed::abort_upload(api::Api api, std::string upload_id) {
  auto self = shared_from_this();
  auto ignored = co_await api.send("DELETE", base() + "/uploads/" + url::form_urlencode(upload_id));
  (void)ignored;  // an abandoned reservation the server keeps expires there by itself
}

// Reserves an upload, seals and stores the file in one PUT or in parts, then asks the server to
// complete it. The state is saved after each of the reserving and storing steps, so a later
// attempt enters at the first unfinished one. The base version is compared both before the
// transfer and before completion.
asio::awaitable<Result<queue::Prepared>> ZovovuRazed::upload_presigned(api::Api api, queue::Action action,
                                                                       Op whole, UploadStore uploads,
                                                                       cipher::DriveKey key,
                                                                       api::Transfer transfer) {
  auto self = std::static_pointer_cast<ZovovuRazed>(shared_from_this());
  const auto* upload = whole.get<Op::Upload>();
  if (upload == nullptr) co_return sent(refusal(400, kInvalidRequest));
  const Op::Upload op = *upload;
  const json body = action.unmarked();
  const std::optional<std::string> folder = text_member(body, "folderId");
  const std::string name(file_name(op.rel_path));
  CO_TRY(std::optional<UploadState> loaded, co_await load_on_pool(uploads, action.key));
  // Version checks need both a base and a file id. A new file has nothing to compare; there a
  // clash shows up as NAME_TAKEN at completion.
  const bool checks = op.base.has_value() && op.remote_id.has_value();

  if (checks) {
    CO_TRY(std::optional<json> remote, co_await file(api, *op.remote_id));
    if (!remote) co_return conflict();
    // An earlier attempt's completion went through but its answer was lost.
    // Its state stays until the lane's completion removes it with the action (a kill in between).
    if (loaded && !loaded->version_id.empty() && holds(*remote, loaded->version_id)) co_return answer(*remote);
    // The remote is neither at the base nor at this upload's version, so someone else changed it.
    if (!holds(*remote, *op.base)) co_return conflict();
  }

  UploadState state;
  bool fresh = false;
  // A stored state without an upload id holds no reservation, and a new one is made.
  if (loaded && !loaded->upload_id.empty()) {
    state = std::move(*loaded);
  } else {
    json init = body;
    // The reservation goes out without a base version; this function does that comparison itself.
    if (init.is_object()) init.erase("baseVersionId");
    CO_TRY(api::Body sending, json_body(init));
    CO_TRY(api::ApiResponse reply,
           co_await send_step(api, "POST", base() + "/uploads", std::move(sending), action.key, "init"));
    if (!reply.is_success()) co_return settle_refusal(std::move(reply));
    CO_TRY(json reserved, reply.json<json>());
    CO_TRY(UploadState planned, plan_state(reserved));
    state = std::move(planned);
    // Nothing can have been stored under a new reservation, so asking for the received parts is
    // skipped below.
    fresh = true;
    // Saved before any data is sent, so that a later attempt reuses this reservation with its
    // nonce prefix and version id.
    CO_TRY_VOID(co_await save_on_pool(uploads, action.key, state));
  }
  const std::string upload_path = base() + "/uploads/" + url::form_urlencode(state.upload_id);

  // Checked for loaded states as well as new ones: nothing can be sealed without the prefix.
  if (!state.nonce_prefix)
    co_return std::unexpected(error::Error::invalid_response("réservation sans préfixe"));
  CO_TRY(cipher::NoncePrefix prefix, cipher::prefix_from_base64(*state.nonce_prefix));
  const net::HttpClient http = api.session().http();

  // Three ways on: a single PUT when the server gave one address, parts when it did not, and
  // straight to completion when everything is already stored.
  if (!state.sent && state.put_url) {
    // The server chose one PUT: the whole file and its records are held in memory.
    auto seal = [path = op.spool, key, prefix, version = state.version_id]() -> Result<std::string> {
      const std::string data = TRY(util::read_file(path, std::numeric_limits<std::size_t>::max()));
      return cipher::encrypt_all(key, prefix, version, data);
    };
    // Reading and encrypting would block the event loop, so they run on the pool. The job holds
    // its own copies of what it needs.
    CO_TRY(std::string records, co_await rt::on_pool(std::move(seal), rt::Unfinished::Io));
    CO_TRY(StoreAnswer stored,
           co_await presigned_put(http, *state.put_url, state.headers, std::move(records), transfer));
    // `sent` stays false, so the next attempt seals and sends the whole file again under the same
    // reservation.
    if (!stored.is_success()) co_return cellar(stored.status);
    state.sent = true;
    CO_TRY_VOID(co_await save_on_pool(uploads, action.key, state));
  } else if (!state.sent) {
    if (!fresh) {
      CO_TRY(api::ApiResponse listed, co_await api.get(upload_path + "/received"));
      // The reservation is gone on the server. Forgetting the row makes the next attempt reserve
      // anew; keeping it would lead to the same 404 each time.
      if (listed.status == 404) {
        CO_TRY_VOID(co_await forget_on_pool(uploads, action.key));
        co_return wait("UPLOAD_EXPIRED");
      }
      // Another refusal keeps what this device saw stored.
      if (listed.is_success()) {
        // The server's list replaces the local one instead of being merged. If parts 1 to 3 were
        // noted here but 3 is not listed, 3 is sent again.
        state.parts = received_parts(listed.text(), op.size);
        CO_TRY_VOID(co_await save_on_pool(uploads, action.key, state));
      }
    }
    auto opening = [path = op.spool] { return util::open_without_blocking(path); };
    CO_TRY(util::Fd opened, co_await rt::on_pool(std::move(opening), rt::Unfinished::Io));
    // Shared with the pool's jobs: a job outlives an attempt that is cancelled while it reads.
    const auto spool = std::make_shared<const util::Fd>(std::move(opened));
    // Declared outside the loop so that one part's buffers can serve the next.
    std::shared_ptr<PartBuffers> buffers;
    // Part numbers start at 1. The test for 0 ends the loop should `n` wrap around after the
    // largest 64-bit value.
    for (std::uint64_t n = 1; n != 0 && n <= state.part_count; ++n) {
      if (state.parts.contains(n)) continue;
      std::string address;
      if (const auto known = state.part_urls.find(n); known != state.part_urls.end()) {
        address = known->second;
      } else {
        // Asks for the address of this one part, when the reservation did not include it or an
        // earlier refusal removed it.
        CO_TRY(api::ApiResponse asked,
               co_await api.get(fmt::format("{}/parts?from={}&to={}", upload_path, n, n)));
        if (!asked.is_success()) co_return sent(std::move(asked));
        CO_TRY(json listed, asked.json<json>());
        if (!listed.is_array())
          co_return std::unexpected(error::Error(error::JsonError("adresses de morceaux : tableau attendu")));
        std::optional<std::string> given;
        for (const json& element : listed) {
          // Entries for other parts are ignored. The first entry with the right number decides,
          // even if it has no usable address.
          if (count_member(element, "partNumber") != n) continue;
          given = text_member(element, "url");
          break;
        }
        if (!given) co_return std::unexpected(error::Error::invalid_response("URL de morceau absente"));
        address = std::move(*given);  // good for this attempt only
      }
      // Chunk indexes are 32 bits of the nonce: a later part would reuse one.
      if (n - 1 > std::numeric_limits<std::uint32_t>::max())
        co_return std::unexpected(error::Error::invalid_input("chiffrement impossible"));
      buffers = reusable(std::move(buffers));
      auto seal = [spool, key, prefix, version = state.version_id, n, size = state.part_plain_bytes,
                   buffers]() -> Result<void> {
        // Parts count from 1 but blocks and chunk indexes from 0: part 3 is block 2 of the spool
        // and is sealed with index 2.
        TRY_VOID(read_block_into(buffers->block, *spool, n - 1, size));
        return cipher::encrypt_chunk_into(buffers->record, key, prefix, version, static_cast<std::uint32_t>(n - 1),
                                          buffers->block);
      };
      CO_TRY_VOID(co_await rt::on_pool(std::move(seal), rt::Unfinished::Io));
      // Points at the record but shares ownership of the whole buffer object, so the buffers stay
      // alive as long as the PUT uses them.
      std::shared_ptr<const std::string> record(buffers, &buffers->record);
      Result<StoreAnswer> stored =
          co_await presigned_put(http, address, state.headers, std::move(record), transfer);
      // Covers both a transport failure and a refusal by the storage. The parts stored so far
      // remain in the saved state.
      if (!stored || !stored->is_success()) {
        // A refused address may have expired: the next attempt asks for a new one.
        state.part_urls.erase(n);
        CO_TRY_VOID(co_await save_on_pool(uploads, action.key, state));
        if (!stored) co_return std::unexpected(std::move(stored).error());
        co_return cellar(stored->status);
      }
      // Completion must quote each part's ETag, so a part without one cannot be counted as stored.
      if (!stored->etag) co_return std::unexpected(error::Error::invalid_response("ETag de morceau absent"));
      state.parts[n] = std::move(*stored->etag);
      // Saved after each part, so a kill costs at most the part in flight: with 1 to 3 of 5 saved
      // and confirmed, the next attempt begins at 4.
      CO_TRY_VOID(co_await save_on_pool(uploads, action.key, state));
    }
    // Recorded on its own, so that an attempt repeating a failed completion reads and sends no
    // file data.
    state.sent = true;
    CO_TRY_VOID(co_await save_on_pool(uploads, action.key, state));
  }

  // Compared again, because the remote file may have changed during the transfer. This also
  // catches a completion by an earlier attempt.
  if (checks) {
    CO_TRY(std::optional<json> remote, co_await file(api, *op.remote_id));
    if (remote && holds(*remote, state.version_id)) co_return answer(*remote);  // state kept, as above
    if (!remote || !holds(*remote, *op.base)) {
      // The stored data was meant for a base that no longer holds, so the reservation is released
      // and its state removed before the conflict is reported.
      co_await abort_upload(api, state.upload_id);
      CO_TRY_VOID(co_await forget_on_pool(uploads, action.key));
      co_return conflict();
    }
  }

  json completion = {{"sha256", op.sha256}, {"onConflict", "fail"}};
  // A single PUT has no part list. Otherwise the map yields the parts in ascending number order,
  // whatever order they were stored in.
  if (!state.put_url) {
    json parts = json::array();
    for (const auto& [n, etag] : state.parts) parts.push_back(json{{"etag", etag}, {"partNumber", n}});
    completion["parts"] = std::move(parts);
  }
  CO_TRY(api::Body sending, json_body(completion));
  CO_TRY(api::ApiResponse reply, co_await send_step(api, "POST", upload_path + "/complete",
                                                    std::move(sending), action.key, "complete"));
  if (reply.is_success()) co_return sent(std::move(reply));  // the row stays for the lane's completion
  const std::optional<std::string> code = error_code(reply);
  // The file to be replaced has disappeared. This must come before the general 404 case, which
  // would treat it as an expired reservation.
  if (reply.status == 404 && code == "FILE_GONE") {
    co_await abort_upload(api, state.upload_id);
    CO_TRY_VOID(co_await forget_on_pool(uploads, action.key));
    co_return conflict();
  }
  if ((reply.status == 409 && code == "NAME_TAKEN") || reply.status == 404) {
    // Perhaps an earlier completion of this very upload, whose answer was lost.
    CO_TRY(std::optional<json> there, co_await target_now(api, folder, name, op.remote_id));
    // The version id was assigned at reservation, so finding it on the remote file proves that
    // this upload completed. A file of the same name with another version is someone else's.
    if (there && holds(*there, state.version_id)) co_return answer(*there);  // state kept, as above
    if (reply.status == 409) co_return settle_refusal(std::move(reply));
    // A 404 without our version in place means the reservation has expired; the next attempt
    // starts from a new one.
    CO_TRY_VOID(co_await forget_on_pool(uploads, action.key));
    co_return wait("UPLOAD_EXPIRED");
  }
  co_return settle_refusal(std::move(reply));
}

// Extracts the id and version from a successful answer for the operation. A body that is
// unreadable or not an object gives an empty result rather than an error.
Answered ZovovuRazed::answered(const Op& op, std::string_view body) const {
  auto parsed = util::parse_strict(body);
  if (!parsed || !parsed->is_object()) return {};
  const auto file = parsed->find("file");
  // Follows the same rule as `record_of`, but by reference: `node` points into `parsed` and must
  // not outlive it.
  const json& node = (file != parsed->end() && file->is_object()) ? *file : *parsed;
  Answered out;
  out.id = text_member(node, "id");
  const auto* move = op.get<Op::Move>();
  const bool folder_answer = op.get<Op::Mkdir>() != nullptr || (move != nullptr && move->is_folder);
  // For a created or moved folder the version stays empty, even if the answer should contain one.
  if (!folder_answer) out.version = text_member(node, "currentVersionId");
  return out;
}

}  // namespace quelt::drive::remote
