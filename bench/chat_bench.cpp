// Discussions, each against its reference in the same run:
// - storing a newest page of 50 and an older page of 100 into a channel already holding 1,000 sent
//   messages (upserts, watermark, prune; one transaction each), beside a bare transaction inserting
//   the same rows with the same pragmas (target: at most 1.5×);
// - cutting hostile 1 MiB bodies into segments, beside the same pattern at 64 KiB (linear: at most
//   20×; at most 50 ms each), and a 1 MiB body of about 170,000 valid tokens (at most 100 ms);
// - sending a message with a 25 MiB attachment, beside reading the file and one transaction
//   inserting its bytes into a bare table (at most 1.5×);
// - replaying 1,000 queued messages on a chat lane, beside the same actions on a lane without
//   handler, the notifications lane here (at most 1.5×);
// - cache reads: a page of a channel of 1,000 sent and 10 pending messages, beside a bare SELECT of
//   the same 50 rows and their parse; 500 channels beside their bare SELECT and parse (at most 1.5×);
// - an online newest page beside the same GET and store_newest (at most 1.5×);
// - catching up a channel 10,000 messages behind (ten pages of 100, then the store), beside the
//   same ten GETs and a bare transaction inserting the 1,000 rows (at most 1.5×);
// - 1,000 live messages applied in a channel of 1,000 cached ones, beside a bare loop of 1,000
//   one-INSERT transactions (at most 1.5×).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <ctime>

#include "api.hpp"
#include "counted.hpp"
#include "chat.hpp"
#include "chat_body.hpp"
#include "datadir.hpp"
#include "ffi/chat_convert.hpp"
#include "support/fake_chat.hpp"
#include "support/session_world.hpp"
#include "util/json.hpp"
#include "url.hpp"
#include "util/read_file.hpp"

namespace {

using namespace quelt;
using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Measures on the steady clock, which a change of the system time cannot move. The result is in
// seconds, as SetIterationTime expects; the counters multiply it by 1,000 to show milliseconds.
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The rows' JSON parsed and kept until the caller lets them go, as a read that hands them back
// must: freeing each parse at once would let the allocator reuse one warm block no real reader gets.
template <class Rows, class TextOf>
std::vector<json> parsed_and_kept(const Rows& rows, TextOf text_of) {
  std::vector<json> parsed;
  // Reserving up front keeps the vector from growing and moving its values during the timed loop.
  // The text handed back by text_of may only be a view into the row, so rows must stay alive until
  // every row is parsed.
  parsed.reserve(rows.size());
  for (const auto& row : rows) parsed.push_back(util::parse_strict(text_of(row)).value());
  return parsed;
}

// This thread's processor time, in seconds: cutting a body is pure computation, and on a shared
// machine the wall clock also counts the time other processes ran.
double thread_seconds() {
  timespec now{};
  // Counts only the calling thread, so work handed to another thread or time spent asleep would be
  // missing. It suits a cutting that runs wholly on the caller's thread.
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// Turns n into seconds after midnight of a fixed day: 10,999 is 3 h, 3 min and 19 s, so
// "2030-01-01T03:03:19.000Z". The zero-padded fields make text order equal time order. Keep n
// below 86,400, or the hour passes 23.
std::string date(int n) { return fmt::format("2030-01-01T{:02}:{:02}:{:02}.000Z", n / 3600, (n / 60) % 60, n % 60); }

// The id and the date both come from n, so the same n gives the same message again and a larger n
// a later one. The ids are not padded ("m9999" sorts after "m10000" as text), so only creationDate
// gives the order.
json message(int n) {
  return json{{"id", fmt::format("m{}", n)},
              {"channelId", "c1"},
              {"creationDate", date(n)},
              {"senderId", "u2"},
              {"body", "Bonjour, voici le devis demandé pour la semaine prochaine."}};
}

// The same rows inserted by one bare transaction on a connection with the same pragmas.
double bare_insert(sqlite::Connection& conn, const std::vector<json>& page) {
  // The clock starts before the transaction opens and stops after the commit, so the reference
  // pays for the lock, the serialising of each message and the commit.
  const auto start = Clock::now();
  // Immediate takes SQLite's write lock at once instead of at the first INSERT.
  auto tx = conn.begin(sqlite::Begin::Immediate).value();
  for (const auto& m : page) {
    // A plain INSERT with no conflict clause, unlike an upsert: callers pass ids that the table
    // does not hold yet. The channel is fixed to c1, and created_ms is a constant 0.
    conn.execute(
        "INSERT INTO chat_message (id, channel_id, client_key, state, created_at, created_ms, json) VALUES "
        "(?1, ?2, NULL, 'sent', ?3, ?4, ?5)",
        m["id"].get<std::string>(), "c1", m["creationDate"].get<std::string>(), std::int64_t{0}, m.dump()).value();
  }
  tx.commit().value();
  return seconds_since(start);
}

// Each iteration builds a new world and a new bare database, so the timed calls start from the
// same 1,000 cached messages. All that setup stays outside the manual time.
void BM_StorePages(benchmark::State& state) {
  for (auto _ : state) {
    test::World world;
    auto session = world.open(test::tokens_of("a", "r", 1h));
    auto queue = queue::Queue::open(world.dir).value();
    auto chat = chat::Chat::open(session, queue).value();
    // A plain reference that holds no share of the object: chat must outlive its use.
    auto& inner = *chat.inner();
    inner.store_channels("o1", {json{{"id", "c1"}}}).value();
    std::vector<json> history;
    for (int i = 0; i < 1000; ++i) history.push_back(message(10'000 + i));
    // Ten pages of 100, one call each. The size of history must stay a multiple of 100, or the
    // last page would reach past its end. The casts to long are there because iterator offsets are
    // signed.
    for (std::size_t at = 0; at < history.size(); at += 100) {
      const std::vector<json> page(history.begin() + long(at), history.begin() + long(at + 100));
      inner.store_messages("c1", page).value();
    }
    // Message 10,999 is already cached; storing it again as a newest page is what puts the
    // watermark there before the timed calls.
    inner.store_newest("c1", {message(10'999)}).value();

    // The newest page reaches back to the watermark (10,999): stored without a gap, the cache
    // keeps its messages and only the upserts, the watermark and the prune run.
    std::vector<json> newest, older;
    // Messages 10,990 to 11,039: the first ten are already cached and are updated, the other forty
    // are new.
    for (int i = 0; i < 50; ++i) newest.push_back(message(10'990 + i));
    // Messages 5,000 to 5,099 are older than the whole cached history, which begins at 10,000, so
    // none of them is there yet.
    for (int i = 0; i < 100; ++i) older.push_back(message(5'000 + i));

    test::TempDir base_dir;
    auto bare = datadir::open_state(base_dir.path()).value();
    // Only seeds the table to the same size, under other ids: this run's time is not compared.
    std::vector<json> seed;
    for (int i = 0; i < 1000; ++i) seed.push_back(message(30'000 + i));
    (void)bare_insert(bare, seed);
    // Two calls make two transactions, of 50 and 100 rows, to match the two store calls timed
    // below.
    const double baseline = bare_insert(bare, newest) + bare_insert(bare, older);

    const auto start = Clock::now();
    benchmark::DoNotOptimize(inner.store_newest("c1", newest));
    benchmark::DoNotOptimize(inner.store_messages("c1", older));
    const double took = seconds_since(start);
    state.SetIterationTime(took);
    state.counters["baseline_ms"] = baseline * 1000;
    state.counters["chat_ms"] = took * 1000;
    state.counters["ratio"] = took / baseline;
  }
}
BENCHMARK(BM_StorePages)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// The last copy may overshoot, hence the extra room reserved and the final cut, which can fall
// inside a unit. For "@[all:" and 65,536 bytes, 10,923 copies make 65,538 and two bytes are cut.
// The unit must not be empty, or the loop would not end.
std::string repeat_to(std::string_view unit, std::size_t size) {
  std::string out;
  out.reserve(size + unit.size());
  while (out.size() < size) out.append(unit);
  out.resize(size);
  return out;
}

// Returns exactly size bytes. Kinds 0, 1 and 4 repeat an opening that no "]" ever closes, so a
// scan for the end from each opening could cost quadratic time. Any kind outside 0 to 4 gives the
// random mix.
std::string pattern(int kind, std::size_t size) {
  switch (kind) {
    case 0: return repeat_to("@[u:", size);
    case 1: return repeat_to("#[d:", size);
    // One opening followed by a single run without "]" or ":". The 4 taken off is the prefix's
    // length, so size must be at least that.
    case 2: return "#[d:" + repeat_to("abcdefghij", size - 4);
    // Here the first ":" is present and the part after it never closes. The run holds "@" and "#"
    // but no "[", so each looks like the start of a token and is not one. The prefix is 6 bytes
    // long.
    case 3: return "#[d:a:" + repeat_to("xyz0@#", size - 6);
    case 4: return repeat_to("@[all:", size);
    default: {
      // The fixed seed gives the same sequence of pieces on each call, so the runs are comparable
      // and the 64 KiB body is the beginning of the 1 MiB one.
      std::mt19937 random(7);
      const std::string_view pieces[] = {"@[u:", "#[d:", "#[d:ab", "#[d:ab:", "@[all:", "@[all:he", "]", ":", "x", "#", "@"};
      std::string out;
      while (out.size() < size) out.append(pieces[random() % std::size(pieces)]);
      out.resize(size);
      return out;
    }
  }
}

// Takes the middle of five runs, so one or two slow ones do not change the result. The index 2
// below goes with the count of 5: change them together.
double median_ms(const std::string& body, const json& message) {
  std::vector<double> runs;
  for (int i = 0; i < 5; ++i) {
    const double start = thread_seconds();
    auto segments = chat_body::segments(body, message, "https://app.quelt.fr");
    benchmark::DoNotOptimize(segments);
    // The time is read while segments is still alive, so freeing it is not counted.
    runs.push_back((thread_seconds() - start) * 1000);
  }
  std::sort(runs.begin(), runs.end());
  return runs[2];
}

void BM_HostileBodies(benchmark::State& state) {
  const int kind = int(state.range(0));
  const json message = {{"organisationId", "o1"}};
  for (auto _ : state) {
    // The big body is 16 times the small one, so linear cutting gives a ratio near 16, and
    // quadratic cutting one near 256.
    const double big = median_ms(pattern(kind, std::size_t(1) << 20), message);
    const double small = median_ms(pattern(kind, std::size_t(64) << 10), message);
    state.SetIterationTime(big / 1000);
    state.counters["mib_ms"] = big;
    state.counters["64kib_ms"] = small;
    // The floor keeps the division defined if the clock reads no time at all for the small body.
    state.counters["ratio"] = big / std::max(small, 1e-6);
  }
}
// The range passes kinds 0 to 5, where 5 reaches the default case of pattern. One iteration is
// enough because median_ms already repeats each measure.
BENCHMARK(BM_HostileBodies)->DenseRange(0, 5)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ValidTokens(benchmark::State& state) {
  json names = json::array();
  json refs = json::array();
  for (int i = 0; i < 10'000; ++i) {
    names.push_back({{"userId", fmt::format("u{}", i)}, {"name", fmt::format("Membre {}", i)}});
    refs.push_back({{"entityType", "invoice"}, {"entityId", fmt::format("i{}", i)}, {"title", fmt::format("F-{}", i)}});
  }
  const json message = {{"organisationId", "o1"}, {"mentionNames", names}, {"documentRefs", refs}};
  std::string body;
  // Tests the size before adding, so the body ends on a whole token and may pass 1 MiB by a few
  // bytes. Mentions and references alternate, from "@[u:u0]" (7 bytes) and "#[d:invoice:i1]" (15
  // bytes) upwards, which makes about 75,000 tokens.
  for (int i = 0; body.size() < (std::size_t(1) << 20); ++i) {
    if (i % 2 == 0) {
      // The modulo keeps each id among the 10,000 listed, so every token finds its name or its
      // title. As i is even here, only the even user ids are used, and only the odd invoice ids in
      // the other branch.
      body += fmt::format("@[u:u{}]", i % 10'000);
    } else {
      body += fmt::format("#[d:invoice:i{}]", i % 10'000);
    }
  }
  for (auto _ : state) {
    const double start = thread_seconds();
    auto segments = chat_body::segments(body, message, "https://app.quelt.fr");
    const double took = thread_seconds() - start;
    state.SetIterationTime(took);
    state.counters["tokens"] = double(segments.size());
    state.counters["ms"] = took * 1000;
  }
}
BENCHMARK(BM_ValidTokens)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// The densest valid body: 1 MiB of six-byte mentions (about 175,000 tokens), each looked up among
// 10,062 names, with 10,000 references listed beside them.
void BM_DenseValidTokens(benchmark::State& state) {
  // 26 + 26 + 10 = 62 one-character ids, which make the mention "@[u:a]" six bytes long.
  static constexpr std::string_view kShortIds = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  json names = json::array();
  json refs = json::array();
  // The id is made a string first: a bare char would be stored in the JSON as a number.
  for (const char id : kShortIds) names.push_back({{"userId", std::string(1, id)}, {"name", fmt::format("Membre {}", id)}});
  // The body mentions none of these longer ids, nor any of the references. They only enlarge the
  // lists among which the short ids are looked up.
  for (int i = 0; i < 10'000; ++i) {
    names.push_back({{"userId", fmt::format("u{}", i)}, {"name", fmt::format("Membre {}", i)}});
    refs.push_back({{"entityType", "invoice"}, {"entityId", fmt::format("i{}", i)}, {"title", fmt::format("F-{}", i)}});
  }
  const json message = {{"organisationId", "o1"}, {"mentionNames", names}, {"documentRefs", refs}};
  std::string body;
  // Adds a mention only if all six bytes still fit, so the body never passes 1 MiB: 174,762
  // mentions, 1,048,572 bytes.
  for (std::size_t i = 0; body.size() + 6 <= (std::size_t(1) << 20); ++i) {
    body += fmt::format("@[u:{}]", kShortIds[i % kShortIds.size()]);
  }
  for (auto _ : state) {
    const double start = thread_seconds();
    auto segments = chat_body::segments(body, message, "https://app.quelt.fr");
    const double took = thread_seconds() - start;
    state.SetIterationTime(took);
    state.counters["tokens"] = double(segments.size());
    state.counters["ms"] = took * 1000;
  }
}
BENCHMARK(BM_DenseValidTokens)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);


// ---- Sending ----

void ratio_counters(benchmark::State& state, double took, double baseline) {
  // Both times come in seconds. Only took becomes the reported iteration time; the reference
  // appears in the counters alone.
  state.SetIterationTime(took);
  state.counters["baseline_ms"] = baseline * 1000;
  state.counters["chat_ms"] = took * 1000;
  state.counters["ratio"] = took / baseline;
}

void BM_SendWithA25MiBAttachment(benchmark::State& state) {
  for (auto _ : state) {
    test::World world;
    auto session = world.open(test::tokens_of("a", "r", 1h));
    auto queue = queue::Queue::open(world.dir).value();
    auto chat = chat::Chat::open(session, queue).value();
    test::TempDir files;
    const auto path = files.path() / "scan.pdf";
    {
      std::string bytes(std::size_t(25) << 20, 'q');
      // Changes one byte in each 4 KiB block, 6,400 in all, so neighbouring blocks differ. The
      // value wraps at 256: block 300 gets 44.
      for (std::size_t i = 0; i < bytes.size(); i += 4096) bytes[i] = char(i / 4096);
      std::FILE* out = std::fopen(path.c_str(), "wb");
      std::fwrite(bytes.data(), 1, bytes.size(), out);
      std::fclose(out);
    }
    // Reference: the file read, then its bytes in one transaction on a bare table.
    test::TempDir bare_dir;
    auto bare = datadir::open_state(bare_dir.path()).value();
    bare.execute("CREATE TABLE blob_row (b BLOB NOT NULL)").value();
    const auto base_start = Clock::now();
    {
      auto bytes = util::read_file(path).value();
      auto tx = bare.begin(sqlite::Begin::Immediate).value();
      // The view does not own the bytes, so the string must live until the INSERT has run.
      bare.execute("INSERT INTO blob_row (b) VALUES (?1)", sqlite::BlobView(std::string_view(bytes))).value();
      tx.commit().value();
    }
    const double baseline = seconds_since(base_start);

    const auto start = Clock::now();
    // Building the attachments from the path is inside the clock, as reading the file is inside
    // the reference's.
    auto attachments = ffi::attachments_of({path}).value();
    auto sent = chat.send("c1", "Voici le scan", std::nullopt, std::move(attachments));
    const double took = seconds_since(start);
    if (!sent) state.SkipWithError("send failed");
    ratio_counters(state, took, baseline);
  }
}
BENCHMARK(BM_SendWithA25MiBAttachment)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// The service answers every message POST with a new message of its channel.
void answer_messages(test::FakeService& service) {
  // The handler outlives this function, so it shares ownership of the counter; copies of the
  // handler then count together. It is atomic so that requests answered on different threads still
  // get distinct numbers.
  auto counter = std::make_shared<std::atomic<int>>(0);
  service.route("POST", test::Match::prefix("/v1/chat/channels/"), [counter](const test::RecordedRequest& r) {
    const int n = ++*counter;
    // The request's idempotency key comes back as clientKey, or an empty string when the header is
    // absent. The number starts at 1, so the first answer is "s1".
    return test::Response::json(200, json{{"id", fmt::format("s{}", n)},
                                          {"channelId", "c1"},
                                          {"creationDate", date(n)},
                                          {"senderId", "u1"},
                                          {"clientKey", r.headers.get("idempotency-key").value_or("")},
                                          {"body", "message"}}
                                         .dump());
  });
}

// The parameters are taken by value so that the coroutine's frame owns them while it is suspended.
// The temporary Api lives there too, until the awaited replay ends.
asio::awaitable<Result<void>> drain_lane(queue::Queue queue, session::Session session, std::string lane) {
  co_return co_await queue.replay_lane(api::Api(std::move(session)), std::move(lane));
}

void BM_ReplayAThousandMessages(benchmark::State& state) {
  constexpr int kMessages = 1000;
  for (auto _ : state) {
    test::World world;
    answer_messages(world.service);
    auto session = world.open(test::tokens_of("a", "r", 1h));
    auto queue = queue::Queue::open(world.dir).value();
    auto chat = chat::Chat::open(session, queue).value();
    std::vector<queue::Action> plain;
    for (int i = 0; i < kMessages; ++i) {
      // Sending here makes no wait for the network: the message stays queued on the channel's lane
      // until that lane is replayed below.
      chat.send("c1", fmt::format("message {}", i), std::nullopt, {}).value();
      // The same path and the same text as the chat message, so the two lanes differ in what is
      // done around the request and not in the request's size.
      plain.push_back(queue::Action::json_keyed(queue::Method::post(), "/v1/chat/channels/c1/messages",
                                                json{{"body", fmt::format("message {}", i)}}, "clientKey")
                          .value());
    }
    const auto lane = queue::Lane::notifications();  // no handler here
    auto queued = queue.enqueue_all_with(lane, std::move(plain), {});
    if (!queued) state.SkipWithError(queued.error().debug().c_str());

    // Queueing stays outside both clocks. The reference lane is drained first, with the same queue
    // and session as the chat lane.
    const auto base_start = Clock::now();
    auto base = test::run(*world.runtime, drain_lane(queue, session, lane.key()));
    const double baseline = seconds_since(base_start);
    const auto start = Clock::now();
    auto done = test::run(*world.runtime, drain_lane(queue, session, queue::Lane::chat("c1").key()));
    const double took = seconds_since(start);
    if (!base || !done) state.SkipWithError("replay failed");
    // Both lanes post to the same path, so 2,000 requests are expected. This catches a replay that
    // reports success while leaving messages behind or sending one twice.
    if (world.service.requests_to("POST", "/v1/chat/channels/c1/messages").size() != 2 * kMessages)
      state.SkipWithError("not every message was sent");
    ratio_counters(state, took, baseline);
  }
}
BENCHMARK(BM_ReplayAThousandMessages)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// ---- Reads ----

void BM_CachedPage(benchmark::State& state) {
  for (auto _ : state) {
    test::World world;
    auto session = world.open(test::tokens_of("a", "r", 1h));
    auto queue = queue::Queue::open(world.dir).value();
    auto chat = chat::Chat::open(session, queue).value();
    auto& inner = *chat.inner();
    inner.store_channels("o1", {json{{"id", "c1"}}}).value();
    std::vector<json> history;
    for (int i = 0; i < 1000; ++i) history.push_back(message(10'000 + i));
    for (std::size_t at = 0; at < history.size(); at += 100) {
      const std::vector<json> page(history.begin() + long(at), history.begin() + long(at + 100));
      inner.store_messages("c1", page).value();
    }
    for (int i = 0; i < 10; ++i) chat.send("c1", fmt::format("en attente {}", i), std::nullopt, {}).value();

    // A second connection to the same data directory, so the bare SELECT reads the very rows the
    // chat has stored.
    auto conn = datadir::open_state(world.dir).value();
    constexpr int kRuns = 20;
    const auto base_start = Clock::now();
    counted("page bare", [&] {
      for (int run = 0; run < kRuns; ++run) {
        auto texts = conn.query_all<std::string>(
                             "SELECT json FROM chat_message WHERE channel_id = ?1 AND state = 'sent' ORDER BY "
                             "created_at DESC, local_id DESC LIMIT 50",
                             "c1")
                         .value();
        const auto text_of = [](const std::string& text) { return std::string_view(text); };
        benchmark::DoNotOptimize(parsed_and_kept(texts, text_of));
      }
      return 0;
    });
    const double baseline = seconds_since(base_start) / kRuns;
    const auto start = Clock::now();
    counted("page chat", [&] {
      for (int run = 0; run < kRuns; ++run) {
        auto page = chat.cached_messages("c1", std::nullopt);
        // The 50 newest sent messages and the 10 pending ones: 60. The bare SELECT reads only the
        // 50 sent rows.
        if (!page || page->messages.size() != 60) state.SkipWithError("wrong page");
        benchmark::DoNotOptimize(page);
      }
      return 0;
    });
    // Each side's total is divided by kRuns, so the counters show the time of one read.
    ratio_counters(state, seconds_since(start) / kRuns, baseline);
  }
}
BENCHMARK(BM_CachedPage)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_CachedChannels(benchmark::State& state) {
  for (auto _ : state) {
    test::World world;
    auto session = world.open(test::tokens_of("a", "r", 1h));
    auto queue = queue::Queue::open(world.dir).value();
    auto chat = chat::Chat::open(session, queue).value();
    std::vector<json> channels;
    for (int i = 0; i < 500; ++i) {
      channels.push_back(json{{"id", fmt::format("c{}", i)},
                              {"organisationId", "o1"},
                              {"name", fmt::format("Canal {}", i)},
                              {"visibility", "PUBLIC"},
                              {"memberRole", "MEMBER"},
                              {"lastMessageDate", date(i)},
                              {"lastMessagePreview", "Bonjour à toutes et à tous"},
                              {"unreadCount", i % 7}});
    }
    chat.inner()->store_channels("o1", channels).value();
    auto conn = datadir::open_state(world.dir).value();
    constexpr int kRuns = 10;
    const auto base_start = Clock::now();
    counted("channels bare", [&] {
      for (int run = 0; run < kRuns; ++run) {
        auto rows = conn.query_all<std::string, std::int64_t, std::int64_t>(
                            "SELECT json, unread_count, mention_count FROM chat_channel WHERE organisation_id = ?1 "
                            "ORDER BY position",
                            "o1")
                        .value();
        // Only the JSON column is parsed; the two counts are read by the SELECT and left as they
        // are. The view points into the row, which rows keeps alive.
        const auto text_of = [](const auto& row) { return std::string_view(std::get<0>(row)); };
        benchmark::DoNotOptimize(parsed_and_kept(rows, text_of));
      }
      return 0;
    });
    const double baseline = seconds_since(base_start) / kRuns;
    const auto start = Clock::now();
    counted("channels chat", [&] {
      for (int run = 0; run < kRuns; ++run) {
        auto list = chat.cached_channels("o1");
        if (!list || list->size() != 500) state.SkipWithError("wrong list");
        benchmark::DoNotOptimize(list);
      }
      return 0;
    });
    ratio_counters(state, seconds_since(start) / kRuns, baseline);
  }
}
BENCHMARK(BM_CachedChannels)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

asio::awaitable<Result<void>> get_and_store(session::Session session, std::shared_ptr<chat::Inner> inner) {
  api::Api api(std::move(session));
  auto op = api.get("/v1/chat/channels/c1/messages?limit=50");
  CO_TRY(auto answer, co_await std::move(op));
  CO_TRY(auto list, util::parse_strict(answer.text()));
  std::vector<json> page(list.begin(), list.end());
  // The closure owns the page and a share of inner, because it runs on another thread while this
  // coroutine is suspended.
  auto store = [inner, page = std::move(page)] { return inner->store_newest("c1", page); };
  auto stored = co_await rt::blocking(std::move(store));
  // Two results are nested: the outer one tells whether the blocking task was joined, the inner
  // one how the store itself went. The inner one is what the caller gets.
  if (!stored) co_return std::unexpected(error::Error::io("not joined"));
  co_return std::move(*stored);
}

// The Discussions component outlives the run, which waits for the page.
asio::awaitable<Result<chat::Page>> newest_page(const chat::Chat& chat) {
  auto op = chat.messages("c1", std::nullopt);
  co_return co_await std::move(op);
}

void BM_OnlineNewestPage(benchmark::State& state) {
  for (auto _ : state) {
    test::World world;
    test::FakeChat service(world.service, "u2");
    service.add_many("c1", "m", 1000, 0);
    auto session = world.open(test::tokens_of("a", "r", 1h));
    auto queue = queue::Queue::open(world.dir).value();
    auto chat = chat::Chat::open(session, queue).value();
    chat.inner()->store_channels("o1", {json{{"id", "c1"}}}).value();
    constexpr int kRuns = 10;
    // Warms the connection.
    if (!test::run(*world.runtime, get_and_store(session, chat.inner()))) state.SkipWithError("get failed");
    const auto base_start = Clock::now();
    for (int run = 0; run < kRuns; ++run) {
      // The warm-up call has already stored this page, and the service's history does not change,
      // so the timed runs of both sides fetch and store the same 50 messages again.
      if (!test::run(*world.runtime, get_and_store(session, chat.inner()))) state.SkipWithError("get failed");
    }
    const double baseline = seconds_since(base_start) / kRuns;
    const auto start = Clock::now();
    for (int run = 0; run < kRuns; ++run) {
      auto page = test::run(*world.runtime, newest_page(chat));
      if (!page || page->messages.size() != 50) state.SkipWithError("wrong page");
    }
    ratio_counters(state, seconds_since(start) / kRuns, baseline);
  }
}
BENCHMARK(BM_OnlineNewestPage)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// ---- Live events and catch-up ----

asio::awaitable<Result<void>> ten_gets(session::Session session) {
  api::Api api(std::move(session));
  // Empty for the first request, which therefore asks for the newest page; each later request
  // continues before the last message of the page just read. Ten pages of 100 cover 1,000
  // messages.
  std::optional<std::string> cursor;
  for (int page = 0; page < 10; ++page) {
    std::string path = "/v1/chat/channels/c1/messages?limit=100";
    // The cursor is a date and its colons must be encoded to stand in a query.
    if (cursor) path += "&before=" + url::form_urlencode(*cursor);
    auto op = api.get(std::move(path));
    CO_TRY(auto answer, co_await std::move(op));
    CO_TRY(auto list, util::parse_strict(answer.text()));
    // The service holds 10,010 messages here, so ten pages cannot run out; an empty one means the
    // reference did not do its work.
    if (!list.is_array() || list.empty()) co_return std::unexpected(error::Error::io("empty page"));
    cursor = list.back().value("creationDate", "");
  }
  co_return Result<void>{};
}

asio::awaitable<Result<bool>> catch_up_one(std::shared_ptr<chat::Inner> inner, chat::Watermark mark) {
  auto op = chat::Inner::catch_up_channel(std::move(inner), std::move(mark));
  co_return co_await std::move(op);
}

void BM_CatchUpTenThousandBehind(benchmark::State& state) {
  for (auto _ : state) {
    test::World world;
    test::FakeChat service(world.service, "u2");
    service.add_many("c1", "old", 10, 0);
    auto session = world.open(test::tokens_of("a", "r", 1h));
    auto queue = queue::Queue::open(world.dir).value();
    auto chat = chat::Chat::open(session, queue).value();
    auto inner = chat.inner();
    inner->store_channels("o1", {json{{"id", "c1"}, {"organisationId", "o1"}}}).value();
    {
      std::vector<json> page;
      for (const auto& m : service.history("c1")) page.push_back(m);
      // Storing the ten old messages as a newest page sets the watermark that the catch-up starts
      // from. The 10,000 new ones are added to the service only afterwards, so the cache knows
      // nothing of them.
      inner->store_newest("c1", page).value();
    }
    service.add_many("c1", "new", 10'000, 1000);

    // Reference: the same ten GETs, then the 1,000 rows by one bare transaction.
    const auto base_start = Clock::now();
    if (!test::run(*world.runtime, ten_gets(session))) state.SkipWithError("gets failed");
    test::TempDir bare_dir;
    auto bare = datadir::open_state(bare_dir.path()).value();
    std::vector<json> rows;
    for (int i = 0; i < 1000; ++i) rows.push_back(message(i));
    const double baseline = seconds_since(base_start) + bare_insert(bare, rows);

    // Only one channel was stored, so the first watermark is that of c1. It is read before the
    // clock starts.
    auto mark = inner->watermarks().value().at(0);
    const auto start = Clock::now();
    auto done = test::run(*world.runtime, catch_up_one(inner, std::move(mark)));
    const double took = seconds_since(start);
    // A catch-up that returns false counts as failed too, not only one that returns an error.
    if (!done || !*done) state.SkipWithError("catch-up failed");
    ratio_counters(state, took, baseline);
  }
}
BENCHMARK(BM_CatchUpTenThousandBehind)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_ApplyAThousandLiveMessages(benchmark::State& state) {
  for (auto _ : state) {
    test::World world;
    auto session = world.open(test::tokens_of("a", "r", 1h));
    auto queue = queue::Queue::open(world.dir).value();
    auto chat = chat::Chat::open(session, queue).value();
    auto& inner = *chat.inner();
    inner.store_channels("o1", {json{{"id", "c1"}, {"organisationId", "o1"}}}).value();
    std::vector<json> history;
    for (int i = 0; i < 1000; ++i) history.push_back(message(10'000 + i));
    for (std::size_t at = 0; at < history.size(); at += 100) {
      const std::vector<json> page(history.begin() + long(at), history.begin() + long(at + 100));
      inner.store_messages("c1", page).value();
    }
    std::vector<events::UserEvent> live;
    // Numbers from 20,000 are later than the cached 10,000 to 10,999 and share no id with them, so
    // every event brings a new message.
    for (int i = 0; i < 1000; ++i) live.push_back(events::UserEvent{"chat-message-created", "o1", message(20'000 + i)});

    test::TempDir bare_dir;
    auto bare = datadir::open_state(bare_dir.path()).value();
    const auto base_start = Clock::now();
    // Each call receives a page of one message, so this makes 1,000 transactions with a commit
    // each.
    for (int i = 0; i < 1000; ++i) bare_insert(bare, {message(20'000 + i)});
    const double baseline = seconds_since(base_start);

    const chat::CaughtUp caught_up{"c1"};
    const auto start = Clock::now();
    for (const auto& event : live) {
      // Events are applied one at a time, in date order, each with c1 given as caught up.
      if (!inner.apply(event, caught_up)) state.SkipWithError("apply failed");
    }
    ratio_counters(state, seconds_since(start), baseline);
  }
}
BENCHMARK(BM_ApplyAThousandLiveMessages)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
