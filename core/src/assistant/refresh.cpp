// The conversation refresh: the server's newest page rewrites the stored messages in one
// transaction, and the questions that waited for that read go.
#include <spdlog/spdlog.h>

#include <unordered_set>

#include "assistant/inner.hpp"
#include "assistant/wire.hpp"
#include "rt/pool.hpp"
#include "rt/runtime.hpp"

namespace quelt::assistant {

namespace {

using StoredRow = std::tuple<std::string, std::string, std::string, std::optional<std::string>,
                             std::optional<std::string>, std::optional<std::int64_t>>;

// The card id a page message names: the "id" of its "proposal" when that is a text.
std::optional<std::string> card_id(const PageMessage& message) {
  if (!message.proposal || !message.proposal->is_object()) return std::nullopt;
  auto it = message.proposal->find("id");
  if (it == message.proposal->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The refresh runs this before its GET, so the list holds only questions already answered when the
// page was asked for. One answered later is not in it and stays for a following refresh.
Result<std::vector<std::string>> answered_keys(const std::shared_ptr<Inner>& inner) {
  auto conn = inner->conn();
  return conn->query_all<std::string>("SELECT client_key FROM assistant_question WHERE state = 'answered'");
}

// Rebuilds the message table from the page plus the rows stored since `started`, then removes the
// listed questions. The commit comes last, so messages and questions change together; each earlier
// failure returns before it.
Result<void> store_page(const std::shared_ptr<Inner>& inner, const Page& page, std::int64_t started,
                        const std::vector<std::string>& answered) {
  auto conn = inner->conn();
  // Immediate takes SQLite's write lock at once, so no other connection can add a message between
  // the SELECT of the rows to keep and the DELETE of the whole table.
  auto tx = TRY(conn->begin(sqlite::Begin::Immediate));
  std::unordered_set<std::string> ids;
  for (const auto& m : page.messages) ids.insert(m.id);
  // Rows written while the page was on its way may be missing from it. With `started` at 1000,
  // rows stored at 1000 or 1200 are candidates to keep; one stored at 990, or with a NULL time, is
  // not.
  auto recent = TRY((conn->query_all<std::string, std::string, std::string, std::optional<std::string>,
                                     std::optional<std::string>, std::optional<std::int64_t>>(
      "SELECT id, role, text, state, proposal_id, stored_at FROM assistant_message WHERE stored_at >= ?1 "
      "ORDER BY seq, rowid",
      started)));
  std::vector<StoredRow> kept;
  for (auto& row : recent) {
    // When the page holds the same id, its copy replaces the local one.
    if (!ids.contains(std::get<0>(row))) kept.push_back(std::move(row));
  }
  TRY_VOID(conn->execute("DELETE FROM assistant_message"));
  // OR IGNORE skips a row that breaks a uniqueness constraint instead of failing the whole
  // refresh. The number it was given is still used up, so `seq` may have gaps.
  auto insert = TRY(conn->prepare(
      "INSERT OR IGNORE INTO assistant_message (id, seq, role, text, state, proposal_id, stored_at) VALUES (?1, "
      "?2, ?3, ?4, ?5, ?6, ?7)"));
  // Numbering restarts at each refresh: a page of three takes 0 to 2, and two kept rows follow as
  // 3 and 4.
  std::int64_t seq = 0;
  for (const auto& m : page.messages) {
    // Page rows carry the refresh's start, not the time of the insert, so a refresh started later
    // drops them unless its own page has them again.
    TRY_VOID(insert.bind_all(m.id, seq++, m.role, m.text.value_or(""), m.state, card_id(m), started));
    TRY_VOID(insert.run());
    insert.reset();
  }
  for (const auto& [id, role, text, state, proposal, stored_at] : kept) {
    TRY_VOID(insert.bind_all(id, seq++, role, text, state, proposal, stored_at));
    TRY_VOID(insert.run());
    insert.reset();
  }
  for (const auto& key : answered) {
    // The state is tested again because the key was read before the request; a question no longer
    // answered by now stays.
    TRY_VOID(conn->execute("DELETE FROM assistant_question WHERE client_key = ?1 AND state = 'answered'", key));
  }
  TRY_VOID(tx.commit());
  return {};
}

asio::awaitable<Result<void>> run_refresh(std::shared_ptr<Inner> inner) {
  // Never beside the sending of a question or the storing of its answer, nor another refresh.
  auto serial = co_await inner->serial.lock();
  // Must be taken before the GET: `store_page` uses it to tell rows the page could not know about
  // from those it replaces.
  const std::int64_t started = now_ms();
  auto read_keys = [inner] { return answered_keys(inner); };
  CO_TRY(auto answered, co_await rt::on_pool(std::move(read_keys), rt::Unfinished::Io));

  api::Api api(inner->session);
  auto fetched = co_await api.get(std::string(kConversationPage));
  // A network failure, a refused status or an undecodable body ends the refresh here or just
  // below, before `store_page` has touched the stored messages.
  CO_TRY(auto answer, online(std::move(fetched), kOfflineSentence));
  CO_TRY_VOID(expect_success(answer, "conversation QueltAI"));
  CO_TRY(auto page, decode_page(answer.text()));

  auto store = [inner, page = std::move(page), started, answered = std::move(answered)] {
    return store_page(inner, page, started, answered);
  };
  CO_TRY_VOID(co_await rt::on_pool(std::move(store), rt::Unfinished::Io));
  inner->touch();
  co_return Result<void>{};
}

Result<bool> any_answered(const std::shared_ptr<Inner>& inner) {
  auto conn = inner->conn();
  return conn->query_one<bool>("SELECT EXISTS (SELECT 1 FROM assistant_question WHERE state = 'answered')");
}

}  // namespace

asio::awaitable<Result<void>> Inner::refresh() { return run_refresh(shared_from_this()); }

// Refreshes only when an answered question is waiting, and reports failures to the log alone. The
// questions stay stored after a failed refresh, so a later call finds them again.
asio::awaitable<void> Inner::reread_answered() {
  auto self = shared_from_this();
  auto check = [self] { return any_answered(self); };
  auto answered = co_await rt::on_pool(std::move(check), rt::Unfinished::Io);
  if (!answered) {
    spdlog::warn("QueltAI: questions not read: {}", answered.error().display());
    co_return;
  }
  if (!*answered) co_return;
  auto refreshed = co_await run_refresh(self);
  if (!refreshed) spdlog::info("QueltAI: conversation not re-read ({}), again later", refreshed.error().display());
}

asio::awaitable<Result<void>> Assistant::refresh() const { return run_refresh(m_inner); }

}  // namespace quelt::assistant
