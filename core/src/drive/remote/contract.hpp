// The sync engine's only view of the remote side of a linked folder: RemoteDrive, one shared
// object per link used by the link's rounds and its queue lane at the same time, and the values
// that cross it. Two stores implement it: the organisation's own drive addressed by ids
// (ZovovuRazed) and a source attached to a drive space addressed by paths (SourceDrive).
//
// Paths that cross the contract are relative to the link root ("/"-separated, NFC, no leading
// "/", "" for the root), except the root path, an absolute canonical remote path.
//
//   std::shared_ptr<RemoteDrive> store = ...;
//   CO_TRY(remote::Feed feed, co_await store->changes(api, cursor));
//   CO_TRY(queue::Action action, store->action(op, target));          // no request
//   CO_TRY(queue::Prepared step, co_await store->send(api, action, op, uploads, transfer));
//
// A waiting operation keeps its store alive and takes its arguments by value, so the caller may
// drop its own copies before the work ends. Every operation may run concurrently with the others.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api.hpp"
#include "drive/remote/records.hpp"
#include "drive/remote/upload_store.hpp"
#include "queue/action.hpp"
#include "queue/handler.hpp"
#include "result.hpp"

namespace quelt::drive::remote {

// Upload routes: how a store sends file content; stored with a "TOO_LARGE" hold (drive_hold.route).
inline constexpr std::string_view kRoutePresigned = "PRESIGNED";  // encrypted, to presigned addresses
inline constexpr std::string_view kRouteMultipart = "MULTIPART";  // a multipart form through the API
inline constexpr std::string_view kRouteSource = "SOURCE";        // to the source, whole or in ranges

// Codes of the answers and waits that the stores make up themselves.
inline constexpr std::string_view kTooLarge = "TOO_LARGE";                // drop
inline constexpr std::string_view kParentNotFound = "PARENT_NOT_FOUND";   // drop
inline constexpr std::string_view kGone = "GONE";                         // drop
inline constexpr std::string_view kMoveFailed = "MOVE_FAILED";            // drop
inline constexpr std::string_view kStepUp = "STEP_UP";                    // drop
inline constexpr std::string_view kVersionConflict = "VERSION_CONFLICT";  // refusal 409
inline constexpr std::string_view kUnresolvedResult = "UNRESOLVED_RESULT";  // refusal 400
inline constexpr std::string_view kInvalidRequest = "INVALID_REQUEST";      // refusal 400
inline constexpr std::string_view kJobRunning = "DRIVE_JOB_RUNNING";        // wait
inline constexpr std::string_view kJobUnknown = "DRIVE_JOB_UNKNOWN";        // wait

// Members of made-up answer bodies.
inline constexpr std::string_view kDroppedMember = "$dropped";
inline constexpr std::string_view kRouteMember = "$route";
inline constexpr std::string_view kViaJobMember = "$viaJob";

// The remote folder an item goes into or ends up in.
struct ParentRef {
  struct Root {  // the link's root folder
    bool operator==(const Root&) const = default;
  };
  struct Folder {  // a remote folder whose id the engine knows
    std::string id;
    bool operator==(const Folder&) const = default;
  };
  struct After {  // the folder an earlier action of the same lane creates; its key
    std::string key;
    bool operator==(const After&) const = default;
  };
  std::variant<Root, Folder, After> value;

  static ParentRef root() { return {Root{}}; }
  static ParentRef folder(std::string id) { return {Folder{std::move(id)}}; }
  static ParentRef after(std::string key) { return {After{std::move(key)}}; }

  bool operator==(const ParentRef&) const = default;
};

// Where the action of a planned operation points; built by the engine, read only by `action`.
struct Target {
  std::optional<std::string> id;  // the item's remote id; the organisation drive needs it to move or delete
  ParentRef parent = ParentRef::root();

  bool operator==(const Target&) const = default;
};

// The user's access to the linked place.
struct Access {
  Rights rights;
  bool roots_listed = false;  // the space's answer held a "scope"."roots" array

  bool operator==(const Access&) const = default;
};

enum class ChangeKind { Upsert, Move, Delete };

// One item of the remote change feed.
struct RemoteChange {
  ChangeKind kind = ChangeKind::Upsert;
  bool is_folder = false;
  std::optional<std::string> rel_path;      // none when the item lies outside the link
  std::optional<std::string> old_rel_path;  // a move's former path; none when it lay outside
  std::optional<std::string> path;          // absolute, canonical
  std::optional<std::string> old_path;
  std::optional<std::string> id;
  std::uint64_t size = 0;
  std::optional<std::string> sha256;
  std::optional<std::string> version;  // none for folders
  bool walk = false;                   // the server asks to list this part of the tree again

  // The entry the change describes (its path, id, kind, size, digest and version); none when the
  // change has no path under the link root.
  std::optional<RemoteEntry> entry() const;

  bool operator==(const RemoteChange&) const = default;
};

// One page of the change feed.
struct ChangePage {
  std::vector<RemoteChange> changes;  // in the answer's order
  std::string cursor;                 // for the next request; empty when the answer has none
  bool more = false;                  // the server has further changes
  std::string scope;                  // empty when the answer has none

  bool operator==(const ChangePage&) const = default;
};

// One answer of the change feed.
struct Feed {
  struct Page {
    ChangePage page;
    bool operator==(const Page&) const = default;
  };
  struct Gone {  // 410: the cursor is no longer known
    bool operator==(const Gone&) const = default;
  };
  struct NotTracked {  // 409 "CHANGES_NOT_TRACKED": the space keeps no feed
    bool operator==(const NotTracked&) const = default;
  };
  struct Busy {  // 429 or 5xx; Retry-After in whole seconds when it was a plain number
    std::optional<std::uint64_t> retry_after;
    bool operator==(const Busy&) const = default;
  };
  struct NoAccess {  // 403 or 404
    bool operator==(const NoAccess&) const = default;
  };
  std::variant<Page, Gone, NotTracked, Busy, NoAccess> value;

  template <class F>
  const F* get() const {
    return std::get_if<F>(&value);
  }
  bool operator==(const Feed&) const = default;
};

// What a finished operation's answer teaches about the item.
struct Answered {
  std::optional<std::string> id;
  std::optional<std::string> version;

  bool operator==(const Answered&) const = default;
};

// Takes one chunk of downloaded bytes; its first error ends the download.
using Sink = std::function<Result<void>(std::string_view chunk)>;

// Told of each file a walk lists (never of folders); empty outside an exploration.
using ListedReporter = std::function<void(const RemoteEntry& file)>;

// The remote store of one link. Held by a shared_ptr: waiting operations keep it alive.
class RemoteDrive : public std::enable_shared_from_this<RemoteDrive> {
 public:
  virtual ~RemoteDrive() = default;

  // 1. A copy of the link's current remote root path.
  virtual std::string root_path() const = 0;
  // 2. Stores the canonical form of `path` (the remote root moved).
  virtual void set_root_path(std::string_view path) = 0;
  // 3. The link's root folder id on the organisation drive; none for its top and on a source.
  virtual std::optional<std::string> root_id() const = 0;
  // 4. Where the root is now: its canonical path, or none when it is gone, out of reach or not a folder.
  virtual asio::awaitable<Result<std::optional<std::string>>> resolve_root_path(api::Api api) = 0;
  // 5. The user's rights on the linked place.
  virtual asio::awaitable<Result<Access>> rights(api::Api api, bool folder_access) = 0;
  // 6. The tree at and below `under`, breadth-first; a folder that cannot be listed fails it all.
  virtual asio::awaitable<Result<std::vector<RemoteEntry>>> walk(api::Api api, std::string under,
                                                                 ListedReporter listed) = 0;
  // 7. One page of the change feed after `cursor`.
  virtual asio::awaitable<Result<Feed>> changes(api::Api api, std::optional<std::string> cursor) = 0;
  // 8. The file's content into `sink` under `transfer`: none after a 2xx answer, else the status
  //    (the sink never called).
  virtual asio::awaitable<Result<std::optional<std::uint16_t>>> fetch_to(api::Api api, RemoteEntry entry, Sink sink,
                                                                         api::Transfer transfer) = 0;
  // 9. The handler-only queue action that will carry `op` out; no request.
  virtual Result<queue::Action> action(const Op& op, const Target& target) const = 0;
  // 10. Carries one queued action out, step by step: a server refusal is an answer, never an error;
  //     an error only means the attempt failed.
  virtual asio::awaitable<Result<queue::Prepared>> send(api::Api api, queue::Action action, Op op,
                                                        UploadStore uploads, api::Transfer transfer) = 0;
  // 11. The remote id and version that a successful answer's body teaches; neither when unreadable.
  virtual Answered answered(const Op& op, std::string_view body) const = 0;
  // 12. The route the next upload would take; none when the store cannot tell now.
  virtual asio::awaitable<std::optional<std::string>> upload_route(api::Api api) = 0;

 protected:
  RemoteDrive() = default;
};

}  // namespace quelt::drive::remote
