// Strict decoding of the assistant's server records, and its request rules.
#include "assistant/wire.hpp"

#include <fmt/format.h>

#include <limits>

#include "util/json.hpp"
#include "util/utf8.hpp"

namespace quelt::assistant {

namespace {

constexpr std::string_view kBadCardId = "QueltAI : identifiant de carte invalide";
// Counted in bytes, which equal characters here because `is_card_id_char` admits ASCII only.
constexpr std::size_t kCardIdMax = 80;
constexpr std::size_t kReplyErrorMax = 120;

error::Error json_error(std::string text) { return error::Error(error::JsonError(std::move(text))); }

Result<void> require_object(const nlohmann::json& value, std::string_view what) {
  if (!value.is_object()) return std::unexpected(json_error(fmt::format("{}: not an object", what)));
  return {};
}

// The first bad member fails the message, and through `decode_page` the whole page, so a partly
// decoded page is never stored.
Result<PageMessage> decode_message(const nlohmann::json& value) {
  TRY_VOID(require_object(value, "conversation message"));
  PageMessage message;
  message.id = TRY(util::require_string(value, "id"));
  message.role = TRY(util::require_string(value, "role"));
  message.text = TRY(util::get_string_or_null(value, "text"));
  message.state = TRY(util::get_string_or_null(value, "state"));
  // The value is kept whatever its type; `card_id` checks its shape later. A malformed card
  // therefore costs the message its card id, not the page.
  if (auto it = value.find("proposal"); it != value.end() && !it->is_null()) message.proposal = *it;
  message.created_at = TRY(util::get_string_or_null(value, "createdAt"));
  return message;
}

// Explicit ranges rather than `isalnum`, so the result does not depend on the locale and the bytes
// of non-ASCII letters are refused.
bool is_card_id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// A JSON integer token in the signed 64-bit range; a fraction or a string is not one.
std::optional<std::int64_t> signed_integer(const nlohmann::json& value) {
  // In nlohmann::json `is_number_integer` is also true for unsigned values, and the parser stores
  // non-negative integers as unsigned. So -5 is taken here and 7 by the branch below.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    // The comparison is made unsigned, before the cast: 9223372036854775807 passes, while
    // 9223372036854775808 gives none instead of wrapping to a negative number.
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  return std::nullopt;
}

}  // namespace

Result<Status> decode_status(std::string_view body) {
  auto doc = TRY(util::parse_strict(body));
  TRY_VOID(require_object(doc, "assistant status"));
  Status status;
  status.enabled = TRY(util::require_bool(doc, "enabled"));
  status.healthy = TRY(util::require_bool(doc, "healthy"));
  status.remaining_today = TRY(util::require_i64(doc, "remainingToday"));
  // The array must be present but may be empty; one organisation without a text id or name fails
  // the whole status.
  const auto* organisations = TRY(util::require_array(doc, "organisations"));
  status.organisations.reserve(organisations->size());
  for (const auto& org : *organisations) {
    TRY_VOID(require_object(org, "organisation"));
    Organisation o;
    o.id = TRY(util::require_string(org, "id"));
    o.name = TRY(util::require_string(org, "name"));
    status.organisations.push_back(std::move(o));
  }
  status.voice = TRY(util::get_bool(doc, "voice")).value_or(false);
  status.demo = TRY(util::get_bool(doc, "demo")).value_or(false);
  return status;
}

Result<Page> decode_page(std::string_view body) {
  auto doc = TRY(util::parse_strict(body));
  TRY_VOID(require_object(doc, "conversation page"));
  const auto* messages = TRY(util::require_array(doc, "messages"));
  Page page;
  page.messages.reserve(messages->size());
  for (const auto& m : *messages) page.messages.push_back(TRY(decode_message(m)));
  return page;
}

Result<std::string> proposal_path(std::string_view id, std::string_view suffix) {
  // The id enters the path unescaped, so "/", "?" and "%" must be kept out. The empty test is
  // needed because `all_of` is true for an empty range.
  const bool valid = !id.empty() && id.size() <= kCardIdMax && std::all_of(id.begin(), id.end(), is_card_id_char);
  if (!valid) return std::unexpected(error::Error::invalid_input(std::string(kBadCardId)));
  return fmt::format("/v1/me/assistant/proposals/{}{}", id, suffix);
}

// Takes the object that holds the card, not the card itself. Unlike the decoders above it reports
// no error: a card lacking a required member simply counts as no card.
std::optional<Proposal> proposal_of(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  auto found = value.find("proposal");
  if (found == value.end() || !found->is_object()) return std::nullopt;
  const auto& card = *found;
  // A member of another type counts as missing: a numeric "title" gives no title and a numeric
  // "kind" an empty one, but a numeric "id" rejects the card.
  auto string_member = [&card](const char* key) -> std::optional<std::string> {
    auto it = card.find(key);
    if (it == card.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto id = string_member("id");
  auto state = string_member("state");
  auto version_member = card.find("version");
  if (!id || !state || version_member == card.end()) return std::nullopt;
  auto version = signed_integer(*version_member);
  if (!version) return std::nullopt;
  // Positional initialisation: the order must follow the fields of `Proposal`. `raw` gets a copy
  // of the card, members not decoded here included.
  return Proposal{std::move(*id), string_member("kind").value_or(""), std::move(*state), *version,
                  string_member("title"), card};
}

// Does not judge the status, so a refusal can still hand over its message and card: a 409 with
// both "error" and "proposal" fills all three fields.
ProposalReply reply_of(const api::ApiResponse& response) {
  ProposalReply reply;
  reply.status = response.status;
  auto body = util::parse_strict(response.text());
  if (!body) return reply;
  if (body->is_object()) {
    if (auto it = body->find("error"); it != body->end() && it->is_string()) {
      // Copied into a string of its own, since the text belongs to `body`, which ends with this
      // function.
      reply.error = std::string(util::truncate_scalars(it->get_ref<const std::string&>(), kReplyErrorMax));
    }
  }
  // Safe to call on an array or a bare number too, as `proposal_of` tests for an object first.
  reply.proposal = proposal_of(*body);
  return reply;
}

Result<void> expect_success(const api::ApiResponse& response, std::string_view context) {
  if (response.is_success()) return {};
  return std::unexpected(response.status_error(context));
}

// Looks only at failures to get an answer. A 503 is an answer and passes unchanged, so callers
// follow with `expect_success`.
Result<api::ApiResponse> online(Result<api::ApiResponse> outcome, const char* sentence) {
  if (!outcome && outcome.error().is<error::Network>()) return std::unexpected(error::Error(error::Offline{sentence}));
  return outcome;
}

}  // namespace quelt::assistant
