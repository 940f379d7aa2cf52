// Storing a finished answer, inside the queue's transaction: the last named event of the stream
// decides between the conversation's two new messages, an answered mark, a retry or a failure.
#include <fmt/format.h>

#include <vector>

#include "assistant.hpp"
#include "assistant/lane.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace quelt::assistant {

namespace {

constexpr std::string_view kIncomplete = "ASSISTANT_STREAM_INCOMPLETE";
constexpr std::string_view kUnavailable = "ASSISTANT_UNAVAILABLE";

// "\r\n" becomes "\n", in place.
void normalise_line_ends(std::string& text) {
  std::size_t out = 0;
  for (std::size_t in = 0; in < text.size(); ++in) {
    if (text[in] == '\r' && in + 1 < text.size() && text[in + 1] == '\n') continue;
    text[out++] = text[in];
  }
  text.resize(out);
}

std::optional<std::string> string_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The member's string moved out of `object`.
std::optional<std::string> taken_member(nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return std::move(it->get_ref<std::string&>());
}

Result<std::optional<std::string>> fail(sqlite::Connection& tx, const std::string& key, std::string_view code) {
  TRY_VOID(tx.execute("UPDATE assistant_question SET state = 'failed', error = ?2 WHERE client_key = ?1", key, code));
  return std::optional<std::string>{};
}

Result<std::optional<std::string>> store_done(sqlite::Connection& tx, const std::string& key,
                                              const queue::Action& action, nlohmann::json data) {
  const std::int64_t now = now_ms();
  if (auto truncated = data.find("truncated"); truncated != data.end() && truncated->is_boolean() && truncated->get<bool>()) {
    // Its messages come with the next conversation read, which also drops the row.
    TRY_VOID(tx.execute("UPDATE assistant_question SET state = 'answered', answered_at = ?2 WHERE client_key = ?1",
                        key, now));
    return std::optional<std::string>{};
  }
  auto question = TRY(tx.query_optional<std::string>("SELECT question FROM assistant_question WHERE client_key = ?1", key));
  if (!question) {
    if (const auto* body = action.body.as_json(); body && body->is_object()) question = string_member(*body, "question");
  }
  const auto seq = TRY(tx.query_one<std::int64_t>("SELECT COALESCE(MAX(seq), 0) + 1 FROM assistant_message"));
  constexpr std::string_view insert =
      "INSERT OR IGNORE INTO assistant_message (id, seq, role, text, state, proposal_id, stored_at) VALUES (?1, ?2, "
      "?3, ?4, 'complete', ?5, ?6)";
  if (question) {
    const auto id = string_member(data, "userMessageId").value_or(fmt::format("local:{}:q", key));
    TRY_VOID(tx.execute(insert, id, seq, "user", *question, std::nullopt, now));
  }
  const auto id = string_member(data, "assistantMessageId").value_or(fmt::format("local:{}:a", key));
  TRY_VOID(tx.execute(insert, id, seq + 1, "assistant", taken_member(data, "answer").value_or(""),
                      string_member(data, "proposalId"), now));
  TRY_VOID(tx.execute("DELETE FROM assistant_question WHERE client_key = ?1", key));
  return std::optional<std::string>{};
}

}  // namespace

namespace {

// The last named block, read in place: its data is a view into the body (or into `mended`) when it
// has a single data line, and joined into `joined` only when it has several.
struct LastBlock {
  std::string_view name;
  std::string_view data;
};

std::optional<LastBlock> read_last_block(std::string_view body, std::string& mended, std::string& joined) {
  // The body is read in place; a copy only when it must be mended (bad UTF-8, "\r\n" line ends).
  std::string_view all = body;
  if (!util::is_valid_utf8(body) || body.find("\r\n") != std::string_view::npos) {
    mended = util::to_valid_utf8(body);
    normalise_line_ends(mended);
    all = mended;
  }

  // Views into `all` until the end: only a kept block of several data lines is copied.
  std::optional<std::string_view> kept_name;
  std::vector<std::string_view> kept_data;
  std::vector<std::string_view> data;
  std::size_t start = 0;
  for (;;) {
    const std::size_t separator = all.find("\n\n", start);
    const std::string_view block = all.substr(start, separator == std::string_view::npos ? all.npos : separator - start);
    std::optional<std::string_view> name;
    data.clear();
    std::size_t line_start = 0;
    for (;;) {
      const std::size_t lf = block.find('\n', line_start);
      std::string_view line = block.substr(line_start, lf == std::string_view::npos ? block.npos : lf - line_start);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (line.starts_with("event:")) {
        name = util::trim_white_space(line.substr(6));
      } else if (line.starts_with("data:")) {
        line.remove_prefix(5);
        if (line.starts_with(' ')) line.remove_prefix(1);
        data.push_back(line);
      }
      if (lf == std::string_view::npos) break;
      line_start = lf + 1;
    }
    if (name) {
      kept_name = name;
      std::swap(kept_data, data);
    }
    if (separator == std::string_view::npos) break;
    start = separator + 2;
  }
  if (!kept_name) return std::nullopt;
  if (kept_data.size() == 1) return LastBlock{*kept_name, kept_data.front()};
  std::size_t size = 0;
  for (const auto& line : kept_data) size += line.size() + 1;
  joined.reserve(size);
  for (std::size_t i = 0; i < kept_data.size(); ++i) {
    if (i > 0) joined.push_back('\n');
    joined.append(kept_data[i]);
  }
  return LastBlock{*kept_name, joined};
}

}  // namespace

std::optional<LastEvent> last_event(std::string_view body) {
  std::string mended, joined;
  const auto block = read_last_block(body, mended, joined);
  if (!block) return std::nullopt;
  return LastEvent{std::string(block->name), std::string(block->data)};
}

Result<std::optional<std::string>> store_answer(sqlite::Connection& tx, const std::string& key,
                                                const queue::Action& action, std::string_view body) {
  // The answer can be megabytes: its text is read in place, parsed once and moved into the row.
  std::string mended, joined;
  const auto event = read_last_block(body, mended, joined);
  if (!event || (event->name != "done" && event->name != "error")) return fail(tx, key, kIncomplete);
  auto data = util::parse_strict(event->data);
  if (event->name == "error") {
    std::optional<std::string> server_code;
    if (data && data->is_object()) server_code = string_member(*data, "error");
    if (!server_code) return fail(tx, key, kIncomplete);
    const std::string code(util::truncate_scalars(*server_code, kCodeMax));
    if (code == kUnavailable) {
      auto count = TRY(tx.query_optional<std::int64_t>(
          "UPDATE assistant_question SET unavailable_retries = unavailable_retries + 1 WHERE client_key = ?1 "
          "RETURNING unavailable_retries",
          key));
      if (count && *count <= kUnavailableRetries) return std::optional<std::string>(code);
    }
    return fail(tx, key, code);
  }
  if (!data || !data->is_object()) return fail(tx, key, kIncomplete);
  return store_done(tx, key, action, std::move(*data));
}

Result<std::optional<std::string>> AssistantLane::complete(sqlite::Connection& tx, const queue::Completion& done) {
  // First, whatever follows: the answer is no longer being streamed.
  m_live_state->send(std::nullopt);
  return store_answer(tx, done.action.key, done.action, done.response.text());
}

}  // namespace quelt::assistant
