// Proposal cards: read, confirmed or cancelled straight on the server; nothing is stored or queued.
#include "assistant/inner.hpp"
#include "assistant/wire.hpp"
#include "util/json.hpp"

namespace quelt::assistant {

namespace {

asio::awaitable<Result<std::optional<Proposal>>> read_card(session::Session session, std::string id) {
  // An id that gives no valid path ends here, before any request.
  CO_TRY(auto path, proposal_path(id, ""));
  api::Api api(std::move(session));
  auto fetched = co_await api.get(std::move(path));
  CO_TRY(auto answer, online(std::move(fetched), "Hors ligne : la carte sera relue au retour du réseau."));
  // Must precede expect_success, which would otherwise see the 404 of an unknown card.
  if (answer.status == 404) co_return std::optional<Proposal>{};
  CO_TRY_VOID(expect_success(answer, "carte QueltAI"));
  CO_TRY(auto body, util::parse_strict(answer.text()));
  // A card that cannot be read is an error, so an empty result means only a 404.
  auto card = proposal_of(body);
  if (!card) co_return std::unexpected(error::Error::invalid_response("carte QueltAI illisible"));
  co_return std::move(card);
}

// No status is checked here: each answer goes to reply_of. `offline` is kept as a bare pointer
// across suspensions, so it must outlive the call, as the string literals below do.
asio::awaitable<Result<ProposalReply>> post_card(session::Session session, std::string path, nlohmann::json body,
                                                 const char* offline) {
  api::Api api(std::move(session));
  auto posted = co_await api.post(std::move(path), body);
  CO_TRY(auto answer, online(std::move(posted), offline));
  co_return reply_of(answer);
}

// Lets the plain functions below, which return an awaitable, report an error found before any
// request; it surfaces on awaiting.
asio::awaitable<Result<ProposalReply>> refused(error::Error error) { co_return std::unexpected(std::move(error)); }

}  // namespace

asio::awaitable<Result<std::optional<Proposal>>> Assistant::proposal(std::string id) const {
  return read_card(m_inner->session, std::move(id));
}

// The path is built at the call, not on awaiting. Version 3 is posted as {"version":3}.
asio::awaitable<Result<ProposalReply>> Assistant::confirm(std::string id, std::int64_t version) const {
  auto path = proposal_path(id, "/confirm");
  if (!path) return refused(std::move(path).error());
  return post_card(m_inner->session, std::move(*path), nlohmann::json{{"version", version}},
                   "Hors ligne : la confirmation attend le retour du réseau.");
}

asio::awaitable<Result<ProposalReply>> Assistant::cancel(std::string id) const {
  auto path = proposal_path(id, "/cancel");
  if (!path) return refused(std::move(path).error());
  // An explicit empty object, sent as "{}"; a default json value would be sent as "null".
  return post_card(m_inner->session, std::move(*path), nlohmann::json::object(),
                   "Hors ligne : l'abandon de la carte attend le retour du réseau.");
}

}  // namespace quelt::assistant
