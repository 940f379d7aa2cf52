/*
 * Keeps a live event stream from the server open and passes what it brings to listeners. run()
 * loops: it waits for a listener, calls stream() for one connection, then picks from the Ended
 * value whether to retry at once, back off or stop. stream() feeds each chunk to a Parser, whose
 * feed() cuts it into pairs of event name and data and reads the data as JSON. The Signal
 * broadcast is what the loop and the listeners share.
 */
#include "events.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <limits>

#include "net/http.hpp"
#include "net/network.hpp"
#include "rt/time.hpp"
#include "url.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace quelt::events {

namespace {

constexpr auto kListenerPoll = std::chrono::milliseconds(100);
// A stream must have been open longer than this to clear the failure count; one that opens and
// soon drops leaves the count rising.
constexpr auto kSteadyStream = std::chrono::seconds(30);

error::Error too_long() {
  return error::Error::invalid_response("événement trop long");
}

}  // namespace

// Bytes may end anywhere: an unfinished line stays in m_buffer and an unfinished event in m_event
// and m_data until a later call. An error return leaves the buffer uncut, so the parser is to be
// dropped then, as stream() does.
Result<std::vector<Parser::Pair>> Parser::feed_raw(std::string_view bytes) {
  std::vector<Pair> pairs;
  m_buffer.append(bytes);
  std::size_t start = 0;
  for (;;) {
    // m_scanned is the length already known to hold no line feed, so a long line arriving in many
    // chunks is not searched again from its start.
    const std::size_t lf = m_buffer.find('\n', std::max(start, m_scanned));
    if (lf == std::string::npos) break;
    std::string_view raw(m_buffer.data() + start, lf - start);
    start = lf + 1;
    if (m_limit && raw.size() > *m_limit) return std::unexpected(too_long());
    while (!raw.empty() && (raw.back() == '\r' || raw.back() == '\n')) raw.remove_suffix(1);
    // Copied only when it must be mended: an answer's last line can be megabytes long.
    std::string mended;
    std::string_view line = raw;
    if (!util::is_valid_utf8(raw)) {
      mended = util::to_valid_utf8(raw);
      line = mended;
    }

    // A blank line ends the event. Both fields are cleared even when there is no data, so a lone
    // event name does not pass to the next event.
    if (line.empty()) {
      std::string event = std::exchange(m_event, {});
      std::string data = std::exchange(m_data, {});
      if (!data.empty()) pairs.emplace_back(std::move(event), std::move(data));
      continue;
    }
    if (line.front() == ':') continue;
    const std::size_t colon = line.find(':');
    std::string_view name = line.substr(0, colon);
    std::string_view value;
    if (colon != std::string::npos) {
      value = line.substr(colon + 1);
      if (value.starts_with(' ')) value.remove_prefix(1);
    }
    if (name == "data") {
      // Data lines are joined with a line feed: "data: a" then "data: b" gives "a\nb".
      if (!m_data.empty()) m_data.push_back('\n');
      m_data.append(value);
      if (m_limit && m_data.size() > *m_limit) return std::unexpected(too_long());
    } else if (name == "event") {
      m_event = std::string(value);
    }
  }
  m_buffer.erase(0, start);
  m_scanned = m_buffer.size();
  // The rest has no line feed yet; without this check an endless line would grow the buffer past
  // the limit.
  if (m_limit && m_buffer.size() > *m_limit) return std::unexpected(too_long());
  return pairs;
}

// Text that is not strict JSON gives nothing. Valid JSON other than an object still gives an
// event, with the pair's name and a null payload; in an object, a string "type" replaces that
// name.
std::optional<UserEvent> Parser::to_event(const Pair& pair) {
  auto value = util::parse_strict(pair.second);
  if (!value) return std::nullopt;
  UserEvent event{pair.first, {}, nullptr};
  if (value->is_object()) {
    if (auto it = value->find("type"); it != value->end() && it->is_string())
      event.type = it->get<std::string>();
    if (auto it = value->find("organisationId"); it != value->end() && it->is_string()) {
      event.organisation_id = it->get<std::string>();
    }
    if (auto it = value->find("payload"); it != value->end()) event.payload = *it;
  }
  return event;
}

Result<std::vector<UserEvent>> Parser::feed(std::string_view bytes) {
  auto pairs = TRY(feed_raw(bytes));
  std::vector<UserEvent> events;
  events.reserve(pairs.size());
  for (const auto& pair : pairs) {
    if (auto event = to_event(pair)) {
      events.push_back(std::move(*event));
    } else {
      spdlog::debug("events: unreadable event dropped");
    }
  }
  return events;
}

std::string_view log_code(const error::Error& error) {
  if (error.is<error::OAuth>()) return "AUTH";
  if (error.is<error::Unavailable>()) return "SERVER_UNAVAILABLE";
  if (error.is<error::Keychain>() || error.is<error::KeychainUnavailable>()) return "KEYCHAIN";
  if (const auto* network = error.get<error::Network>()) {
    if (network->error.is_timeout()) return "NETWORK_TIMEOUT";
    if (network->error.is_connect()) return "NETWORK_CONNECT";
    return "NETWORK";
  }
  return "LOCAL";
}

// The parameters are by value because the coroutine frame must own them across suspensions.
asio::awaitable<Ended> stream(session::Session session, bool reopened, rt::Broadcast<Signal> signals) {
  // Watched from before the request, so a proxy change while it connects is not missed.
  auto generation = session.network()->changes();
  auto token = co_await session.access_token();
  if (!token) co_return Ended{Ended::Failed{std::move(token).error()}};

  net::Request request;
  request.method = "GET";
  // The server reads the token from the query; the address is never logged.
  request.url = fmt::format("{}/v1/me/events?token={}", session.api_base(),
                            url::form_urlencode(fmt::format("Bearer {}", *token)));
  request.headers = session.headers();
  request.headers.set("accept", "text/event-stream");
  auto sent = co_await session.http().send(std::move(request));
  if (!sent) co_return Ended{Ended::Failed{std::move(sent).error()}};
  net::Response response = std::move(*sent);
  if (response.status() < 200 || response.status() > 299) {
    // The refused token goes back with the status so that run() can hand it to refresh_after().
    co_return Ended{Ended::Refused{response.status(), std::move(*token)}};
  }

  signals.send(Signal{Signal::Opened{reopened}});
  const auto opened_at = std::chrono::steady_clock::now();
  auto open_for = [opened_at] { return Ended{Ended::Closed{std::chrono::steady_clock::now() - opened_at}}; };
  Parser parser;
  for (;;) {
    auto first = co_await rt::select(response.next_chunk(), generation.changed());
    if (first.index() == 1) {
      spdlog::info("events: the proxy changed, reopening the stream");
      co_return open_for();
    }
    auto& chunk = std::get<0>(first);
    if (!chunk) {
      spdlog::debug("events: stream dropped ({})", log_code(chunk.error()));
      co_return open_for();
    }
    if (!*chunk) co_return open_for();
    auto events = parser.feed(**chunk);
    if (!events) {
      // An endless line or event: this stream is not worth keeping.
      spdlog::debug("events: stream dropped ({})", log_code(events.error()));
      co_return open_for();
    }
    for (auto& event : *events) signals.send(Signal{std::move(event)});
  }
}

asio::awaitable<void> run(session::Session session, rt::Broadcast<Signal> signals,
                          std::chrono::milliseconds minimum, std::chrono::milliseconds maximum) {
  std::uint32_t failures = 0;
  bool reopened = false;
  // Set once a refusal has led to a refresh and cleared when a stream has opened and closed, so a
  // fresh token that is refused too leads to a wait and not to an endless refresh loop.
  bool refreshed = false;
  auto revoked = [&signals] {
    spdlog::info("events: session revoked, no more live events");
    signals.send(Signal{Signal::Revoked{}});
  };
  for (;;) {
    while (signals.receiver_count() == 0) co_await rt::sleep(kListenerPoll);

    Ended ended = co_await stream(session, reopened, signals);
    if (auto* closed = std::get_if<Ended::Closed>(&ended.value)) {
      spdlog::debug("events: stream closed, reconnecting");
      reopened = true;
      refreshed = false;
      if (closed->open_for > kSteadyStream) failures = 0;
      signals.send(Signal{Signal::Closed{}});
    } else if (auto* failed = std::get_if<Ended::Failed>(&ended.value)) {
      if (failed->error.is_signed_out()) {
        revoked();
        co_return;
      }
      spdlog::debug("events: stream failed ({}), backing off", log_code(failed->error));
    } else {
      auto& refusal = std::get<Ended::Refused>(ended.value);
      if ((refusal.status == 401 || refusal.status == 403) && !refreshed) {
        refreshed = true;
        auto renewed = co_await session.refresh_after(std::move(refusal.token));
        // Retries at once with the new token, with no delay and no failure counted.
        if (renewed) continue;
        if (renewed.error().is_signed_out()) {
          revoked();
          co_return;
        }
        spdlog::debug("events: refresh failed, backing off");
      } else {
        spdlog::warn("events: stream refused (HTTP {}), backing off", refusal.status);
      }
    }
    co_await rt::sleep(backoff(failures, minimum, maximum));
    // Stops at the maximum: wrapping to 0 would bring back the delay of a first failure.
    if (failures < std::numeric_limits<std::uint32_t>::max()) ++failures;
  }
}

Events Events::start_with(const asio::any_io_executor& executor, session::Session session,
                          std::chrono::milliseconds minimum, std::chrono::milliseconds maximum) {
  rt::Broadcast<Signal> signals(kSignalCapacity);
  // run() gets its own copy of signals here, before the next line moves the original into the
  // handle.
  auto task = rt::spawn(executor, run(std::move(session), signals, minimum, maximum));
  return Events(std::move(signals), std::move(task));
}

}  // namespace quelt::events
