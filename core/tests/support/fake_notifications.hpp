// The notification routes of the fake Quelt service, for one user: the feed by offset and limit, its
// unread count, the PATCH view marks and the notification preferences. The feed is kept newest
// first, as the test gives it; marks add the user to the "viewers" of the notification.
//
//   test::FakeService service;
//   test::FakeNotifications feed(service, "u1");
//   feed.set_feed({test::FakeNotifications::make("n2", "2026-01-02T10:00:00Z"), ...});
//   feed.set_unread(7);
//   ... the client reads pages, marks, counts ...
//   EXPECT_EQ(feed.views(), std::vector<std::string>{"n2"});
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_service.hpp"

namespace quelt::test {

class FakeNotifications {
 public:
  // Routes the service's notification paths of `user_id`.
  FakeNotifications(FakeService& service, std::string user_id);

  // {"id", "date", "title", "content", "organisationId"} and, when given, "kind".
  static nlohmann::json make(std::string id, std::string date, std::optional<std::string> kind = {},
                             std::string organisation_id = "o1");
  // An RFC 3339 UTC date `seconds_ago` before now.
  static std::string date_ago(std::int64_t seconds_ago);

  // The whole feed, newest first.
  void set_feed(std::vector<nlohmann::json> feed);
  // One more notification, the newest.
  void add(nlohmann::json notification);
  // The count "/unreadCount" answers; none: the feed's notifications without the user as viewer.
  void set_unread(std::optional<std::int64_t> count);
  // The answer of "/v1/users/{id}/notification-preferences".
  void set_preferences(std::string body, int status = 200);
  // "realtime" enabled for these kinds, "locked" for none.
  static std::string preferences_for(const std::vector<std::string>& kinds);
  // Marks of this id are answered with this status; a mark of an unknown id gets 404.
  void refuse_view(std::string id, int status);

  // Ids marked by single view marks, in order (refused ones included); marks of everything.
  std::vector<std::string> views() const;
  int view_alls() const;
  // Page requests (offset, limit) received.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pages() const;
  int preference_requests() const;

 private:
  struct State;
  std::shared_ptr<State> m_state;
};

}  // namespace quelt::test
