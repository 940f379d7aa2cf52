/*
 * Runs a real drive object for the parts that need no network (root path, building an action,
 * reading an answer) and plays the network parts itself. Tests fill queues and maps with answers;
 * a remote call logs itself, then takes its scripted answer under one mutex. Walks, feeds,
 * contents and sends without a script go to the bound model, and without a model to a fixed
 * default. The mutex is let go before a coroutine awaits, feeds a sink or reports an entry. The
 * kind of drive inside decides how the model is asked, what a walk includes and how an upload is
 * shaped.
 */
#include "support/fake_remote_drive.hpp"

#include "drive/remote/helpers.hpp"
#include "drive/remote/source.hpp"
#include "drive/remote/zovovu.hpp"
#include "rt/pool.hpp"
#include "support/fake_drive.hpp"
#include "url.hpp"
#include "util/read_file.hpp"
#include "util/uuid.hpp"

namespace quelt::test {
namespace {

using drive::remote::Access;
using drive::remote::Feed;
using drive::remote::Op;
using drive::remote::RemoteEntry;
using nlohmann::json;

// Gives nullopt for a missing member and also for null or a number, so {"id": null} reads the same
// as no id at all.
std::optional<std::string> text_of(const json& item, const char* name) {
  const auto found = item.find(name);
  if (found == item.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

api::ApiResponse response_of(int status, std::string body) {
  return api::ApiResponse{static_cast<std::uint16_t>(status), {}, std::make_shared<const std::string>(std::move(body))};
}

// The character after the root must be a slash, so "A/b.txt" is under "A" but "Ab/c.txt" is not.
// An empty root takes in every path. The size test comes first because it keeps path[root.size()]
// in range.
bool at_or_under(std::string_view path, std::string_view root) {
  return root.empty() || path == root || (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/');
}

}  // namespace

std::shared_ptr<FakeRemoteDrive> FakeRemoteDrive::zadedo(std::string org_id, std::string space_id,
                                                         std::string folder_id, std::string_view root_path) {
  // make_shared needs a public constructor; the private Token type in its first argument steers
  // callers to the two factories.
  return std::make_shared<FakeRemoteDrive>(
      Token{}, drive::remote::ZovovuRazed::create(std::move(org_id), std::move(space_id), std::move(folder_id), root_path));
}

std::shared_ptr<FakeRemoteDrive> FakeRemoteDrive::source(std::string space_id, std::string_view root_path) {
  return std::make_shared<FakeRemoteDrive>(Token{}, drive::remote::SourceDrive::create(std::move(space_id), root_path));
}

// The kind is read from m_real, not from the moved-from argument. This works because m_real is
// declared before m_zadedo and so is initialised first.
FakeRemoteDrive::FakeRemoteDrive(Token, std::shared_ptr<drive::remote::RemoteDrive> real)
    : m_real(std::move(real)),
      m_zadedo(dynamic_cast<drive::remote::ZovovuRazed*>(m_real.get()) != nullptr),
      m_rights(Access{drive::remote::Rights{true, true, true}, false}) {}

// Takes m_mutex itself, and the mutex is not recursive: calling this with the lock held would
// deadlock. That is why the methods below record before they open their locked block.
void FakeRemoteDrive::record(std::string call) const {
  std::lock_guard lock(m_mutex);
  m_calls.push_back(std::move(call));
}

void FakeRemoteDrive::push_root_answer(Result<std::optional<std::string>> answer) {
  std::lock_guard lock(m_mutex);
  m_root_answers.push_back(std::move(answer));
}
void FakeRemoteDrive::set_rights(Result<Access> access) {
  std::lock_guard lock(m_mutex);
  m_rights = std::move(access);
}
// Keeps a plain pointer and takes no ownership.
void FakeRemoteDrive::serve(FakeDrive& model) {
  std::lock_guard lock(m_mutex);
  m_model = &model;
}
// The flag tells an empty scripted tree from none at all: after set_tree({}) a walk finds nothing,
// even when a model is bound.
void FakeRemoteDrive::set_tree(std::vector<RemoteEntry> entries) {
  std::lock_guard lock(m_mutex);
  m_tree_set = true;
  m_tree = std::move(entries);
}
void FakeRemoteDrive::fail_next_walk(error::Error error) {
  std::lock_guard lock(m_mutex);
  m_walk_failure = std::move(error);
}
void FakeRemoteDrive::push_feed(Result<Feed> feed) {
  std::lock_guard lock(m_mutex);
  m_feeds.push_back(std::move(feed));
}
void FakeRemoteDrive::set_content(std::string key, std::string bytes) {
  std::lock_guard lock(m_mutex);
  m_contents[std::move(key)] = std::move(bytes);
}
// A refusal wins over content set for the same key, in whichever order the two were scripted.
void FakeRemoteDrive::refuse_content(std::string key, std::uint16_t status) {
  std::lock_guard lock(m_mutex);
  m_refusals[std::move(key)] = status;
}
void FakeRemoteDrive::push_send(Result<queue::Prepared> outcome) {
  std::lock_guard lock(m_mutex);
  m_sends.push_back(std::move(outcome));
}
// Passing nullopt is a script too: upload_route then answers that there is no route, instead of
// its default for the drive kind.
void FakeRemoteDrive::set_upload_route(std::optional<std::string> route) {
  std::lock_guard lock(m_mutex);
  m_route = std::move(route);
}

std::vector<std::string> FakeRemoteDrive::calls() const {
  std::lock_guard lock(m_mutex);
  return m_calls;
}

std::vector<std::pair<queue::Action, Op>> FakeRemoteDrive::sent() const {
  std::lock_guard lock(m_mutex);
  return m_sent;
}

std::string FakeRemoteDrive::root_path() const {
  record("root_path");
  return m_real->root_path();
}

void FakeRemoteDrive::set_root_path(std::string_view path) {
  record("set_root_path " + std::string(path));
  m_real->set_root_path(path);
}

// Not recorded, so reading it leaves no trace in calls().
std::optional<std::string> FakeRemoteDrive::root_id() const { return m_real->root_id(); }

asio::awaitable<Result<std::optional<std::string>>> FakeRemoteDrive::resolve_root_path(api::Api) {
  // The coroutine holds its own reference, so the object outlives a caller that drops its pointer
  // while the call is still running. The other coroutines here do the same.
  auto self = std::static_pointer_cast<FakeRemoteDrive>(shared_from_this());
  record("resolve_root_path");
  std::optional<Result<std::optional<std::string>>> answer;
  {
    std::lock_guard lock(m_mutex);
    if (!m_root_answers.empty()) {
      // Copied rather than moved, since the last answer has to stay in the queue. With A and B
      // scripted, the calls give A, B, B and so on.
      answer = m_root_answers.front();
      if (m_root_answers.size() > 1) m_root_answers.pop_front();
    }
  }
  // Asks the real drive directly, because going through root_path() would add a second entry to
  // the log.
  if (!answer) co_return std::optional<std::string>(m_real->root_path());
  // A path moves the real drive's root, so later walks and feeds work from the new place. An error
  // or an empty answer leaves the root as it was.
  if (*answer && **answer) m_real->set_root_path(***answer);
  co_return std::move(*answer);
}

asio::awaitable<Result<Access>> FakeRemoteDrive::rights(api::Api, bool folder_access) {
  auto self = shared_from_this();
  record(std::string("rights ") + (folder_access ? "1" : "0"));
  Result<Access> access = Access{};
  {
    std::lock_guard lock(m_mutex);
    // Copied, so the same answer holds for later calls until set_rights replaces it.
    access = m_rights;
  }
  co_return access;
}

asio::awaitable<Result<std::vector<RemoteEntry>>> FakeRemoteDrive::walk(api::Api, std::string under,
                                                                       drive::remote::ListedReporter listed) {
  auto self = shared_from_this();
  record("walk " + under);
  // The organisation drive returns the folder at `under` itself; a source does not.
  const bool with_under = m_zadedo;
  std::vector<RemoteEntry> out;
  {
    std::lock_guard lock(m_mutex);
    if (m_walk_failure) {
      error::Error failure = std::move(*m_walk_failure);
      // Cleared before returning, so the next walk succeeds again.
      m_walk_failure.reset();
      co_return std::unexpected(std::move(failure));
    }
    // The copy lets the model's entries take the place of the scripted ones below without changing
    // m_tree, and both then pass through the same filter.
    std::vector<RemoteEntry> tree = m_tree;
    if (!m_tree_set && m_model != nullptr) {
      if (const auto* org = dynamic_cast<const drive::remote::ZovovuRazed*>(m_real.get())) {
        tree = m_model->org_entries(org->org_id(), org->folder_id());
      } else {
        // The factories build two kinds of drive, so one that is not the organisation kind is cast
        // to a source without a check. A third kind would need its own branch here and in the
        // other places that cast.
        const auto* source = static_cast<const drive::remote::SourceDrive*>(m_real.get());
        tree = m_model->source_entries(source->space_id(), source->root_path());
      }
    }
    for (const auto& entry : tree) {
      if (!at_or_under(entry.rel_path, under)) continue;
      if (entry.rel_path == under && !with_under) continue;
      out.push_back(entry);
    }
  }
  // Runs after the lock is released, so a reporter may call back into this object. An empty
  // reporter is accepted, and folders are returned but not reported.
  if (listed) {
    for (const auto& entry : out) {
      if (!entry.is_folder) listed(entry);
    }
  }
  co_return out;
}

asio::awaitable<Result<Feed>> FakeRemoteDrive::changes(api::Api, std::optional<std::string> cursor) {
  auto self = shared_from_this();
  // A first call, without a cursor, is logged as "changes -".
  record("changes " + cursor.value_or("-"));
  std::optional<Result<Feed>> next;
  bool from_model = false;
  {
    std::lock_guard lock(m_mutex);
    if (!m_feeds.empty()) {
      // Taken and removed in one locked step, so two calls running at once cannot receive the same
      // feed. A queued feed goes before the model.
      next = std::move(m_feeds.front());
      m_feeds.pop_front();
    }
    from_model = m_model != nullptr;
  }
  if (next) co_return std::move(*next);
  if (from_model) co_return model_feed(cursor);
  co_return Feed{Feed::Page{}};
}

asio::awaitable<Result<std::optional<std::uint16_t>>> FakeRemoteDrive::fetch_to(api::Api, RemoteEntry entry,
                                                                               drive::remote::Sink sink,
                                                                               api::Transfer) {
  auto self = shared_from_this();
  // Must be formed as the tests form it in set_content and refuse_content: the id if there is one,
  // otherwise the relative path.
  const std::string key = entry.id.value_or(entry.rel_path);
  record("fetch_to " + key);
  std::optional<std::string> content;
  std::optional<std::uint16_t> refused;
  {
    std::lock_guard lock(m_mutex);
    if (auto found = m_refusals.find(key); found != m_refusals.end()) refused = found->second;
    if (auto found = m_contents.find(key); found != m_contents.end()) content = found->second;
  }
  // An empty result means the content was delivered; a status means it was refused and the sink
  // saw nothing.
  if (refused) co_return refused;
  if (!content && m_model != nullptr) {
    if (const auto* org = dynamic_cast<const drive::remote::ZovovuRazed*>(m_real.get())) {
      // The model finds organisation files by id, so an entry without one ends as a 404 below.
      if (entry.id) content = m_model->org_content(org->org_id(), *entry.id, entry.version);
    } else {
      const auto* source = static_cast<const drive::remote::SourceDrive*>(m_real.get());
      // A source has no ids: the relative path is turned back into a full one under the root.
      content = m_model->source_content(source->space_id(), source->full(entry.rel_path));
    }
  }
  if (!content) co_return std::optional<std::uint16_t>(404);
  // Chunks of a few bytes, so callers meet more than one.
  constexpr std::size_t kChunk = 7;
  // 22 bytes go out as 7, 7, 7 and 1. Empty content succeeds without one call of the sink.
  for (std::size_t at = 0; at < content->size(); at += kChunk) {
    CO_TRY_VOID(sink(std::string_view(*content).substr(at, kChunk)));
  }
  co_return std::optional<std::uint16_t>{};
}

Result<queue::Action> FakeRemoteDrive::action(const Op& op, const drive::remote::Target& target) const {
  record("action " + std::string(op.kind_name()));
  return m_real->action(op, target);
}

asio::awaitable<Result<queue::Prepared>> FakeRemoteDrive::send(api::Api, queue::Action action, Op op,
                                                               drive::remote::UploadStore, api::Transfer) {
  auto self = shared_from_this();
  record("send " + std::string(op.kind_name()) + " " + action.key);
  std::optional<Result<queue::Prepared>> next;
  bool from_model = false;
  {
    std::lock_guard lock(m_mutex);
    // Stored before the outcome is known, so sent() also lists sends that fail. Copies are kept
    // because both values may be moved into the job below.
    m_sent.emplace_back(action, op);
    if (!m_sends.empty()) {
      next = std::move(m_sends.front());
      m_sends.pop_front();
    }
    from_model = m_model != nullptr;
  }
  if (next) co_return std::move(*next);
  // The job captures `self` as well as `this`, which keeps the object alive while the pool thread
  // runs model_send.
  if (from_model) {
    // It reads an upload's spool file: off the runtime's workers.
    auto job = [self, this, action = std::move(action), op = std::move(op)] { return model_send(action, op); };
    co_return co_await rt::on_pool(std::move(job), rt::Unfinished::Io);
  }
  co_return queue::Prepared{queue::Prepared::Sent{response_of(200, "{}")}};
}

drive::remote::Answered FakeRemoteDrive::answered(const Op& op, std::string_view body) const {
  record("answered " + std::string(op.kind_name()));
  return m_real->answered(op, body);
}

asio::awaitable<std::optional<std::string>> FakeRemoteDrive::upload_route(api::Api api) {
  auto self = shared_from_this();
  record("upload_route");
  // The outer optional says whether a route was scripted, the inner one is the route itself, which
  // may be none.
  std::optional<std::optional<std::string>> route;
  {
    std::lock_guard lock(m_mutex);
    route = m_route;
  }
  if (route) co_return *route;
  (void)api;
  co_return m_zadedo ? std::optional<std::string>("MULTIPART") : std::optional<std::string>("SOURCE");
}

// Asks the model for one feed page and turns the reply into the Feed the engine reads. Called
// without m_mutex held.
Result<Feed> FakeRemoteDrive::model_feed(const std::optional<std::string>& cursor) {
  std::string base;
  if (const auto* org = dynamic_cast<const drive::remote::ZovovuRazed*>(m_real.get())) {
    base = org->base() + "/changes";
  } else {
    base = static_cast<const drive::remote::SourceDrive*>(m_real.get())->base() + "/changes";
  }
  auto [status, body] = m_model->answer("GET", drive::remote::feed_path(base, cursor));
  // Refusals are sorted by status before the body is parsed, so an error body need not be JSON.
  // Statuses not named here, such as 500, come out as Busy.
  if (status == 410) return Feed{Feed::Gone{}};
  if (status == 403 || status == 404) return Feed{Feed::NoAccess{}};
  if (status == 409) return Feed{Feed::NotTracked{}};
  if (status != 200) return Feed{Feed::Busy{}};
  const json page = json::parse(body);
  // Read once, so the changes of one page are made relative to the same root.
  const std::string root = m_real->root_path();
  drive::remote::ChangePage out;
  out.cursor = page.value("cursor", "");
  out.more = page.value("more", false);
  out.scope = page.value("scope", "");
  // The page must hold "changes" and an item must hold "kind"; the other fields fall back to a
  // default or stay empty.
  for (const auto& item : page["changes"]) {
    drive::remote::RemoteChange change;
    const std::string kind = item["kind"];
    // A kind other than MOVE or DELETE counts as an upsert.
    change.kind = kind == "MOVE"     ? drive::remote::ChangeKind::Move
                  : kind == "DELETE" ? drive::remote::ChangeKind::Delete
                                     : drive::remote::ChangeKind::Upsert;
    change.is_folder = item.value("isFolder", false);
    // A path outside the root keeps its full form but gets no relative one: under "/Compta",
    // "/outside.txt" has an empty rel_path, while "/Compta" itself gives "".
    if (const auto path = text_of(item, "path")) {
      change.path = drive::remote::normalize_path(*path);
      change.rel_path = drive::remote::rel_under(root, *path);
    }
    // The old side is placed on its own, so a move across the edge of the root has a relative path
    // on one side and none on the other.
    if (const auto old_path = text_of(item, "oldPath")) {
      change.old_path = drive::remote::normalize_path(*old_path);
      change.old_rel_path = drive::remote::rel_under(root, *old_path);
    }
    change.id = text_of(item, "id");
    change.size = item.value("size", std::uint64_t{0});
    change.sha256 = text_of(item, "sha256");
    // Folders carry no version. For a file versionId is preferred, and etag is used when there is
    // none.
    if (!change.is_folder) {
      change.version = text_of(item, "versionId");
      if (!change.version) change.version = text_of(item, "etag");
    }
    change.walk = item.value("walk", false);
    out.changes.push_back(std::move(change));
  }
  return Feed{Feed::Page{std::move(out)}};
}

// Builds the request that the action stands for and hands it to the model in process. It reads a
// file and blocks, which is why send runs it on the pool.
Result<queue::Prepared> FakeRemoteDrive::model_send(const queue::Action& action, const Op& op) {
  std::string method = action.method.name();
  std::string target = action.path;
  std::string body;
  Headers headers;
  const json unmarked = action.unmarked();
  const auto* org = dynamic_cast<const drive::remote::ZovovuRazed*>(m_real.get());
  if (const auto* upload = op.get<Op::Upload>()) {
    auto bytes = util::read_file(upload->spool);
    // An unreadable spool file ends the send here, before the model has seen a request.
    if (!bytes) return std::unexpected(std::move(bytes).error());
    if (org != nullptr) {
      // The form an upload through the API sends.
      const std::string boundary = "quelt-" + util::uuid_v4_simple();
      // Adds one form part: boundary line, header, blank line, value. The boundary holds a fresh
      // UUID, so the file's bytes are not expected to contain it.
      const auto field = [&](std::string_view name, std::string_view value) {
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n\r\n" +
                std::string(value) + "\r\n";
      };
      if (const auto folder = text_of(unmarked, "folderId")) field("folderId", *folder);
      field("filename", drive::remote::file_name(upload->rel_path));
      // An upload that knows the version it replaces may overwrite; one without a base must fail
      // if the name is taken.
      field("onConflict", upload->base ? "replace" : "fail");
      body += "--" + boundary +
              "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"upload\"\r\n"
              "Content-Type: application/octet-stream\r\n\r\n" +
              *bytes + "\r\n--" + boundary + "--\r\n";
      // The form has its own endpoint, so the action's method and path are replaced here. The
      // source branch below keeps both and sends the bare bytes.
      method = "POST";
      target = org->base() + "/files/upload";
      headers.add("Content-Type", "multipart/form-data; boundary=" + boundary);
    } else {
      body = std::move(*bytes);
      headers.add("Content-Type", "application/octet-stream");
    }
  } else if (method != "DELETE") {
    // Operations without a file send the action's JSON. A DELETE skips this and goes out with no
    // body and no content type.
    body = unmarked.dump();
    headers.add("Content-Type", "application/json");
  }
  auto [status, text] = m_model->answer(std::move(method), std::move(target), std::move(body), std::move(headers));
  api::ApiResponse answer = response_of(status, std::move(text));
  // A refusal is still a result, not an error: a 409 for a taken name, for instance, comes back as
  // a version conflict.
  if (!answer.is_success()) return drive::remote::settle_refusal(std::move(answer));
  return queue::Prepared{queue::Prepared::Sent{std::move(answer)}};
}

}  // namespace quelt::test
