// The assistant's side of the fake Quelt service: its routes and the bodies it answers with, each
// scriptable per test on a test::FakeService.
//
//   test::FakeAssistant assistant(service);
//   assistant.status(Response::json(200, test::FakeAssistant::status_json({{"o1", "Acme"}})));
//   assistant.page({{{"id", "m1"}, {"role", "user"}, {"text", "Bonjour"}}});
//   assistant.stream_answers();                         // every question POST gets a fresh stream
//   auto stream = service.wait_for_stream(0, 20s);
//   stream->send(test::FakeAssistant::event("delta", R"({"text":"Bon"})"));
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/fake_service.hpp"

namespace quelt::test {

class FakeAssistant {
 public:
  static constexpr const char* kStatus = "/v1/me/assistant";
  static constexpr const char* kConversation = "/v1/me/assistant/conversation";
  static constexpr const char* kMessages = "/v1/me/assistant/conversation/messages";
  static constexpr const char* kProposals = "/v1/me/assistant/proposals/";

  explicit FakeAssistant(FakeService& service) : m_service(service) {}

  // GET "/v1/me/assistant".
  void status(Response response) { m_service.route("GET", kStatus, std::move(response)); }
  // GET of the conversation page.
  void conversation(Response response) { m_service.route("GET", kConversation, std::move(response)); }
  // 200 with {"messages": messages}.
  void page(nlohmann::json messages) { conversation(Response::json(200, page_json(std::move(messages)))); }
  // The question POST: every answer a new stream the test feeds (FakeService::wait_for_stream).
  void stream_answers() { m_service.route("POST", kMessages, Response::event_stream()); }
  void answer(Response response) { m_service.route("POST", kMessages, std::move(response)); }
  void answer_once(Response response) { m_service.enqueue("POST", kMessages, std::move(response)); }
  // A card's read, or its "/confirm" or "/cancel" with the suffix.
  void card(std::string_view id, std::string_view suffix, std::string method, Response response) {
    m_service.route(std::move(method), std::string(kProposals) + std::string(id) + std::string(suffix),
                    std::move(response));
  }

  std::vector<RecordedRequest> questions() const { return m_service.requests_to("POST", kMessages); }
  std::vector<RecordedRequest> page_reads() const { return m_service.requests_to("GET", kConversation); }

  static std::string status_json(const std::vector<std::pair<std::string, std::string>>& organisations,
                                 std::int64_t remaining = 10, bool enabled = true, bool healthy = true) {
    nlohmann::json orgs = nlohmann::json::array();
    for (const auto& [id, name] : organisations) orgs.push_back({{"id", id}, {"name", name}});
    return nlohmann::json{{"enabled", enabled}, {"healthy", healthy}, {"remainingToday", remaining}, {"organisations", orgs}}
        .dump();
  }
  // One message of the conversation page ("user" or "assistant"), with its proposal's id when given.
  static nlohmann::json message(std::string_view id, std::string_view role, std::string_view text,
                                std::string_view proposal = {}) {
    nlohmann::json m{{"id", id}, {"role", role}, {"text", text}};
    if (!proposal.empty()) m["proposal"] = {{"id", proposal}};
    return m;
  }
  // A card as its read answers it; no "title" member when `title` is empty.
  static std::string card_json(std::string_view id, std::string_view state, std::int64_t version,
                               std::string_view title = {}) {
    nlohmann::json card{{"id", id}, {"state", state}, {"version", version}, {"kind", "invoice"}};
    if (!title.empty()) card["title"] = title;
    return nlohmann::json{{"proposal", std::move(card)}}.dump();
  }
  static std::string page_json(nlohmann::json messages) { return nlohmann::json{{"messages", std::move(messages)}}.dump(); }
  // One server-sent event block.
  static std::string event(std::string_view name, std::string_view data) {
    return "event: " + std::string(name) + "\ndata: " + std::string(data) + "\n\n";
  }

 private:
  FakeService& m_service;
};

}  // namespace quelt::test
