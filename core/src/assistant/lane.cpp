// Sending a question: the old-question check, then the POST whose answer streams into the live
// answer.
#include "assistant/lane.hpp"

#include <spdlog/spdlog.h>

#include <limits>

#include "assistant.hpp"
#include "events.hpp"
#include "util/utf8.hpp"

namespace quelt::assistant {

namespace {

// Clamps instead of wrapping. The sign of b gives the direction: subtracting a negative number can
// only overflow upwards, subtracting a positive one only downwards. prepare uses this for a
// question's age.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

// Statuses that may pass by themselves: already_answered turns them into a Retry, so the question
// waits, while another failure such as 404 lets it be sent.
bool transient_status(std::uint16_t status) {
  return status == 408 || status == 425 || status == 429 || (status >= 500 && status <= 599);
}

// Two ASCII digits at `at`.
std::optional<int> two_digits(std::string_view text, std::size_t at) {
  if (at + 2 > text.size()) return std::nullopt;
  const char a = text[at], b = text[at + 1];
  if (a < '0' || a > '9' || b < '0' || b > '9') return std::nullopt;
  return (a - '0') * 10 + (b - '0');
}

// Days since 1970-01-01 of a proleptic Gregorian date; a day past the month's end runs on.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and the leap
  // day comes last, where it shifts no other month.
  y -= m <= 2 ? 1 : 0;
  // Division truncates towards zero, so negative years are moved down first: January of year 0
  // becomes y = -1, era -1 and yoe 399, which keeps yoe within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in 400 years, and 719468 moves day zero to 1970-01-01. For that
  // date y is 1969, era 4, yoe 369, doy 306 and doe 135080: 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The already-answered result: one "done" event with the answer found.
api::ApiResponse answered_response(const CheckResult::Answered& found) {
  nlohmann::json data = nlohmann::json::object();
  data["answer"] = found.answer.text ? nlohmann::json(*found.answer.text) : nlohmann::json(nullptr);
  data["userMessageId"] = found.question.id;
  data["assistantMessageId"] = found.answer.id;
  nlohmann::json proposal_id = nullptr;
  if (found.answer.proposal && found.answer.proposal->is_object()) {
    auto it = found.answer.proposal->find("id");
    if (it != found.answer.proposal->end() && it->is_string()) proposal_id = *it;
  }
  data["proposalId"] = std::move(proposal_id);
  api::ApiResponse response;
  response.status = 200;
  // dump() writes one line and escapes newlines inside strings, so an answer of several paragraphs
  // still fits one data line; the blank line ends the event.
  response.body = std::make_shared<const std::string>("event: done\ndata: " + data.dump() + "\n\n");
  return response;
}

}  // namespace

std::optional<std::int64_t> rfc3339_ms(std::string_view text) {
  // Nineteen characters of date and time plus at least one for the zone; the fixed indexes below,
  // up to text[19], rely on this check.
  if (text.size() < 20) return std::nullopt;
  if (text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') || text[13] != ':' ||
      text[16] != ':') {
    return std::nullopt;
  }
  std::int64_t year = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    year = year * 10 + (text[i] - '0');
  }
  auto month = two_digits(text, 5), day = two_digits(text, 8), hour = two_digits(text, 11),
       minute = two_digits(text, 14), second = two_digits(text, 17);
  if (!month || !day || !hour || !minute || !second) return std::nullopt;

  std::size_t at = 19;
  std::int64_t millis = 0;
  if (text[at] == '.') {
    ++at;
    const std::size_t first = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      if (at - first < 3) millis = millis * 10 + (text[at] - '0');
      ++at;
    }
    if (at == first) return std::nullopt;
    // Fewer than three digits are scaled up to milliseconds: .5 is read as 5, then becomes 500.
    // Longer fractions were cut, not rounded: .1239 gives 123.
    for (std::size_t n = std::min<std::size_t>(at - first, 3); n < 3; ++n) millis *= 10;
  }
  const std::string_view zone = text.substr(at);
  std::int64_t offset = 0;
  if (zone == "Z" || zone == "z") {
    offset = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    auto zone_hours = two_digits(zone, 1), zone_minutes = two_digits(zone, 4);
    if (!zone_hours || !zone_minutes) return std::nullopt;
    offset = *zone_hours * 60 + *zone_minutes;
    if (zone[0] == '-') offset = -offset;
  } else {
    return std::nullopt;
  }
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  const std::int64_t days = days_from_civil(year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
  // The offset is subtracted because local time east of UTC is ahead:
  // 2025-03-04T09:15:22.123+01:00 has days 20151 and offset 60, which gives 08:15:22.123 UTC, or
  // 1741076122123.
  return ((days * 24 + *hour) * 60 + *minute - offset) * 60'000 + *second * 1000 + millis;
}

CheckResult answered_in(const Page& page, std::string_view question, std::int64_t asked) {
  const auto& messages = page.messages;
  for (std::size_t i = messages.size(); i-- > 0;) {
    const auto& m = messages[i];
    if (m.role != "user" || !m.text || util::trim_white_space(*m.text) != question || !m.created_at) continue;
    const auto written = rfc3339_ms(*m.created_at);
    // An unreadable or too early message is passed over and the search goes on to older ones. For
    // a question queued at 10:00:00, messages written from 09:55:00 on can match.
    if (!written || *written < asked - kClockToleranceMs) continue;
    // The latest matching question decides alone.
    if (i + 1 == messages.size()) return {CheckResult::NotAnswered{}};
    const auto& next = messages[i + 1];
    if (next.role != "assistant") return {CheckResult::NotAnswered{}};
    if (next.state && *next.state != "complete") return {CheckResult::NotAnswered{}};
    spdlog::info("QueltAI: a question asked over 20 h ago is already answered, not sent again");
    return {CheckResult::Answered{m, next}};
  }
  return {CheckResult::NotAnswered{}};
}

asio::awaitable<Result<CheckResult>> already_answered(api::Api api, std::string question, std::int64_t asked) {
  CO_TRY(auto answer, co_await api.get(std::string(kConversationPage)));
  if (answer.is_success()) {
    CO_TRY(auto page, decode_page(answer.text()));
    co_return answered_in(page, question, asked);
  }
  if (transient_status(answer.status)) co_return CheckResult{CheckResult::Retry{fmt::format("HTTP_{}", answer.status)}};
  // Waiting is not expected to change such a status, so the question is sent, at the risk of a
  // second answer, rather than held back.
  spdlog::warn("QueltAI: conversation not readable (HTTP {}), old question sent", answer.status);
  co_return CheckResult{CheckResult::NotAnswered{}};
}

asio::awaitable<Result<queue::Prepared>> AssistantLane::prepare(api::Api api, queue::Action action) {
  const std::int64_t asked = queue::millis(action.created);
  const nlohmann::json* body = action.body.as_json();
  if (saturating_sub(now_ms(), asked) >= kOldQuestionMs && body && body->is_object()) {
    auto question = body->find("question");
    if (question != body->end() && question->is_string()) {
      std::string trimmed(util::trim_white_space(question->get_ref<const std::string&>()));
      CO_TRY(auto check, co_await already_answered(api, std::move(trimmed), asked));
      if (auto* retry = std::get_if<CheckResult::Retry>(&check.value)) {
        co_return queue::Prepared{queue::Prepared::Wait{std::move(retry->code)}};
      }
      if (auto* found = std::get_if<CheckResult::Answered>(&check.value)) {
        co_return queue::Prepared{queue::Prepared::Done{answered_response(*found)}};
      }
    }
  }

  if (!body) co_return queue::Prepared{queue::Prepared::Send{}};
  CO_TRY(auto request_body, api::json_body(*body));
  net::Headers extra{{"idempotency-key", action.key}};

  // Published before the request starts, so watchers see a waiting answer at once. From here the
  // guard clears it on each early way out: an error from CO_TRY, a non-success status, or the
  // coroutine being destroyed while it waits.
  m_live_state->send(Live::create(action.key));
  EndsLive ends(m_live_state);
  ends.arm();
  // Answers have no size limit: every byte is kept in `raw` anyway.
  events::Parser parser(std::nullopt);
  std::string raw;
  auto sink = [this, &parser, &raw](std::string_view chunk) -> Result<void> {
    // Kept before parsing and whatever the parser says: raw becomes the response body, while a
    // chunk the parser rejects only leaves the live answer unchanged.
    raw.append(chunk);
    auto pairs = parser.feed_raw(chunk);
    if (!pairs) return {};
    for (const auto& [name, data] : *pairs) {
      m_live_state->send_if_modified([&name, &data](std::optional<Live>& live) {
        return live && live->apply(name, data);
      });
    }
    return {};
  };
  CO_TRY(api::ApiResponse sent,
         co_await api.send_to(action.method.name(), action.path, std::move(request_body), std::move(extra),
                              api::SinkRef(sink)));
  // On success the live answer stays as it is and the body becomes the whole stream collected by
  // the sink. Otherwise the guard, still armed, clears the live answer when this returns.
  if (sent.is_success()) {
    ends.disarm();
    sent.body = std::make_shared<const std::string>(std::move(raw));
  }
  co_return queue::Prepared{queue::Prepared::Sent{std::move(sent)}};
}

}  // namespace quelt::assistant
