/*
 * Answers the notification routes of one user from an in-memory feed that the test can change
 * between requests. The constructor registers handlers on the given service, and each shares one
 * State with this object through a shared_ptr. Handlers and test methods lock the State's mutex,
 * so they may run on different threads. View marks change the feed itself, which later pages and
 * computed unread counts then reflect, while requests are recorded for the test to check.
 */
#include "support/fake_notifications.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <mutex>
#include <utility>

namespace quelt::test {

struct FakeNotifications::State {
  std::string user_id;
  std::mutex mutex;
  std::vector<nlohmann::json> feed;
  // When set, this count is answered instead of one computed from the feed, so it can exceed the
  // feed's size.
  std::optional<std::int64_t> unread;
  std::string preferences = R"({"preferences":[]})";
  int preferences_status = 200;
  int preference_requests = 0;
  std::map<std::string, int> refusals;
  std::vector<std::string> views;
  int view_alls = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pages;

  // Accepts a notification without a "viewers" array and skips array items that are not objects,
  // since the feed is whatever JSON the test supplied.
  bool viewed(const nlohmann::json& n) const {
    auto viewers = n.find("viewers");
    if (viewers == n.end() || !viewers->is_array()) return false;
    return std::any_of(viewers->begin(), viewers->end(), [this](const nlohmann::json& v) {
      return v.is_object() && v.value("userId", std::string()) == user_id;
    });
  }
  // Marking twice adds one viewer only, and existing viewers stay. A "viewers" value that is not
  // an array is replaced by one.
  void mark(nlohmann::json& n) {
    if (viewed(n)) return;
    if (!n.contains("viewers") || !n["viewers"].is_array()) n["viewers"] = nlohmann::json::array();
    n["viewers"].push_back({{"userId", user_id}});
  }
};

namespace {

// A missing, non-numeric or out-of-range parameter yields the fallback. std::stoull stops at the
// first non-digit, so "12x" gives 12.
std::uint64_t number(const RecordedRequest& r, std::string_view name, std::uint64_t fallback) {
  auto text = r.param(name);
  if (!text) return fallback;
  try {
    return std::stoull(*text);
  } catch (...) {
    return fallback;
  }
}

}  // namespace

FakeNotifications::FakeNotifications(FakeService& service, std::string user_id)
    : m_state(std::make_shared<State>()) {
  m_state->user_id = user_id;
  const std::string base = "/v1/users/" + user_id + "/notifications";
  // The handlers capture this copy, not the object, so they stay valid if the service outlives it.
  auto state = m_state;
  service.route("GET", base, [state](const RecordedRequest& r) {
    std::lock_guard lock(state->mutex);
    const auto offset = number(r, "offset", 0);
    const auto limit = number(r, "limit", 50);
    // Records the values in use, so a request without parameters appears as (0, 50).
    state->pages.emplace_back(offset, limit);
    auto page = nlohmann::json::array();
    // Stops at the end of the feed: with 3 notifications, offset 2 and limit 2 return one. An
    // offset past the end returns an empty array, still with 200.
    for (std::size_t i = offset; i < state->feed.size() && i < offset + limit; ++i) page.push_back(state->feed[i]);
    return Response::json(200, page.dump());
  });
  service.route("GET", base + "/unreadCount", [state](const RecordedRequest&) {
    std::lock_guard lock(state->mutex);
    std::int64_t count = 0;
    if (state->unread) {
      count = *state->unread;
    } else {
      for (const auto& n : state->feed) count += state->viewed(n) ? 0 : 1;
    }
    return Response::json(200, std::to_string(count));
  });
  service.route("PATCH", base + "/viewAll", [state](const RecordedRequest&) {
    std::lock_guard lock(state->mutex);
    ++state->view_alls;
    for (auto& n : state->feed) state->mark(n);
    // An unset count stays unset; it is computed as 0 now that everything is marked.
    if (state->unread) state->unread = 0;
    return Response::json(200, "{}");
  });
  service.route("PATCH", Match::pattern(base + "/{id}/view"), [state](const RecordedRequest& r) {
    std::lock_guard lock(state->mutex);
    const std::string& id = r.path_params.at("id");
    // Recorded before any check, so unknown ids are listed as well as refused ones.
    state->views.push_back(id);
    // A refusal comes before the lookup, applies even to an id not in the feed, and leaves the
    // notification unmarked.
    if (auto refused = state->refusals.find(id); refused != state->refusals.end())
      return Response::json(refused->second, R"({"error":"REFUSED"})");
    auto it = std::find_if(state->feed.begin(), state->feed.end(),
                           [&id](const nlohmann::json& n) { return n.value("id", std::string()) == id; });
    if (it == state->feed.end()) return Response::json(404, R"({"error":"NOT_FOUND"})");
    // Must precede mark(), after which the notification always counts as viewed. With a count of
    // 7, marking the same id twice gives 6, not 5.
    if (!state->viewed(*it) && state->unread && *state->unread > 0) --*state->unread;
    state->mark(*it);
    return Response::json(200, "{}");
  });
  service.route("GET", "/v1/users/" + user_id + "/notification-preferences", [state](const RecordedRequest&) {
    std::lock_guard lock(state->mutex);
    ++state->preference_requests;
    return Response::json(state->preferences_status, state->preferences);
  });
}

nlohmann::json FakeNotifications::make(std::string id, std::string date, std::optional<std::string> kind,
                                       std::string organisation_id) {
  nlohmann::json n = {{"id", id},
                      {"date", std::move(date)},
                      {"title", "Titre " + id},
                      {"content", "Contenu " + id},
                      {"organisationId", std::move(organisation_id)}};
  // Without a kind the key is absent, not null.
  if (kind) n["kind"] = *kind;
  return n;
}

// A negative argument gives a future date. The text takes 20 characters for a four-digit year,
// within the buffer.
std::string FakeNotifications::date_ago(std::int64_t seconds_ago) {
  const std::time_t at = std::time(nullptr) - seconds_ago;
  std::tm utc{};
  gmtime_r(&at, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// Keeps a count fixed by set_unread and the recorded requests.
void FakeNotifications::set_feed(std::vector<nlohmann::json> feed) {
  std::lock_guard lock(m_state->mutex);
  m_state->feed = std::move(feed);
}

// Inserting in front shifts the others by one, so a client paging by offset sees the last item of
// its previous page again. A fixed unread count does not rise.
void FakeNotifications::add(nlohmann::json notification) {
  std::lock_guard lock(m_state->mutex);
  m_state->feed.insert(m_state->feed.begin(), std::move(notification));
}

void FakeNotifications::set_unread(std::optional<std::int64_t> count) {
  std::lock_guard lock(m_state->mutex);
  m_state->unread = count;
}

// The body is sent as given, so it may be malformed JSON.
void FakeNotifications::set_preferences(std::string body, int status) {
  std::lock_guard lock(m_state->mutex);
  m_state->preferences = std::move(body);
  m_state->preferences_status = status;
}

// Returns a body for set_preferences; no kinds gives an empty list, the same as the initial
// answer.
std::string FakeNotifications::preferences_for(const std::vector<std::string>& kinds) {
  auto list = nlohmann::json::array();
  for (const auto& kind : kinds)
    list.push_back({{"kind", kind}, {"realtime", {{"enabled", true}, {"locked", false}}}});
  return nlohmann::json{{"preferences", list}}.dump();
}

// Stays in force for every later mark of this id; another call replaces the status.
void FakeNotifications::refuse_view(std::string id, int status) {
  std::lock_guard lock(m_state->mutex);
  m_state->refusals[std::move(id)] = status;
}

std::vector<std::string> FakeNotifications::views() const {
  std::lock_guard lock(m_state->mutex);
  return m_state->views;
}

int FakeNotifications::view_alls() const {
  std::lock_guard lock(m_state->mutex);
  return m_state->view_alls;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> FakeNotifications::pages() const {
  std::lock_guard lock(m_state->mutex);
  return m_state->pages;
}

int FakeNotifications::preference_requests() const {
  std::lock_guard lock(m_state->mutex);
  return m_state->preference_requests;
}

}  // namespace quelt::test
