// The discussions routes of the fake Quelt service: channel lists per organisation, a message
// history per channel served in pages honouring "limit" and "before", uploads and messages kept
// once per idempotency key (a repeat gets the first answer), read markers, the unread summary,
// presence and the notification level. Installed on a FakeService; the test scripts failures
// with the service's own one-shot answers (enqueue), which come before these routes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_service.hpp"

namespace quelt::test {

class FakeChat {
 public:
  explicit FakeChat(FakeService& service, std::string user_id = "u2");
  // (Re)installs the routes, after the service was brought back.
  void install(FakeService& service);

  void set_channels(const std::string& organisation, nlohmann::json list);
  void set_archived(const std::string& organisation, nlohmann::json list);
  void set_search(nlohmann::json hits);
  // The hits for one query as the service receives it ("q"); other queries get set_search's.
  void set_search_for(const std::string& query, nlohmann::json hits);
  // Searches for `query` wait unanswered until release_search (answered then, in arrival order).
  void hold_search(const std::string& query);
  void release_search();
  // Pages of `channel` are taken at once, then wait unsent until release_messages: the answer is
  // the history as it was when the request came in.
  void hold_messages(const std::string& channel);
  void release_messages();
  // Page answers now held back.
  std::size_t held_messages() const;
  // New messages wait, not yet stored, until the hold is lifted.
  void hold_posts(bool held);
  void set_unread(nlohmann::json summary);
  void set_presence(const std::string& organisation, nlohmann::json answer);
  // The next request to that exact path gets `status` (once per call), the other paths of the same
  // route their usual answer.
  void refuse_once(const std::string& path, int status);
  // The same for requests of that method only ("POST"), the other methods answered as usual.
  void refuse_once(const std::string& method, const std::string& path, int status);
  // While offline every discussions route drops the connection unanswered.
  void set_offline(bool offline);
  // The next new message is stored, then its connection dropped before the answer.
  void drop_next_answer();
  // Adds to a channel's history (its "channelId" names the channel).
  void add(nlohmann::json message);
  // `count` messages "{prefix}{i}" dated second by second from `first` on (an ISO date ending in "Z").
  void add_many(const std::string& channel, const std::string& prefix, int count, int first_second);

  // What the service holds and was sent.
  std::vector<nlohmann::json> history(const std::string& channel) const;
  std::vector<nlohmann::json> created() const;      // messages created by POSTs, in order
  std::vector<std::string> uploads() const;         // upload bodies, in order of first arrival
  std::vector<nlohmann::json> read_markers() const;  // bodies of read POSTs, in order
  std::vector<nlohmann::json> levels() const;        // bodies of notification-level POSTs

  // "2099-05-01T00:00:00.000Z" plus `second` seconds: ahead of now, so pruning keeps them by age.
  static std::string date(int second);

 private:
  Response messages(const RecordedRequest& request);
  Response post_message(const RecordedRequest& request);
  Response post_upload(const RecordedRequest& request);

  std::string m_user_id;
  mutable std::mutex m_mutex;
  std::map<std::string, nlohmann::json> m_channels;
  std::map<std::string, nlohmann::json> m_archived;
  std::map<std::string, nlohmann::json> m_presence;
  nlohmann::json m_search = nlohmann::json::array();
  std::map<std::string, nlohmann::json> m_search_for;
  std::optional<std::string> m_held_search;
  std::condition_variable m_search_released;
  std::optional<std::string> m_held_messages;
  std::size_t m_messages_waiting = 0;
  std::condition_variable m_messages_released;
  bool m_posts_held = false;
  nlohmann::json m_unread = nlohmann::json::object();
  std::map<std::string, std::vector<nlohmann::json>> m_history;
  std::map<std::string, std::string> m_answers;  // idempotency key -> first answer
  std::vector<nlohmann::json> m_created;
  std::vector<std::string> m_uploads;
  std::vector<nlohmann::json> m_read;
  std::vector<nlohmann::json> m_levels;
  std::map<std::string, std::vector<int>> m_refusals;  // "{method} {path}" or path -> statuses still to give
  std::atomic<bool> m_offline{false};
  bool m_drop_next_answer = false;
  int m_next_id = 0;
  int m_clock = 100'000;  // seconds after the base date of the messages the service creates
};

}  // namespace quelt::test
