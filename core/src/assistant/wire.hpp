// What the assistant reads from the server, decoded strictly: its status with the organisations it
// may search, a page of the conversation, and proposal cards; and the small request rules every
// assistant read shares (the success check, the offline turn, the card address).
//
// Strict: a key given twice, a missing required key or a value of another JSON type makes the whole
// body undecodable (Json); keys not listed are ignored.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api.hpp"
#include "result.hpp"

namespace quelt::assistant {

struct Organisation {
  std::string id;
  std::string name;
  bool operator==(const Organisation&) const = default;
};

// The body of GET "/v1/me/assistant".
struct Status {
  bool enabled = false;
  bool healthy = false;
  std::int64_t remaining_today = 0;
  std::vector<Organisation> organisations;
  bool voice = false;  // false when absent
  bool demo = false;   // false when absent
  bool offline = false;  // never read: set on the stored copy served without the server
  bool operator==(const Status&) const = default;
};

// One message of a conversation page.
struct PageMessage {
  std::string id;
  std::string role;
  std::optional<std::string> text;
  std::optional<std::string> state;
  std::optional<nlohmann::json> proposal;  // any JSON value; null counts as absent
  std::optional<std::string> created_at;   // RFC 3339
  bool operator==(const PageMessage&) const = default;
};

// The body of GET "/v1/me/assistant/conversation?limit=100".
struct Page {
  std::vector<PageMessage> messages;
  bool operator==(const Page&) const = default;
};

inline constexpr std::string_view kConversationPage = "/v1/me/assistant/conversation?limit=100";
inline constexpr const char* kOfflineSentence = "Hors ligne : QueltAI revient avec le réseau.";

Result<Status> decode_status(std::string_view body);
Result<Page> decode_page(std::string_view body);

// ---- Proposal cards ----

struct Proposal {
  std::string id;
  std::string kind;  // empty when absent or not a string
  std::string state;
  std::int64_t version = 0;
  std::optional<std::string> title;
  nlohmann::json raw;  // the whole card object
  bool operator==(const Proposal&) const = default;
};

struct ProposalReply {
  std::uint16_t status = 0;
  std::optional<std::string> error;  // at most 120 characters
  std::optional<Proposal> proposal;
};

// "/v1/me/assistant/proposals/{id}{suffix}" for an id of 1 to 80 ASCII letters, digits, "-" or "_";
// InvalidInput "QueltAI : identifiant de carte invalide" otherwise.
Result<std::string> proposal_path(std::string_view id, std::string_view suffix);
// The card under "proposal": string "id" and "state" and an integer "version" in the signed 64-bit
// range required; none otherwise.
std::optional<Proposal> proposal_of(const nlohmann::json& value);
// Never fails: a body that is not JSON gives the status alone.
ProposalReply reply_of(const api::ApiResponse& response);

// 200 to 299 pass; otherwise InvalidResponse "{context} : HTTP {status}".
Result<void> expect_success(const api::ApiResponse& response, std::string_view context);
// A transport failure (Network) becomes Offline with the sentence; everything else passes.
Result<api::ApiResponse> online(Result<api::ApiResponse> outcome, const char* sentence);

}  // namespace quelt::assistant
