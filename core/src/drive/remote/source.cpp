/*
 * Lists, reads and changes a tree of files behind a space's "source" routes, addressing items by
 * absolute path below a root that may be replaced while requests run. action() turns a planned
 * operation into a queued request, and send() later carries it out with a separate flow for each
 * kind. Uploads and moves keep an UploadState under the action's key, so a later run can tell what
 * was already started. Where a reply leaves the outcome open, the flows look at the path with
 * stat(), and for files compare the content, before they choose between an answer, a conflict, a
 * drop or a wait.
 */
#include "drive/remote/source.hpp"

#include <fmt/format.h>

#include <deque>

#include "drive/names.hpp"
#include "drive/remote/feed.hpp"
#include "drive/remote/helpers.hpp"
#include "drive/remote/on_pool.hpp"
#include "drive/remote/steps.hpp"
#include "url.hpp"
#include "util/json.hpp"

namespace quelt::drive::remote {
namespace {

using nlohmann::json;

// Bounds the loop of upload_resumable, where several branches start another pass. Without it a
// server that keeps answering 409 would hold the coroutine for ever; passes 0 to 3 run, then the
// upload waits.
constexpr int kMaxPasses = 4;
// 8 MiB, handed to missing_ranges when the rest of an upload is cut up.
constexpr std::uint64_t kRangeBytes = 8'388'608;
// 16 MiB. A file of exactly this size is still compared by content in assembled(); one byte more
// and the matching size is enough.
constexpr std::uint64_t kCompareLimit = 16'777'216;

// "a/b/c.txt" gives "a/b" and "c.txt" gives an empty view, so two items directly under the root
// have equal parents. The result points into `rel` and must not outlive it.
std::string_view parent_of(std::string_view rel) {
  const std::size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
}

// A non-object, a missing member and a member of another type all give nullopt, so callers need no
// type checks of their own.
std::optional<std::string> text(const json& object, const char* name) {
  if (!object.is_object()) return std::nullopt;
  const auto found = object.find(name);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// A negative or fractional number counts as absent too: a "size" of -1 ends up as 0 in entry_of.
std::optional<std::uint64_t> count(const json& object, const char* name) {
  if (!object.is_object()) return std::nullopt;
  const auto found = object.find(name);
  if (found == object.end() || !found->is_number_unsigned()) return std::nullopt;
  return found->get<std::uint64_t>();
}

// The entry the source describes with `item`, at `rel`.
RemoteEntry entry_of(const json& item, std::string rel) {
  RemoteEntry entry;
  entry.rel_path = std::move(rel);
  const auto folder = item.find("isFolder");
  // Only the JSON value true makes a folder; 1 or "true" leaves the entry a file.
  entry.is_folder = folder != item.end() && *folder == json(true);
  entry.size = count(item, "size").value_or(0);
  entry.sha256 = text(item, "sha256");
  if (!entry.is_folder) entry.version = text(item, "etag");
  return entry;
}

// A folder whose listing would not be of its own child: listing "." would list the same folder
// again for ever, and a name holding "/" names some other path.
bool listable(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}


Result<json> parse_answer(const api::ApiResponse& answer) { return answer.json<json>(); }

// ---- Operations (7.111) ----

asio::awaitable<Result<queue::Prepared>> guarded_put(std::shared_ptr<SourceDrive> self, api::Api api,
                                                     queue::Action action, Op::Upload op, UploadStore uploads,
                                                     api::Transfer transfer) {
  CO_TRY(std::optional<UploadState> loaded, co_await load_on_pool(uploads, action.key));
  UploadState state = loaded.value_or(UploadState{});
  if (state.attempted) {
    // An earlier PUT went out and its outcome is unknown: look at the path before sending again.
    CO_TRY(std::optional<RemoteEntry> now, co_await self->stat(api, op.rel_path));
    if (!now) {
      if (op.base) co_return conflict();
    } else if (!(op.base && now->version && *now->version == *op.base)) {
      // Reached when something is at the path and its version is not the base. If it holds our
      // content, the earlier PUT landed and only its reply was lost; with base "v1" and "v2" found
      // there, the operation ends as done without a second PUT. When the version still equals the
      // base, the earlier PUT changed nothing and is sent again below.
      CO_TRY(bool same, co_await same_content(self, api, *now, op.sha256, op.size, transfer));
      if (!same) co_return conflict();
      // The state stays until the lane's completion removes it with the action: a kill before that
      // commit must find this attempt again, not a changed file to conflict with.
      co_return answer(entry_json(self->full(op.rel_path), *now));
    }
  }
  // Saved before the PUT leaves. If the process stops or the connection breaks midway, the next
  // run finds the mark and looks first; saved afterwards, a PUT that had landed would go unnoticed
  // and the retry would carry an outdated etag.
  state.attempted = true;
  CO_TRY_VOID(co_await save_on_pool(uploads, action.key, state));
  api::Body body = spool_body(op.spool, 0, op.size);
  CO_TRY(api::ApiResponse reply, co_await send_step(api, "PUT", action.path, std::move(body), action.key, "put",
                                                    std::move(transfer)));
  if (!reply.is_success()) co_return settle_refusal(std::move(reply));
  co_return sent(std::move(reply));
}

asio::awaitable<Result<queue::Prepared>> make_folder(std::shared_ptr<SourceDrive> self, api::Api api,
                                                     queue::Action action, Op::Mkdir op) {
  CO_TRY(api::Body body, json_body(action.unmarked()));
  CO_TRY(api::ApiResponse reply, co_await send_step(api, "POST", action.path, std::move(body), action.key, "mkdir"));
  // A repeated mkdir can meet the folder its own first request made. Any folder at the path
  // fulfils the operation, so its entry becomes the answer; a file of that name leaves the refusal
  // standing.
  if (reply.status == 409 && error_code(reply) == "NAME_TAKEN") {
    CO_TRY(std::optional<RemoteEntry> there, co_await self->stat(api, op.rel_path));
    if (there && there->is_folder) co_return answer(entry_json(self->full(op.rel_path), *there));
  }
  if (!reply.is_success()) co_return settle_refusal(std::move(reply));
  co_return sent(std::move(reply));
}

asio::awaitable<Result<queue::Prepared>> move_item(std::shared_ptr<SourceDrive> self, api::Api api,
                                                   queue::Action action, Op::Move op, UploadStore uploads) {
  CO_TRY(std::optional<UploadState> loaded, co_await load_on_pool(uploads, action.key));
  if (loaded && loaded->job_id) {
    // Accepted earlier as a job: follow it instead of moving again.
    CO_TRY(std::optional<RemoteEntry> there, co_await self->stat(api, op.to));
    // The target is looked up before the job is followed, so it may not be there yet. The body is
    // then an empty object, in which answered() finds no version.
    json body = there ? entry_json(self->full(op.to), *there) : json::object();
    const std::string job = self->base() + "/jobs/" + url::form_urlencode(*loaded->job_id);
    co_return co_await follow_move_job(api, job, std::move(body), uploads, action.key);
  }
  CO_TRY(api::Body body, json_body(action.unmarked()));
  CO_TRY(api::ApiResponse reply, co_await send_step(api, "POST", action.path, std::move(body), action.key, "move"));
  // 202 means accepted but not finished. A later call that finds a job id stored under this key
  // takes the branch above and does not post the move again.
  if (reply.status == 202) {
    co_return co_await start_job_on_pool(std::string(reply.text()), uploads, action.key);
  }
  // A 404 is ambiguous, so both ends are looked at. An item still at `from` was not moved and the
  // operation is dropped; one gone from `from` but present at `to` counts as moved, as after a
  // lost reply; with neither there, nothing is left to move. `from` goes first, so a target that
  // also exists does not pass for success.
  if (reply.status == 404) {
    CO_TRY(std::optional<RemoteEntry> left, co_await self->stat(api, op.from));
    if (left) co_return done(dropped(kGone));
    CO_TRY(std::optional<RemoteEntry> arrived, co_await self->stat(api, op.to));
    if (arrived) co_return answer(entry_json(self->full(op.to), *arrived));
    co_return done(dropped(kGone));
  }
  if (!reply.is_success()) co_return settle_refusal(std::move(reply));
  co_return sent(std::move(reply));
}

asio::awaitable<Result<queue::Prepared>> delete_item(api::Api api, queue::Action action) {
  CO_TRY(api::Body body, json_body(action.unmarked()));
  CO_TRY(api::ApiResponse reply, co_await send_step(api, "POST", action.path, std::move(body), action.key, "delete"));
  // A code that is_step_up recognises drops the delete under its own reason; other 403 replies are
  // settled like any refusal.
  if (reply.status == 403) {
    const auto code = error_code(reply);
    if (code && is_step_up(*code)) co_return done(dropped(kStepUp));
    co_return settle_refusal(std::move(reply));
  }
  // The item is already gone, which is what the delete wanted, so a repeated delete ends as done.
  if (reply.status == 404) co_return answer(json::object());
  if (!reply.is_success()) co_return settle_refusal(std::move(reply));
  co_return delete_results(std::move(reply));
}

// ---- Resumable upload (7.112) ----

// After the job built the file: done with its entry when it holds the content (or is too large to
// compare), done without a version when something else is there, dropped when nothing is.
asio::awaitable<Result<queue::Prepared>> assembled(std::shared_ptr<SourceDrive> self, api::Api api, Op::Upload op,
                                                   api::Transfer transfer) {
  const std::string absolute = self->full(op.rel_path);
  CO_TRY(std::optional<RemoteEntry> there, co_await self->stat(api, op.rel_path));
  if (!there) co_return done(dropped(kGone));
  // The null etag makes answered() report no version, so another file's version is not recorded as
  // that of our upload.
  const json unversioned = {{"etag", nullptr}, {"isFolder", false}, {"path", absolute}, {"size", op.size}};
  // The cheap test comes first: a folder or a different size cannot be our content, which spares
  // reading it back.
  if (there->is_folder || there->size != op.size) co_return answer(unversioned);
  if (op.size > kCompareLimit) co_return answer(entry_json(absolute, *there));
  CO_TRY(bool same, co_await same_content(self, api, *there, op.sha256, op.size, std::move(transfer)));
  co_return answer(same ? entry_json(absolute, *there) : unversioned);
}

}  // namespace

// Objects are made as shared_ptr here because the coroutines call shared_from_this(), which throws
// when no shared_ptr owns the object.
std::shared_ptr<SourceDrive> SourceDrive::create(std::string space_id, std::string_view root_path) {
  return std::make_shared<SourceDrive>(Token{}, std::move(space_id), normalize_path(root_path));
}

SourceDrive::SourceDrive(Token, std::string space_id, std::string root_path)
    : m_space_id(std::move(space_id)), m_root_path(std::move(root_path)) {}

std::string SourceDrive::base() const { return "/v1/drive/spaces/" + m_space_id + "/source"; }

// The root "/" is handled apart to avoid a double slash: "a.txt" gives "/a.txt" there and
// "/docs/a.txt" under "/docs". An empty `rel` names the root itself.
std::string SourceDrive::full(std::string_view rel) const {
  std::string root = root_path();
  if (rel.empty()) return root;
  if (root == "/") return "/" + std::string(rel);
  return root + "/" + std::string(rel);
}

// Returns a copy made under the lock; a reference would be read after the lock is released, while
// set_root_path may be replacing the string.
std::string SourceDrive::root_path() const {
  std::lock_guard lock(m_root_mutex);
  return m_root_path;
}

// The path is normalized before the lock is taken, so other threads wait only for a move of the
// string.
void SourceDrive::set_root_path(std::string_view path) {
  std::string normalized = normalize_path(path);
  std::lock_guard lock(m_root_mutex);
  m_root_path = std::move(normalized);
}

std::optional<std::string> SourceDrive::root_id() const { return std::nullopt; }

asio::awaitable<Result<std::optional<RemoteEntry>>> SourceDrive::stat(api::Api api, std::string rel) {
  // Not read again, but needed: it sits in the coroutine frame and keeps the object alive across
  // the co_await even if the caller lets go of it.
  auto self = shared_from_this();
  CO_TRY(api::ApiResponse reply, co_await api.get(base() + "/stat?path=" + url::form_urlencode(full(rel))));
  // A refused path counts as absent, and so does a body that is no JSON object below. An empty
  // result therefore means that no usable entry was seen, not strictly that nothing exists.
  if (reply.status == 403 || reply.status == 404) co_return std::optional<RemoteEntry>();
  if (!reply.is_success()) co_return std::unexpected(reply.status_error("état du fichier"));
  auto item = util::parse_strict(reply.text());
  if (!item || !item->is_object()) co_return std::optional<RemoteEntry>();
  co_return entry_of(*item, std::move(rel));
}

// Gives the entry only when the content matches the digest and size. Nothing there and someone
// else's file both give an empty result, so a caller that must tell them apart has to use stat().
asio::awaitable<Result<std::optional<RemoteEntry>>> SourceDrive::ours(api::Api api, std::string rel,
                                                                      std::string sha256, std::uint64_t size,
                                                                      api::Transfer transfer) {
  auto self = std::static_pointer_cast<SourceDrive>(shared_from_this());
  CO_TRY(std::optional<RemoteEntry> there, co_await stat(api, std::move(rel)));
  if (!there) co_return std::optional<RemoteEntry>();
  CO_TRY(bool same, co_await same_content(self, api, *there, std::move(sha256), size, std::move(transfer)));
  if (!same) co_return std::optional<RemoteEntry>();
  co_return there;
}

// "/" is accepted without a request. For another root, an empty `rel` makes stat() look at the
// root itself, and a missing root or a file in its place gives an empty result.
asio::awaitable<Result<std::optional<std::string>>> SourceDrive::resolve_root_path(api::Api api) {
  auto self = shared_from_this();
  std::string root = root_path();
  if (root == "/") co_return std::optional<std::string>(root);
  CO_TRY(std::optional<RemoteEntry> there, co_await stat(api, ""));
  if (!there || !there->is_folder) co_return std::optional<std::string>();
  co_return std::optional<std::string>(std::move(root));
}

asio::awaitable<Result<Access>> SourceDrive::rights(api::Api api, bool folder_access) {
  auto self = std::static_pointer_cast<SourceDrive>(shared_from_this());
  // The matcher asks for the root at each call, so it compares with the root of that moment. Its
  // captured shared_ptr keeps the object alive as long as the matcher exists.
  RootMatcher matches = [self](const json& element) { return source_root_matches(element, self->root_path()); };
  co_return co_await space_rights(std::move(api), m_space_id, folder_access, std::move(matches));
}

asio::awaitable<Result<std::vector<RemoteEntry>>> SourceDrive::walk(api::Api api, std::string under,
                                                                    ListedReporter listed) {
  auto self = shared_from_this();
  std::vector<RemoteEntry> out;
  // A queue replaces recursion, so a deep tree nests no coroutines, and a folder lands in `out`
  // before its content.
  std::deque<std::string> folders = {std::move(under)};
  while (!folders.empty()) {
    const std::string rel = std::move(folders.front());
    folders.pop_front();
    CO_TRY(api::ApiResponse reply, co_await api.get(base() + "/list?path=" + url::form_urlencode(full(rel))));
    // One refused folder fails the whole walk and drops what was gathered, so the caller does not
    // take the remainder for the full tree.
    if (!reply.is_success()) co_return std::unexpected(reply.status_error("liste du dossier"));
    CO_TRY(json listing, parse_answer(reply));
    if (!listing.is_object()) continue;
    const auto entries = listing.find("entries");
    if (entries == listing.end() || !entries->is_array()) continue;
    for (const auto& item : *entries) {
      const auto raw = text(item, "name");
      if (!raw) continue;
      const std::string name = names::normalize(*raw);
      // The normalized name goes into the path, and later listings are requested by that path too.
      // Under "docs" the name "a" gives "docs/a"; under the root it stays "a", without a leading
      // slash.
      RemoteEntry entry = entry_of(item, rel.empty() ? name : rel + "/" + name);
      if (!entry.is_folder && listed) listed(entry);
      // Has to come before the move into `out`, which empties the entry's strings. A folder that
      // is not listable is still reported, just not entered.
      if (entry.is_folder && listable(name)) folders.push_back(entry.rel_path);
      out.push_back(std::move(entry));
    }
  }
  co_return out;
}

asio::awaitable<Result<Feed>> SourceDrive::changes(api::Api api, std::optional<std::string> cursor) {
  auto self = shared_from_this();
  CO_TRY(api::ApiResponse reply, co_await api.get(feed_path(base() + "/changes", cursor)));
  // The root as it is once the answer is in: a move of the root during the request applies.
  const std::string root = root_path();
  // The lambda borrows the local root, so parse_feed may use it only during this call.
  co_return parse_feed(reply, [&root](std::string_view path) { return rel_under(root, path); });
}

// An empty optional means success, with the body delivered to the sink; a value is the status that
// refused it, for example 404. The error side is left for requests that got no answer.
asio::awaitable<Result<std::optional<std::uint16_t>>> SourceDrive::fetch_to(api::Api api, RemoteEntry entry,
                                                                            Sink sink, api::Transfer transfer) {
  auto self = shared_from_this();
  const std::string path = base() + "/content?path=" + url::form_urlencode(full(entry.rel_path));
  CO_TRY(api::ApiResponse reply, co_await api.get_to(path, sink, std::move(transfer)));
  if (reply.is_success()) co_return std::optional<std::uint16_t>();
  co_return std::optional<std::uint16_t>(reply.status);
}

// The full path is written into the request here, so a root set later does not change an action
// that is already queued.
Result<queue::Action> SourceDrive::action(const Op& op, const Target&) const {
  const std::string source = base();
  queue::Action made;
  if (const auto* upload = op.get<Op::Upload>()) {
    std::string path = source + "/files?path=" + url::form_urlencode(full(upload->rel_path));
    // With a base, the etag ties the replacement to the version the plan was made against. Without
    // one, the request asks to fail if a file has appeared at the path meanwhile.
    if (upload->base) {
      path += "&onConflict=replace&etag=" + url::form_urlencode(*upload->base);
    } else {
      path += "&onConflict=fail";
    }
    made = queue::Action::make(queue::Method::put(), std::move(path), queue::Payload::none());
  } else if (const auto* mkdir = op.get<Op::Mkdir>()) {
    json body = json::object();
    body["path"] = full(mkdir->rel_path);
    made = queue::Action::make(queue::Method::post(), source + "/mkdir", queue::Payload::json(std::move(body)));
  } else if (const auto* move = op.get<Op::Move>()) {
    json body = json::object();
    std::string path;
    // "a/x" to "a/y" keeps its parent and is sent as a rename with the bare name "y"; "a/x" to
    // "b/x" is sent as a move with both full paths.
    if (parent_of(move->from) == parent_of(move->to)) {
      body["path"] = full(move->from);
      body["name"] = std::string(file_name(move->to));
      path = source + "/rename";
    } else {
      body["from"] = full(move->from);
      body["to"] = full(move->to);
      path = source + "/move";
    }
    made = queue::Action::make(queue::Method::post(), std::move(path), queue::Payload::json(std::move(body)));
  } else {
    const auto& remove = std::get<Op::Delete>(op.value);
    json body = json::object();
    body["paths"] = json::array({full(remove.rel_path)});
    made = queue::Action::make(queue::Method::post(), source + "/delete", queue::Payload::json(std::move(body)));
  }
  return queue::Action::handler_only(std::move(made));
}

asio::awaitable<Result<queue::Prepared>> SourceDrive::send(api::Api api, queue::Action action, Op op,
                                                           UploadStore uploads, api::Transfer transfer) {
  auto self = std::static_pointer_cast<SourceDrive>(shared_from_this());
  if (const auto* upload = op.get<Op::Upload>()) {
    // Only a new file with content takes the resumable way, whose requests ask to fail on a
    // conflict and carry no base version. Replacements and empty files go out as a single PUT.
    if (!upload->base && upload->size > 0) {
      co_return co_await upload_resumable(std::move(api), std::move(action), std::move(op), std::move(uploads),
                                          std::move(transfer));
    }
    co_return co_await guarded_put(self, std::move(api), std::move(action), *upload, std::move(uploads),
                                   std::move(transfer));
  }
  if (const auto* mkdir = op.get<Op::Mkdir>()) co_return co_await make_folder(self, std::move(api), std::move(action), *mkdir);
  if (const auto* move = op.get<Op::Move>()) {
    co_return co_await move_item(self, std::move(api), std::move(action), *move, std::move(uploads));
  }
  co_return co_await delete_item(std::move(api), std::move(action));
}

asio::awaitable<Result<queue::Prepared>> SourceDrive::upload_resumable(api::Api api, queue::Action action, Op whole,
                                                                       UploadStore uploads, api::Transfer transfer) {
  auto self = std::static_pointer_cast<SourceDrive>(shared_from_this());
  const auto* upload = whole.get<Op::Upload>();
  if (upload == nullptr) co_return sent(refusal(400, kInvalidRequest));
  const Op::Upload op = *upload;
  const std::string absolute = full(op.rel_path);
  const std::string& key = action.key;
  CO_TRY(std::optional<UploadState> loaded, co_await load_on_pool(uploads, key));
  UploadState state = loaded.value_or(UploadState{});

  // Each pass picks up from `state`: the job if one is known, then the upload's record, the
  // missing ranges and the completion. `continue` means that something changed and must be read
  // afresh. A smooth new upload reserves, sends and completes in pass 0 and asks after its job in
  // pass 1.
  for (int passes = 0;; ++passes) {
    if (passes == kMaxPasses) co_return wait(kJobRunning);

    if (state.job_id) {
      CO_TRY(JobStatus polled, co_await job_status(api, base() + "/upload-jobs/" + url::form_urlencode(*state.job_id)));
      if (auto* refused = std::get_if<JobStatus::Refused>(&polled.value)) co_return sent(std::move(refused->answer));
      bool ended = std::holds_alternative<JobStatus::Unknown>(polled.value);
      if (const auto* job = std::get_if<JobStatus::Job>(&polled.value)) {
        const auto status = text(job->job, "status");
        // A job without a readable status counts as running. The stored job id stays, so the next
        // run asks again.
        if (!status || *status == "RUNNING") co_return wait(kJobRunning);
        if (*status == "SUCCEEDED") {
          // If the look at the file fails after this, the next run reserves anew, and a NAME_TAKEN
          // reply there leads to the same comparison of content.
          CO_TRY_VOID(co_await forget_on_pool(uploads, key));
          co_return co_await assembled(self, api, op, transfer);
        }
        ended = true;
      }
      if (ended) {
        // An unknown job, or one that ended without success, clears only the job id. The upload id
        // stays, and the record read below decides how to go on.
        state.job_id.reset();
        CO_TRY_VOID(co_await save_on_pool(uploads, key, state));
      }
    }

    json record;
    if (state.nas_upload) {
      const std::string path = base() + "/uploads/" + url::form_urlencode(*state.nas_upload);
      CO_TRY(api::ApiResponse reply, co_await api.get(path));
      if (reply.status == 404) {
        // The source forgot the upload: done if the content arrived, else a new reservation next time.
        CO_TRY_VOID(co_await forget_on_pool(uploads, key));
        CO_TRY(std::optional<RemoteEntry> mine, co_await ours(api, op.rel_path, op.sha256, op.size, transfer));
        if (mine) co_return answer(entry_json(absolute, *mine));
        co_return wait("UPLOAD_EXPIRED");
      }
      if (!reply.is_success()) co_return sent(std::move(reply));
      CO_TRY(json parsed, parse_answer(reply));
      record = std::move(parsed);
    } else {
      const json reservation = {{"contentType", "application/octet-stream"},
                                {"fingerprint", op.sha256},
                                {"onConflict", "fail"},
                                {"path", absolute},
                                {"size", op.size}};
      CO_TRY(api::Body body, json_body(reservation));
      CO_TRY(api::ApiResponse reply, co_await send_step(api, "POST", base() + "/uploads", std::move(body), key, "init"));
      // The name may be held by our own file from an earlier run whose state is gone, so the
      // content decides between done and refused.
      if (reply.status == 409 && error_code(reply) == "NAME_TAKEN") {
        CO_TRY(std::optional<RemoteEntry> mine, co_await ours(api, op.rel_path, op.sha256, op.size, transfer));
        if (!mine) co_return settle_refusal(std::move(reply));
        CO_TRY_VOID(co_await forget_on_pool(uploads, key));
        co_return answer(entry_json(absolute, *mine));
      }
      if (!reply.is_success()) co_return settle_refusal(std::move(reply));
      CO_TRY(json parsed, parse_answer(reply));
      const auto id = text(parsed, "id");
      if (!id) co_return std::unexpected(error::Error::invalid_response("envoi sans id"));
      state.nas_upload = *id;
      // Saved before the first range goes out, so a restart resumes this upload and does not
      // reserve a second one.
      CO_TRY_VOID(co_await save_on_pool(uploads, key, state));
      record = std::move(parsed);
    }
    const std::string upload_path = base() + "/uploads/" + url::form_urlencode(*state.nas_upload);

    // What the record says decides: send ranges, follow the job, start over, or complete.
    const auto status = text(record, "status");
    // A record without a status counts as open for ranges. Statuses other than UPLOADING that do
    // not leave in a branch below go straight to the completion.
    bool send_ranges = !status || *status == "UPLOADING";
    if (status == "COPYING") {
      const auto job = text(record, "jobId");
      if (!job) co_return wait(kJobRunning);
      // The job can be running without its id in our state, as when the reply to the completion
      // was lost. Taking it from the record lets the next pass follow it.
      state.job_id = *job;
      CO_TRY_VOID(co_await save_on_pool(uploads, key, state));
      continue;
    }
    if (status == "REAPING") {
      CO_TRY_VOID(co_await forget_on_pool(uploads, key));
      co_return wait("UPLOAD_EXPIRED");
    }
    // The count is saved, so it spans runs. Failures 1 and 2 go on to a new completion without
    // sending ranges; the third, 3 > 2, gives up with a refusal and resets the count for a later
    // retry.
    if (status == "FAILED") {
      state.failed += 1;
      if (state.failed > 2) {
        state.failed = 0;
        CO_TRY_VOID(co_await save_on_pool(uploads, key, state));
        co_return sent(refusal(409, "UPLOAD_FAILED"));
      }
      CO_TRY_VOID(co_await save_on_pool(uploads, key, state));
    }
    if (status == "NAME_TAKEN") {
      CO_TRY(std::optional<RemoteEntry> mine, co_await ours(api, op.rel_path, op.sha256, op.size, transfer));
      if (mine) {
        CO_TRY_VOID(co_await forget_on_pool(uploads, key));
        co_return answer(entry_json(absolute, *mine));
      }
      auto abandoned = co_await api.send("DELETE", upload_path);
      (void)abandoned;  // whatever became of it, the upload is given up
      // Forgotten only after the DELETE: a stop between the two leaves the id stored, and the next
      // run can give the upload up again.
      CO_TRY_VOID(co_await forget_on_pool(uploads, key));
      co_return conflict();
    }

    if (send_ranges) {
      CO_TRY(api::ApiResponse reply, co_await api.get(upload_path + "/received?shape=ranges"));
      // The upload has changed since its record was read, so the next pass reads the record again
      // and acts on what it says.
      if (reply.status == 404 || reply.status == 409) continue;
      if (!reply.is_success()) co_return sent(std::move(reply));
      CO_TRY(json listed, parse_answer(reply));
      if (!listed.is_array()) co_return std::unexpected(error::Error(error::JsonError("received ranges: not an array")));
      std::vector<std::pair<std::uint64_t, std::uint64_t>> received;
      for (const auto& range : listed) {
        const auto offset = count(range, "offset");
        const auto size = count(range, "size");
        // A range lacking either number is left out and so not counted as received: sending bytes
        // twice is better than leaving a gap.
        if (offset && size) received.emplace_back(*offset, *size);
      }
      bool again = false;
      for (const auto& [offset, length] : missing_ranges(std::move(received), op.size, kRangeBytes)) {
        api::Body body = spool_body(op.spool, offset, length);
        // The step name holds the offset, so ranges of one upload stay distinct: offset 8388608
        // goes to ".../ranges/8388608" as "range-8388608". `transfer` is not moved, since the next
        // range needs it too.
        CO_TRY(api::ApiResponse put, co_await send_step(api, "PUT", fmt::format("{}/ranges/{}", upload_path, offset),
                                                        std::move(body), key, fmt::format("range-{}", offset),
                                                        transfer));
        if (put.status == 409) {
          // A flag is needed because `continue` here would only go on to the next range; the outer
          // loop has to start over.
          again = true;
          break;
        }
        if (!put.is_success()) co_return sent(std::move(put));
      }
      if (again) continue;
    }

    CO_TRY(api::Body body, json_body(json{{"onConflict", "fail"}}));
    CO_TRY(api::ApiResponse reply, co_await send_step(api, "POST", upload_path + "/complete", std::move(body), key,
                                                      "complete"));
    // Success here only means that assembly has begun. The file counts as done once the job has
    // succeeded, so the job id is saved and the next pass polls it.
    if (reply.is_success()) {
      auto parsed = util::parse_strict(reply.text());
      std::optional<std::string> job;
      if (parsed && parsed->is_object()) {
        if (const auto found = parsed->find("job"); found != parsed->end()) job = text(*found, "id");
      }
      if (!job) co_return std::unexpected(error::Error::invalid_response("assemblage sans job"));
      state.job_id = *job;
      CO_TRY_VOID(co_await save_on_pool(uploads, key, state));
      continue;
    }
    const auto code = error_code(reply);
    // Both replies show that the record read in this pass is outdated; reading it again finds
    // either the copy job's id or that the upload is gone.
    if (reply.status == 404 || (reply.status == 409 && code == "UPLOAD_COPYING")) continue;
    // The state is kept, so the next run asks again which ranges arrived and, if the upload is
    // still open, sends the gaps.
    if (reply.status == 409 && code == "PARTS_MISSING") co_return wait("PARTS_MISSING");
    co_return settle_refusal(std::move(reply));
  }
}

// Only uploads and moves of files yield a version. A null or missing etag, as in the bodies built
// above for unclear outcomes, gives an empty result and not an error.
Answered SourceDrive::answered(const Op& op, std::string_view body) const {
  const auto* move = op.get<Op::Move>();
  const bool versioned = op.get<Op::Upload>() != nullptr || (move != nullptr && !move->is_folder);
  if (!versioned) return {};
  auto parsed = util::parse_strict(body);
  if (!parsed || !parsed->is_object()) return {};
  const auto etag = parsed->find("etag");
  if (etag == parsed->end() || !etag->is_string()) return {};
  return Answered{std::nullopt, etag->get<std::string>()};
}

// The route is fixed for this kind of drive, so no request is made and the parameter stays
// unnamed.
asio::awaitable<std::optional<std::string>> SourceDrive::upload_route(api::Api) {
  co_return std::string(kRouteSource);
}

}  // namespace quelt::drive::remote
