/*
 * Answers chat requests on a FakeService from state in memory, which a test fills through the
 * setters and reads back through the recorded lists. A request meets the offline check, then any
 * queued refusal, then its handler. Handlers and test calls run on different threads and share
 * that state under `m_mutex`, apart from the offline flag, which is read and set without it. Posts
 * and uploads are remembered by idempotency key, so a retry gets the first answer again. Holds
 * park a handler on a condition variable until the test releases it.
 */
#include "support/fake_chat.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace quelt::test {

using nlohmann::json;

FakeChat::FakeChat(FakeService& service, std::string user_id) : m_user_id(std::move(user_id)) { install(service); }

// Each field has a fixed width, so comparing two dates as strings orders them in time, which
// `messages` relies on. 90061 seconds gives "2099-05-02T01:01:01.000Z"; the day stays within May
// below 2678400.
std::string FakeChat::date(int second) {
  return fmt::format("2099-05-{:02}T{:02}:{:02}:{:02}.000Z", 1 + second / 86400, (second / 3600) % 24,
                     (second / 60) % 60, second % 60);
}

// The handlers keep `this`, so the object must stay in place for as long as the service can still
// call them.
void FakeChat::install(FakeService& service) {
  // Out of reach: every route drops the connection unanswered.
  auto route = [this, &service](const char* method, Match match, Handler handler) {
    service.route(method, std::move(match), [this, handler = std::move(handler)](const RecordedRequest& r) {
      if (m_offline.load()) return Response::drop();
      {
        // The lock ends with this block because the handlers take `m_mutex` themselves. A refusal
        // for method and path is used before one for the path alone, one status per request: with
        // 403 queued for "GET /x" and 500 for "/x", the first GET gets 403, the second 500 and the
        // third reaches the handler.
        std::lock_guard lock(m_mutex);
        for (const auto& key : {r.method + " " + r.path, r.path}) {
          if (auto it = m_refusals.find(key); it != m_refusals.end() && !it->second.empty()) {
            const int status = it->second.front();
            it->second.erase(it->second.begin());
            return Response::json(status, R"({"error":"REFUSED"})");
          }
        }
      }
      return handler(r);
    });
  };
  // Holds the map by reference and looks it up per request, so lists set after installation are
  // served too; an organisation without one gets an empty array.
  auto list_of = [this](std::map<std::string, json>& lists) {
    return [this, &lists](const RecordedRequest& r) {
      std::lock_guard lock(m_mutex);
      auto it = lists.find(r.path_params.at("org"));
      return Response::json(200, it == lists.end() ? "[]" : it->second.dump());
    };
  };
  route("GET", Match::pattern("/v1/organisations/{org}/chat/channels"), list_of(m_channels));
  route("GET", Match::pattern("/v1/organisations/{org}/chat/archivedChannels"), list_of(m_archived));
  route("GET", Match::pattern("/v1/organisations/{org}/presence"), [this](const RecordedRequest& r) {
    std::lock_guard lock(m_mutex);
    auto it = m_presence.find(r.path_params.at("org"));
    return Response::json(200, it == m_presence.end() ? R"({"entries":[]})" : it->second.dump());
  });
  route("GET", Match::exact("/v1/me/chat/messages/search"), [this](const RecordedRequest& r) {
    std::unique_lock lock(m_mutex);
    const std::string query = r.param("q").value_or("");
    // Served on the connection's own thread: waiting here holds only this answer back.
    m_search_released.wait(lock, [&] { return m_held_search != query; });
    // Looked up after the wait, so hits set while the search was held are the ones it answers
    // with.
    auto it = m_search_for.find(query);
    return Response::json(200, (it == m_search_for.end() ? m_search : it->second).dump());
  });
  route("GET", Match::exact("/v1/me/chat/unreadSummary"), [this](const RecordedRequest&) {
    std::lock_guard lock(m_mutex);
    return Response::json(200, m_unread.dump());
  });
  route("GET", Match::pattern("/v1/chat/channels/{c}/messages"),
        [this](const RecordedRequest& r) { return messages(r); });
  route("POST", Match::pattern("/v1/chat/channels/{c}/messages"),
        [this](const RecordedRequest& r) { return post_message(r); });
  route("POST", Match::pattern("/v1/chat/channels/{c}/attachments"),
        [this](const RecordedRequest& r) { return post_upload(r); });
  route("POST", Match::pattern("/v1/chat/channels/{c}/read"), [this](const RecordedRequest& r) {
    std::lock_guard lock(m_mutex);
    // Parsing without exceptions: a malformed body is recorded as a discarded value instead of
    // throwing on the connection's thread.
    m_read.push_back(json::parse(r.body, nullptr, false));
    return Response::json(200, "{}");
  });
  route("POST", Match::pattern("/v1/chat/channels/{c}/notificationLevel"), [this](const RecordedRequest& r) {
    std::lock_guard lock(m_mutex);
    m_levels.push_back(json::parse(r.body, nullptr, false));
    return Response::json(200, "{}");
  });
}

void FakeChat::refuse_once(const std::string& path, int status) {
  std::lock_guard lock(m_mutex);
  m_refusals[path].push_back(status);
}

// The key must be spelled as the handler wrapper builds it, method, one space, path. Repeated
// calls queue up and are used in order.
void FakeChat::refuse_once(const std::string& method, const std::string& path, int status) {
  std::lock_guard lock(m_mutex);
  m_refusals[method + " " + path].push_back(status);
}

void FakeChat::set_offline(bool offline) { m_offline.store(offline); }

// Applies to the next post that creates a message; a replayed key or a rejected body leaves it
// armed.
void FakeChat::drop_next_answer() {
  std::lock_guard lock(m_mutex);
  m_drop_next_answer = true;
}

void FakeChat::set_channels(const std::string& organisation, json list) {
  std::lock_guard lock(m_mutex);
  m_channels[organisation] = std::move(list);
}
void FakeChat::set_archived(const std::string& organisation, json list) {
  std::lock_guard lock(m_mutex);
  m_archived[organisation] = std::move(list);
}
void FakeChat::set_search(json hits) {
  std::lock_guard lock(m_mutex);
  m_search = std::move(hits);
}
void FakeChat::set_search_for(const std::string& query, json hits) {
  std::lock_guard lock(m_mutex);
  m_search_for[query] = std::move(hits);
}
void FakeChat::hold_search(const std::string& query) {
  std::lock_guard lock(m_mutex);
  m_held_search = query;
}
void FakeChat::release_search() {
  {
    std::lock_guard lock(m_mutex);
    m_held_search.reset();
  }
  m_search_released.notify_all();
}
void FakeChat::hold_messages(const std::string& channel) {
  std::lock_guard lock(m_mutex);
  m_held_messages = channel;
}
void FakeChat::release_messages() {
  {
    std::lock_guard lock(m_mutex);
    m_held_messages.reset();
  }
  m_messages_released.notify_all();
}
// Counts the reads parked by `hold_messages`. A read is counted only once its page is built, so a
// test that sees it here can change the history without altering that answer.
std::size_t FakeChat::held_messages() const {
  std::lock_guard lock(m_mutex);
  return m_messages_waiting;
}
void FakeChat::hold_posts(bool held) {
  {
    std::lock_guard lock(m_mutex);
    m_posts_held = held;
  }
  // Held posts and held message reads wait on the same condition variable, so all are woken and
  // each checks its own condition again.
  m_messages_released.notify_all();
}
void FakeChat::set_unread(json summary) {
  std::lock_guard lock(m_mutex);
  m_unread = std::move(summary);
}
void FakeChat::set_presence(const std::string& organisation, json answer) {
  std::lock_guard lock(m_mutex);
  m_presence[organisation] = std::move(answer);
}

// Goes into the history only; `created` lists just what arrived by POST.
void FakeChat::add(json message) {
  std::lock_guard lock(m_mutex);
  m_history[message.value("channelId", "")].push_back(std::move(message));
}

// Takes the lock once per message through `add`, so it must not be called with `m_mutex` held, and
// a concurrent read may see part of the batch.
void FakeChat::add_many(const std::string& channel, const std::string& prefix, int count, int first_second) {
  for (int i = 0; i < count; ++i) {
    add(json{{"id", fmt::format("{}{}", prefix, i)},
             {"channelId", channel},
             {"creationDate", date(first_second + i)},
             {"senderId", m_user_id},
             {"body", fmt::format("message {}", i)}});
  }
}

std::vector<json> FakeChat::history(const std::string& channel) const {
  std::lock_guard lock(m_mutex);
  auto it = m_history.find(channel);
  return it == m_history.end() ? std::vector<json>{} : it->second;
}
std::vector<json> FakeChat::created() const {
  std::lock_guard lock(m_mutex);
  return m_created;
}
std::vector<std::string> FakeChat::uploads() const {
  std::lock_guard lock(m_mutex);
  return m_uploads;
}
std::vector<json> FakeChat::read_markers() const {
  std::lock_guard lock(m_mutex);
  return m_read;
}
std::vector<json> FakeChat::levels() const {
  std::lock_guard lock(m_mutex);
  return m_levels;
}

Response FakeChat::messages(const RecordedRequest& request) {
  std::unique_lock lock(m_mutex);
  const std::string channel = request.path_params.at("c");
  // Sorted as a copy, newest first, leaving the stored history in arrival order; the stable sort
  // keeps that order among equal dates.
  auto history = m_history[channel];
  std::stable_sort(history.begin(), history.end(), [](const json& a, const json& b) {
    return a.value("creationDate", "") > b.value("creationDate", "");
  });
  std::size_t limit = 50;
  if (auto text = request.param("limit")) limit = std::size_t(std::stoul(*text));
  const auto before = request.param("before");
  json page = json::array();
  for (const auto& m : history) {
    if (page.size() >= limit) break;
    // Strictly older than `before`, so a message dated exactly there is left out. With messages at
    // seconds 1, 2 and 3, a limit of 2 returns 3 and 2, and `before` set to the date of 2 then
    // returns 1.
    if (before && !(m.value("creationDate", "") < *before)) continue;
    page.push_back(m);
  }
  if (m_held_messages == channel) {
    // Served on the connection's own thread: waiting here holds only this answer back.
    ++m_messages_waiting;
    m_messages_released.wait(lock, [&] { return m_held_messages != channel; });
    --m_messages_waiting;
  }
  return Response::json(200, page.dump());
}

Response FakeChat::post_upload(const RecordedRequest& request) {
  std::lock_guard lock(m_mutex);
  const auto key = request.headers.get("idempotency-key").value_or("");
  // Uploads and posts share `m_answers`, so a key used for one would be replayed for the other. A
  // replay records no second upload.
  if (auto it = m_answers.find(key); it != m_answers.end()) return Response::json(200, it->second);
  m_uploads.push_back(request.body);
  std::string answer = json{{"id", fmt::format("att-{}", ++m_next_id)}}.dump();
  m_answers[key] = answer;
  return Response::json(200, answer);
}

Response FakeChat::post_message(const RecordedRequest& request) {
  std::unique_lock lock(m_mutex);
  // Waits before anything is read or stored, so a held post leaves no message behind until it is
  // let through.
  m_messages_released.wait(lock, [&] { return !m_posts_held; });
  const auto key = request.headers.get("idempotency-key").value_or("");
  if (auto it = m_answers.find(key); it != m_answers.end()) return Response::json(200, it->second);
  json sent = json::parse(request.body, nullptr, false);
  if (!sent.is_object()) return Response::json(400, R"({"error":"BAD_BODY"})");
  const std::string channel = request.path_params.at("c");
  // The number comes from the counter uploads use too: after "att-4" the next message is "srv-5".
  json message = {{"id", fmt::format("srv-{}", ++m_next_id)},
                  {"channelId", channel},
                  {"creationDate", date(++m_clock)},
                  {"body", sent.value("body", "")},
                  {"senderId", m_user_id},
                  {"clientKey", sent.value("clientKey", "")}};
  if (sent.contains("attachmentIds")) message["attachmentIds"] = sent["attachmentIds"];
  m_created.push_back(message);
  m_history[channel].push_back(message);
  m_answers[key] = message.dump();
  // Dropped only after the message and its answer are stored, as when a reply is lost on the way
  // back: a retry with the same key gets this message rather than creating a second. The exchange
  // clears the flag, so only one answer is lost.
  if (std::exchange(m_drop_next_answer, false)) return Response::drop();
  return Response::json(200, m_answers[key]);
}

}  // namespace quelt::test
