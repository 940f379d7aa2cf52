// The assistant's status: one GET, kept whole in the state database, and the stored copy served
// when the server cannot be reached.
#include "assistant/inner.hpp"
#include "assistant/wire.hpp"
#include "rt/pool.hpp"
#include "rt/runtime.hpp"
#include "util/utf8.hpp"

namespace quelt::assistant {

namespace {

constexpr std::string_view kStatusPath = "/v1/me/assistant";

// The table keeps one row, id 1: the first call inserts it and later ones overwrite its body and
// time.
Result<void> store_status(const std::shared_ptr<Inner>& inner, const std::string& body) {
  auto conn = inner->conn();
  TRY_VOID(conn->execute(
      "INSERT INTO assistant_status (id, body, fetched_at) VALUES (1, ?1, ?2) ON CONFLICT (id) DO UPDATE SET "
      "body = excluded.body, fetched_at = excluded.fetched_at",
      body, now_ms()));
  return {};
}

asio::awaitable<Result<Status>> fetch_status(std::shared_ptr<Inner> inner) {
  api::Api api(inner->session);
  auto answer = co_await api.get(std::string(kStatusPath));
  const bool unreachable = !answer && answer.error().is<error::Network>();
  // A 503 is handled like a lost connection and gives the stored copy, whereas a 404 goes on to
  // `expect_success` and becomes an error.
  if (unreachable || (answer && answer->status >= 500)) {
    auto job = [inner] { return inner->cached_status(); };
    co_return co_await rt::on_pool(std::move(job), rt::Unfinished::Io);
  }
  if (!answer) co_return std::unexpected(std::move(answer).error());
  CO_TRY_VOID(expect_success(*answer, "état de QueltAI"));
  // Decoding comes before storing, so a body that cannot be decoded never replaces the last good
  // copy.
  CO_TRY(auto status, decode_status(answer->text()));
  auto job = [inner, body = util::to_valid_utf8(answer->text())] { return store_status(inner, body); };
  CO_TRY_VOID(co_await rt::on_pool(std::move(job), rt::Unfinished::Io));
  // Raised only after the new body is stored; `cached_status` lowers it again.
  inner->status_fresh.exchange(true);
  co_return status;
}

}  // namespace

// Gives none when no status was ever stored, but an error when the read or the decoding fails. The
// body is kept as text, so it passes through the same strict decoder as a live answer.
Result<std::optional<Status>> Inner::stored_status() {
  std::optional<std::string> body;
  {
    auto c = conn();
    body = TRY(c->query_optional<std::string>("SELECT body FROM assistant_status WHERE id = 1"));
  }
  if (!body) return std::optional<Status>{};
  return std::optional<Status>(TRY(decode_status(*body)));
}

Result<Status> Inner::cached_status() {
  // Lowered before the read, so the status stops counting as fresh even when nothing is stored and
  // the caller gets the Offline error.
  status_fresh.exchange(false);
  auto stored = TRY(stored_status());
  if (!stored) return std::unexpected(error::Error(error::Offline{kOfflineSentence}));
  // Set on the decoded copy only; the stored body does not carry it.
  stored->offline = true;
  return std::move(*stored);
}

asio::awaitable<Result<Status>> Assistant::status() const { return fetch_status(m_inner); }

}  // namespace quelt::assistant
