#include "support/fake_remote_drive.hpp"

#include "drive/remote/source.hpp"
#include "drive/remote/zovovu.hpp"

namespace quelt::test {
namespace {

using drive::remote::Access;
using drive::remote::Feed;
using drive::remote::Op;
using drive::remote::RemoteEntry;

bool at_or_under(std::string_view path, std::string_view root) {
  return root.empty() || path == root || (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/');
}

}  // namespace

std::shared_ptr<FakeRemoteDrive> FakeRemoteDrive::zadedo(std::string org_id, std::string space_id,
                                                         std::string folder_id, std::string_view root_path) {
  return std::make_shared<FakeRemoteDrive>(
      Token{}, drive::remote::ZovovuRazed::create(std::move(org_id), std::move(space_id), std::move(folder_id), root_path));
}

std::shared_ptr<FakeRemoteDrive> FakeRemoteDrive::source(std::string space_id, std::string_view root_path) {
  return std::make_shared<FakeRemoteDrive>(Token{}, drive::remote::SourceDrive::create(std::move(space_id), root_path));
}

FakeRemoteDrive::FakeRemoteDrive(Token, std::shared_ptr<drive::remote::RemoteDrive> real)
    : m_real(std::move(real)),
      m_zadedo(dynamic_cast<drive::remote::ZovovuRazed*>(m_real.get()) != nullptr),
      m_rights(Access{drive::remote::Rights{true, true, true}, false}) {}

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
void FakeRemoteDrive::set_tree(std::vector<RemoteEntry> entries) {
  std::lock_guard lock(m_mutex);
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
void FakeRemoteDrive::refuse_content(std::string key, std::uint16_t status) {
  std::lock_guard lock(m_mutex);
  m_refusals[std::move(key)] = status;
}
void FakeRemoteDrive::push_send(Result<queue::Prepared> outcome) {
  std::lock_guard lock(m_mutex);
  m_sends.push_back(std::move(outcome));
}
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

std::optional<std::string> FakeRemoteDrive::root_id() const { return m_real->root_id(); }

asio::awaitable<Result<std::optional<std::string>>> FakeRemoteDrive::resolve_root_path(api::Api) {
  auto self = std::static_pointer_cast<FakeRemoteDrive>(shared_from_this());
  record("resolve_root_path");
  std::optional<Result<std::optional<std::string>>> answer;
  {
    std::lock_guard lock(m_mutex);
    if (!m_root_answers.empty()) {
      answer = m_root_answers.front();
      if (m_root_answers.size() > 1) m_root_answers.pop_front();
    }
  }
  if (!answer) co_return std::optional<std::string>(m_real->root_path());
  if (*answer && **answer) m_real->set_root_path(***answer);
  co_return std::move(*answer);
}

asio::awaitable<Result<Access>> FakeRemoteDrive::rights(api::Api, bool folder_access) {
  auto self = shared_from_this();
  record(std::string("rights ") + (folder_access ? "1" : "0"));
  Result<Access> access = Access{};
  {
    std::lock_guard lock(m_mutex);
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
      m_walk_failure.reset();
      co_return std::unexpected(std::move(failure));
    }
    for (const auto& entry : m_tree) {
      if (!at_or_under(entry.rel_path, under)) continue;
      if (entry.rel_path == under && !with_under) continue;
      out.push_back(entry);
    }
  }
  if (listed) {
    for (const auto& entry : out) {
      if (!entry.is_folder) listed(entry);
    }
  }
  co_return out;
}

asio::awaitable<Result<Feed>> FakeRemoteDrive::changes(api::Api, std::optional<std::string> cursor) {
  auto self = shared_from_this();
  record("changes " + cursor.value_or("-"));
  Result<Feed> next = Feed{Feed::Page{}};
  {
    std::lock_guard lock(m_mutex);
    if (!m_feeds.empty()) {
      next = std::move(m_feeds.front());
      m_feeds.pop_front();
    }
  }
  co_return next;
}

asio::awaitable<Result<std::optional<std::uint16_t>>> FakeRemoteDrive::fetch_to(api::Api, RemoteEntry entry,
                                                                               drive::remote::Sink sink,
                                                                               api::Transfer) {
  auto self = shared_from_this();
  const std::string key = entry.id.value_or(entry.rel_path);
  record("fetch_to " + key);
  std::optional<std::string> content;
  std::optional<std::uint16_t> refused;
  {
    std::lock_guard lock(m_mutex);
    if (auto found = m_refusals.find(key); found != m_refusals.end()) refused = found->second;
    if (auto found = m_contents.find(key); found != m_contents.end()) content = found->second;
  }
  if (refused) co_return refused;
  if (!content) co_return std::optional<std::uint16_t>(404);
  // Chunks of a few bytes, so callers meet more than one.
  constexpr std::size_t kChunk = 7;
  for (std::size_t at = 0; at < content->size(); at += kChunk) {
    auto fed = sink(std::string_view(*content).substr(at, kChunk));
    if (!fed) co_return std::unexpected(std::move(fed).error());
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
  Result<queue::Prepared> next =
      queue::Prepared{queue::Prepared::Sent{api::ApiResponse{200, {}, std::make_shared<const std::string>("{}")}}};
  {
    std::lock_guard lock(m_mutex);
    m_sent.emplace_back(action, op);
    if (!m_sends.empty()) {
      next = std::move(m_sends.front());
      m_sends.pop_front();
    }
  }
  co_return next;
}

drive::remote::Answered FakeRemoteDrive::answered(const Op& op, std::string_view body) const {
  record("answered " + std::string(op.kind_name()));
  return m_real->answered(op, body);
}

asio::awaitable<std::optional<std::string>> FakeRemoteDrive::upload_route(api::Api api) {
  auto self = shared_from_this();
  record("upload_route");
  std::optional<std::optional<std::string>> route;
  {
    std::lock_guard lock(m_mutex);
    route = m_route;
  }
  if (route) co_return *route;
  (void)api;
  co_return m_zadedo ? std::optional<std::string>("MULTIPART") : std::optional<std::string>("SOURCE");
}

}  // namespace quelt::test
