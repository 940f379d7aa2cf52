// test-label: net
#include "support/fake_service.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace quelt::test {
namespace {

using namespace std::chrono_literals;

// The defaults make `{}` a plain GET of "/". Tests fill in the rest with designated initializers,
// which must name fields in declaration order, so moving a field here breaks those calls.
struct Call {
  std::string method = "GET";
  std::string path = "/";
  std::vector<std::string> headers = {};
  // No value means no body at all. A value, even an empty string, makes perform() hand libcurl a
  // body, and since a GET sets no explicit verb there, a GET with a body would go out as a POST.
  std::optional<std::string> body = std::nullopt;
  // The body is read through a callback of unknown length: libcurl sends it chunked, after
  // "Expect: 100-continue".
  bool chunked_upload = false;
  // Limit for the whole transfer, not for a period of silence; libcurl takes 0 as no limit. The
  // stall scenarios lower it to 150 so that the client is the side that gives up.
  long timeout_ms = 5000;
  // Receives each piece of the body as it arrives; false stops the transfer.
  std::function<bool(std::string_view)> on_data = nullptr;
};

// What one transfer produced, whether or not it succeeded. `status` stays 0 when no response head
// came, and `body` keeps what arrived before a failure: a reply cut after 40 bytes gives
// CURLE_PARTIAL_FILE, 200 and those 40 bytes.
struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  Headers headers;
  std::string body;
};

// One libcurl easy handle: successive calls reuse its connection when the server keeps it open.
class Client {
 public:
  Client() : m_curl(curl_easy_init()) {}
  ~Client() { curl_easy_cleanup(m_curl); }
  // The handle is freed in the destructor, so a copy would free it twice.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Blocks until the transfer ends and calls `on_data` on the calling thread. libcurl is given
  // pointers to locals and to the body inside `call`, so these must outlive curl_easy_perform();
  // the next call's reset drops the old pointers before they could be used again.
  Reply perform(const std::string& base_url, const Call& call) {
    struct Upload {
      std::string_view left;
    };
    struct Context {
      Reply reply;
      const Call* call;
    };
    Context context{{}, &call};
    Upload upload{call.body ? std::string_view(*call.body) : std::string_view()};

    // Clears the options of the previous call, which would otherwise carry over (a HEAD would
    // leave the next GET without a body), but keeps the open connection. The keep-alive tests rely
    // on that reuse.
    curl_easy_reset(m_curl);
    const std::string url = base_url + call.path;
    curl_easy_setopt(m_curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(m_curl, CURLOPT_PROXY, "");  // never an environment proxy
    // Keeps libcurl from using signals for its timeouts, which matters because StreamReader runs
    // transfers on a second thread.
    curl_easy_setopt(m_curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(m_curl, CURLOPT_TIMEOUT_MS, call.timeout_ms);
    // HEAD needs its own option: with only the verb replaced, libcurl would still wait for the
    // body that Content-Length announces, and the call would end in a timeout.
    if (call.method == "HEAD") {
      curl_easy_setopt(m_curl, CURLOPT_NOBODY, 1L);
    } else if (call.method != "GET") {
      curl_easy_setopt(m_curl, CURLOPT_CUSTOMREQUEST, call.method.c_str());
    }
    curl_slist* headers = nullptr;
    for (const auto& header : call.headers) headers = curl_slist_append(headers, header.c_str());
    // The header makes libcurl frame the body in chunks, and CURLOPT_POST makes it read the body
    // from the callback. The verb set above still wins, so a PUT stays a PUT.
    if (call.chunked_upload) {
      headers = curl_slist_append(headers, "Transfer-Encoding: chunked");
      curl_easy_setopt(m_curl, CURLOPT_POST, 1L);
      // Without the interim answer libcurl would wait this long before sending the body.
      curl_easy_setopt(m_curl, CURLOPT_EXPECT_100_TIMEOUT_MS, 60000L);
      curl_easy_setopt(m_curl, CURLOPT_READDATA, &upload);
      // The leading + turns the lambda into a plain function pointer; curl_easy_setopt() is
      // variadic and would otherwise be passed the closure object itself. The same holds for the
      // two callbacks below.
      curl_easy_setopt(
          m_curl, CURLOPT_READFUNCTION, +[](char* out, size_t size, size_t count, void* data) {
            auto& up = *static_cast<Upload*>(data);
            // Five bytes at a time, so the body really goes out in several chunks.
            const size_t n = std::min({size * count, up.left.size(), size_t{5}});
            std::copy_n(up.left.data(), n, out);
            up.left.remove_prefix(n);
            // Returning 0 tells libcurl that the body is complete. "part1part2part3" goes out as
            // 5, 5 and 5 bytes, and the fourth call finds nothing left and returns 0.
            return n;
          });
    } else if (call.body) {
      // The explicit size keeps libcurl from measuring the body with strlen(), so a zero byte
      // would not cut it short. CURLOPT_POSTFIELDS stores the pointer without copying, hence the
      // need for `call` to stay alive.
      curl_easy_setopt(m_curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(call.body->size()));
      curl_easy_setopt(m_curl, CURLOPT_POSTFIELDS, call.body->c_str());
    }
    curl_easy_setopt(m_curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(m_curl, CURLOPT_WRITEDATA, &context);
    curl_easy_setopt(
        m_curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* user) {
          auto& ctx = *static_cast<Context*>(user);
          const std::string_view piece(data, size * count);
          // Appended before `on_data` is asked, so the piece that makes the callback stop is still
          // in the reply.
          ctx.reply.body.append(piece);
          // A return value other than the piece's size aborts the transfer with CURLE_WRITE_ERROR,
          // the code expected when the client leaves a stream.
          if (ctx.call->on_data && !ctx.call->on_data(piece)) return size_t{0};
          return size * count;
        });
    curl_easy_setopt(m_curl, CURLOPT_HEADERDATA, &context.reply.headers);
    curl_easy_setopt(
        m_curl, CURLOPT_HEADERFUNCTION, +[](char* data, size_t size, size_t count, void* user) {
          // libcurl calls this once per complete header line, line ending included. The blank line
          // that ends the head has no colon and falls through both branches.
          auto& received = *static_cast<Headers*>(user);
          std::string_view line(data, size * count);
          if (line.starts_with("HTTP/")) {
            received = Headers();  // a new response head (after "100 Continue")
          } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
            // For "Content-Length: 11\r\n" the rest after the colon is " 11\r\n"; the loops strip
            // the leading space and the line ending, leaving "11" to compare with.
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ')) value.remove_prefix(1);
            while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.remove_suffix(1);
            received.add(std::string(line.substr(0, colon)), std::string(value));
          }
          return size * count;
        });

    context.reply.code = curl_easy_perform(m_curl);
    // Read even after a failed transfer: the status is known if the head arrived before the drop
    // or the timeout, and is 0 if it did not.
    curl_easy_getinfo(m_curl, CURLINFO_RESPONSE_CODE, &context.reply.status);
    // The list is used during the transfer, not copied by CURLOPT_HTTPHEADER, so it can be freed
    // only after curl_easy_perform().
    curl_slist_free_all(headers);
    return context.reply;
  }

 private:
  CURL* m_curl;
};

// Uses a new client, so each call opens a connection of its own and closes it on return. Tests
// that look at connection reuse keep a Client instead.
Reply fetch(const FakeService& service, const Call& call) {
  Client client;
  return client.perform(service.base_url(), call);
}

// ---- One request, one scripted answer, what the client sees --------------------------------------

struct Scenario {
  std::string name;
  // Runs on a fresh service before the request is sent, so the routes of one scenario cannot
  // answer another.
  std::function<void(FakeService&)> script;
  Call call;
  CURLcode code;
  long status;
  std::string body;
  Headers headers;  // present in the reply with these values
};

TEST(FakeServiceTest, ScriptedAnswersAsTheClientSeesThem) {
  const std::string hundred(100, 'a');
  const Scenario scenarios[] = {
      {"status, headers and body",
       [](FakeService& s) {
         // The body is 11 bytes long, which is the Content-Length expected below; the service adds
         // that header because the script does not set it.
         s.route("GET", "/v1/me", Response::json(201, R"({"id":"u1"})").with_header("X-Request-Id", "r-1"));
       },
       {.path = "/v1/me"},
       CURLE_OK,
       201,
       R"({"id":"u1"})",
       {{"Content-Type", "application/json"}, {"X-Request-Id", "r-1"}, {"Content-Length", "11"}}},
      {"shared body",
       [&hundred](FakeService& s) {
         s.route("GET", "/big", Response::shared(200, std::make_shared<const std::string>(hundred)));
       },
       {.path = "/big"},
       CURLE_OK,
       200,
       hundred,
       {{"Content-Type", "application/octet-stream"}, {"Content-Length", "100"}}},
      {"catch-all", [](FakeService&) {}, {.path = "/nowhere"}, CURLE_OK, 404, "not found", {}},
      {"handler reads the request",
       [](FakeService& s) {
         // The query is not part of the route: "/echo?q=1" matches the exact path "/echo", and `q`
         // reaches the handler as a parameter. The reply is then "POST", "hi" and "1" joined by
         // spaces.
         s.route("POST", "/echo", [](const RecordedRequest& r) {
           return Response::text(200, r.method + " " + r.body + " " + r.param("q").value_or("-"));
         });
       },
       {.method = "POST", .path = "/echo?q=1", .body = "hi"},
       CURLE_OK,
       200,
       "POST hi 1",
       {}},
      {"pattern captures a segment",
       [](FakeService& s) {
         // "f42" is the one segment between "files" and "content", so it is captured under "id". A
         // missing capture would make at() throw and show up as a 500 instead of 200.
         s.route("GET", Match::pattern("/v1/files/{id}/content"),
                 [](const RecordedRequest& r) { return Response::text(200, r.path_params.at("id")); });
       },
       {.path = "/v1/files/f42/content"},
       CURLE_OK,
       200,
       "f42",
       {}},
      {"prefix, any method",
       [](FakeService& s) { s.route("*", Match::prefix("/v1/drive/"), Response::text(200, "drive")); },
       {.method = "DELETE", .path = "/v1/drive/a/b"},
       CURLE_OK,
       200,
       "drive",
       {}},
      {"handler that throws",
       [](FakeService& s) {
         // The return type has to be spelled out: a lambda that only throws is deduced to return
         // void and would not convert to a Handler.
         s.route("GET", "/boom", [](const RecordedRequest&) -> Response { throw std::runtime_error("bad"); });
       },
       {.path = "/boom"},
       CURLE_OK,
       500,
       "fake service: the handler threw: bad",
       {}},
      {"HEAD gets the head only",
       [](FakeService& s) { s.route("HEAD", "/f", Response::text(200, "four")); },
       {.method = "HEAD", .path = "/f"},
       CURLE_OK,
       200,
       "",
       {{"Content-Length", "4"}}},
      {"chunked body",
       [](FakeService& s) {
         s.route("GET", "/c", Response::chunked(200, {"one ", "two ", "three"}, 5ms));
       },
       {.path = "/c"},
       CURLE_OK,
       200,
       "one two three",
       {{"Transfer-Encoding", "chunked"}}},
      {"delay before the headers",
       [](FakeService& s) { s.route("GET", "/slow", Response::text(200, "late").with_delay(30ms)); },
       {.path = "/slow"},
       CURLE_OK,
       200,
       "late",
       {}},
      {"delay beyond the client's timeout",
       [](FakeService& s) { s.route("GET", "/slow", Response::text(200, "late").with_delay(1h)); },
       {.path = "/slow", .timeout_ms = 150},
       CURLE_OPERATION_TIMEDOUT,
       0,
       "",
       {}},
      {"dropped before any response",
       [](FakeService& s) { s.route("GET", "/d", Response::drop()); },
       {.path = "/d"},
       CURLE_GOT_NOTHING,
       0,
       "",
       {}},
      {"dropped in the middle of the body",
       [&](FakeService& s) { s.route("GET", "/d", Response::text(200, hundred).dropped_after(40)); },
       {.path = "/d"},
       CURLE_PARTIAL_FILE,
       200,
       std::string(40, 'a'),
       {{"Content-Length", "100"}}},
      {"dropped in the middle of a chunk",
       [](FakeService& s) {
         // The count runs over body bytes across chunks, without the chunk framing: three from
         // "abc" and one from "def", so the client holds "abcd" when the connection closes.
         s.route("GET", "/d", Response::chunked(200, {"abc", "def"}).dropped_after(4));
       },
       {.path = "/d"},
       CURLE_PARTIAL_FILE,
       200,
       "abcd",
       {}},
      {"stall after the headers",
       [](FakeService& s) { s.route("GET", "/s", Response::stall()); },
       {.path = "/s", .timeout_ms = 150},
       CURLE_OPERATION_TIMEDOUT,
       200,
       "",
       {{"Content-Length", "1024"}}},
      {"stall between chunks",
       [](FakeService& s) {
         // Five bytes are exactly the first chunk, so the pause falls on the boundary before
         // "second". The connection stays open, and the client's own 150 ms limit ends the call
         // with the 200 already received.
         s.route("GET", "/s", Response::chunked(200, {"first", "second"}).stalled_after(5));
       },
       {.path = "/s", .timeout_ms = 150},
       CURLE_OPERATION_TIMEDOUT,
       200,
       "first",
       {}},
      {"raw bytes",
       [](FakeService& s) {
         // Sent as written, so the text must frame itself: its Content-Length of 2 covers "hi",
         // and the client sees a complete answer before the connection closes.
         s.route("GET", "/r", Response::raw_bytes("HTTP/1.1 299 Odd\r\nContent-Length: 2\r\n\r\nhi"));
       },
       {.path = "/r"},
       CURLE_OK,
       299,
       "hi",
       {}},
      {"not HTTP at all",
       [](FakeService& s) { s.route("GET", "/r", Response::raw_bytes("SSH-2.0-nope\r\n\r\n")); },
       {.path = "/r"},
       CURLE_UNSUPPORTED_PROTOCOL,
       0,
       "",
       {}},
  };
  for (const auto& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    // Destroyed at the end of each pass, which joins the service's threads. In the pass with a one
    // hour delay the loop moves on only because stopping cuts that wait short.
    FakeService service;
    scenario.script(service);
    const Reply reply = fetch(service, scenario.call);
    EXPECT_EQ(reply.code, scenario.code) << curl_easy_strerror(reply.code);
    EXPECT_EQ(reply.status, scenario.status);
    EXPECT_EQ(reply.body, scenario.body);
    // Checks the listed headers and ignores others. A header that is absent gives an empty
    // optional, which is unequal to any value, so it fails too.
    for (const auto& [name, value] : scenario.headers.fields())
      EXPECT_EQ(reply.headers.get(name), value) << name;
    ASSERT_TRUE(service.wait_for_requests(1, 5s));
    // Exactly one: a client that quietly repeated a dropped request would show up here as a second
    // record.
    EXPECT_EQ(service.request_count(), 1u);
    EXPECT_EQ(service.requests()[0].method, scenario.call.method);
  }
}

// ---- One-shot queues and route choice ----------------------------------------------------------

struct Expected {
  CURLcode code;
  long status;
  std::string body;
};

TEST(FakeServiceTest, QueuedAnswersComeFirstThenTheDefault) {
  struct Case {
    std::string name;
    std::function<void(FakeService&)> script;
    // The number of entries is also the number of requests sent.
    std::vector<Expected> replies;  // for successive GET /v1/x
  };
  const Case cases[] = {
      {"queue then the route's default",
       [](FakeService& s) {
         s.route("GET", "/v1/x", Response::text(200, "default"));
         s.enqueue("GET", "/v1/x", Response::text(503, "first"));
         s.enqueue("GET", "/v1/x", Response::text(429, "second"));
       },
       {{CURLE_OK, 503, "first"},
        {CURLE_OK, 429, "second"},
        {CURLE_OK, 200, "default"},
        {CURLE_OK, 200, "default"}}},
      {"queue alone, then the catch-all",
       [](FakeService& s) { s.enqueue("GET", "/v1/x", Response::text(200, "once")); },
       {{CURLE_OK, 200, "once"}, {CURLE_OK, 404, "not found"}}},
      {"a dropped connection, then success",
       [](FakeService& s) {
         // The drop comes first on purpose of the outcome: on a new connection libcurl reports
         // CURLE_GOT_NOTHING, but on a reused one it would retry by itself and silently take the
         // next queued answer.
         s.enqueue("GET", "/v1/x", Response::drop());
         s.enqueue("GET", "/v1/x", [](const RecordedRequest&) { return Response::text(200, "handler"); });
         s.route("GET", "/v1/x", Response::text(200, "default"));
       },
       {{CURLE_GOT_NOTHING, 0, ""}, {CURLE_OK, 200, "handler"}, {CURLE_OK, 200, "default"}}},
      {"setting the route again keeps the queue",
       [](FakeService& s) {
         s.route("GET", "/v1/x", Response::text(200, "old"));
         s.enqueue("GET", "/v1/x", Response::text(202, "queued"));
         // Replaces "old" without touching the queue: the first request gets "queued", the second
         // "new", and "old" is never served.
         s.route("GET", "/v1/x", Response::text(200, "new"));
       },
       {{CURLE_OK, 202, "queued"}, {CURLE_OK, 200, "new"}}},
      {"fallback replaced",
       [](FakeService& s) { s.set_fallback(Response::text(410, "gone")); },
       {{CURLE_OK, 410, "gone"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService service;
    c.script(service);
    Client client;
    for (const auto& expected : c.replies) {
      const Reply reply = client.perform(service.base_url(), {.path = "/v1/x"});
      EXPECT_EQ(reply.code, expected.code) << curl_easy_strerror(reply.code);
      EXPECT_EQ(reply.status, expected.status);
      EXPECT_EQ(reply.body, expected.body);
    }
    // Dropped requests count too, because a request is recorded once it is read, before its answer
    // is chosen.
    EXPECT_EQ(service.request_count(), c.replies.size());
  }
}

TEST(FakeServiceTest, TheMostSpecificRouteAnswers) {
  FakeService service;
  service.route("GET", "/v1/files", Response::text(200, "exact"));
  service.route("*", "/v1/files", Response::text(200, "exact, any method"));
  service.route("GET", Match::pattern("/v1/files/{id}"), Response::text(200, "pattern"));
  // Set before the longer prefix, so a choice by order of registration would give "short prefix"
  // for GET /v1/files/abc/def, where "long prefix" is expected.
  service.route("*", Match::prefix("/v1/"), Response::text(200, "short prefix"));
  // Answers GET alone. PUT /v1/files/abc therefore skips both this prefix and the pattern and
  // falls to the "*" route on "/v1/".
  service.route("GET", Match::prefix("/v1/files/"), Response::text(200, "long prefix"));
  struct Case {
    std::string method;
    std::string path;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "/v1/files", "exact"},
      {"POST", "/v1/files", "exact, any method"},
      {"GET", "/v1/files/abc", "pattern"},
      {"GET", "/v1/files/abc?x=1", "pattern"},
      {"GET", "/v1/files/", "long prefix"},  // a pattern segment is never empty
      {"GET", "/v1/files/abc/def", "long prefix"},
      {"PUT", "/v1/files/abc", "short prefix"},
      {"GET", "/v2/files", "not found"},
  };
  Client client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    EXPECT_EQ(client.perform(service.base_url(), {.method = c.method, .path = c.path}).body, c.body);
  }
}

// ---- Connections -------------------------------------------------------------------------------

TEST(FakeServiceTest, KeepAliveRequestCountPerConnection) {
  struct Case {
    std::size_t keep_alive_max;
    std::vector<std::string> client_headers;
    // This list and the two below have one entry per request, and this one's length sets how many
    // requests are sent.
    std::vector<std::uint64_t> connection_ids;
    std::vector<std::size_t> request_on_connection;
    std::vector<bool> told_to_close;
  };
  // With a maximum of 2, the second answer on connection 1 says "close", so the third request
  // arrives as the first on connection 2: ids 1, 1, 2, positions 1, 2, 1, and the notice on the
  // second answer only.
  const Case cases[] = {
      {1, {}, {1, 2, 3}, {1, 1, 1}, {true, true, true}},
      {2, {}, {1, 1, 2}, {1, 2, 1}, {false, true, false}},
      {100, {}, {1, 1, 1}, {1, 2, 3}, {false, false, false}},
      {100, {"Connection: close"}, {1, 2, 3}, {1, 1, 1}, {true, true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "keep_alive_max " << c.keep_alive_max << ", "
                                    << c.client_headers.size());
    FakeService service({.keep_alive_max = c.keep_alive_max});
    service.route("GET", "/k", Response::text(200, "k"));
    Client client;
    std::vector<bool> told_to_close;
    for (std::size_t i = 0; i < c.connection_ids.size(); ++i) {
      const Reply reply = client.perform(service.base_url(), {.path = "/k", .headers = c.client_headers});
      ASSERT_EQ(reply.code, CURLE_OK);
      // An answer without the header compares as false, so a kept connection needs no header of
      // its own.
      told_to_close.push_back(reply.headers.get("connection") == "close");
    }
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), c.connection_ids.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].connection_id, c.connection_ids[i]) << i;
      EXPECT_EQ(requests[i].request_on_connection, c.request_on_connection[i]) << i;
    }
    EXPECT_EQ(told_to_close, c.told_to_close);
    // Ids count up from 1 in order of acceptance, so the last expected id is also the number of
    // connections.
    EXPECT_EQ(service.connection_count(), c.connection_ids.back());
  }
}

TEST(FakeServiceTest, BindsOnAnyLoopbackAddress) {
  struct Case {
    std::string address;
    std::string url_host;
    std::string elsewhere;  // the same port on this address is not served
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", "http://127.0.0.2"},
      {"127.0.0.2", "127.0.0.2", "http://127.0.0.1"},
      {"127.45.6.7", "127.45.6.7", "http://127.0.0.1"},
      {"::1", "[::1]", "http://127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    // The service can be neither copied nor moved; the optional lets it be built inside the try
    // block and used after it.
    std::optional<FakeService> service;
    try {
      service.emplace(FakeServiceOptions{.address = c.address});
    } catch (const std::system_error& e) {
      // A machine without IPv6 on its loopback interface.
      ASSERT_EQ(c.address, "::1") << e.what();
      continue;
    }
    ASSERT_NE(service->port(), 0);
    EXPECT_EQ(service->base_url(), "http://" + c.url_host + ":" + std::to_string(service->port()));
    service->route("GET", "/", Response::text(200, "here"));
    const Reply reply = fetch(*service, {});
    EXPECT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
    EXPECT_EQ(reply.body, "here");
    ASSERT_EQ(service->request_count(), 1u);
    const RecordedRequest request = service->requests()[0];
    // The system picks the client's source address, which need not equal the address being called,
    // so for IPv4 only the loopback range is checked.
    EXPECT_TRUE(request.peer_address.starts_with(c.address == "::1" ? "::1" : "127."))
        << request.peer_address;
    EXPECT_NE(request.peer_port, 0);

    Client client;
    // The same port on another loopback address must refuse the connection. It would be accepted
    // if the service listened on the wildcard address.
    const Reply other =
        client.perform(c.elsewhere + ":" + std::to_string(service->port()), {.timeout_ms = 2000});
    EXPECT_EQ(other.code, CURLE_COULDNT_CONNECT);
  }
}

TEST(FakeServiceTest, StopsAndComesBackOnTheSamePort) {
  std::optional<FakeService> service(std::in_place);
  service->route("GET", "/", Response::text(200, "first"));
  // Taken before the stop, because the second service has to ask for this very port instead of a
  // free one.
  const std::uint16_t port = service->port();
  EXPECT_EQ(fetch(*service, {}).body, "first");
  const std::string url = service->base_url();
  service->stop();
  service->stop();  // idempotent

  Client client;
  EXPECT_EQ(client.perform(url, {}).code, CURLE_COULDNT_CONNECT);

  // emplace() destroys the stopped service before building the new one. Routes do not carry over,
  // so "/" is scripted again.
  service.emplace(FakeServiceOptions{.port = port});
  service->route("GET", "/", Response::text(200, "again"));
  EXPECT_EQ(service->base_url(), url);
  EXPECT_EQ(client.perform(url, {}).body, "again");
}

// ---- Recording ---------------------------------------------------------------------------------

TEST(FakeServiceTest, RecordsEveryRequest) {
  FakeService service;
  // The prefix "/" matches each path used here, so what is recorded does not depend on scripted
  // routes.
  service.route("*", Match::prefix("/"), Response::empty(204));
  Client client;
  const auto base = service.base_url();
  ASSERT_EQ(client
                .perform(base, {.method = "POST",
                                .path = "/v1/items?a=1&b=x%20y&c=d+e&a=2&flag",
                                .headers = {"X-Quelt-Device: dev-1", "Authorization: Bearer tok",
                                            "Content-Type: application/json"},
                                .body = R"({"name":"été"})"})
                .code,
            CURLE_OK);
  ASSERT_EQ(
      client
          .perform(base,
                   {.method = "PUT", .path = "/v1/upload", .body = "part1part2part3", .chunked_upload = true})
          .code,
      CURLE_OK);
  ASSERT_EQ(client
                .perform(base, {.method = "POST",
                                .path = "/oauth/token",
                                .headers = {"Content-Type: application/x-www-form-urlencoded"},
                                .body = "grant_type=refresh_token&refresh_token=a%2Bb%3D"})
                .code,
            CURLE_OK);
  ASSERT_TRUE(service.wait_for_requests(3, 5s));
  // A check that must time out, so it costs its full 20 ms on each run.
  EXPECT_FALSE(service.wait_for_requests(4, 20ms));

  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 3u);
  const RecordedRequest& post = requests[0];
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.target, "/v1/items?a=1&b=x%20y&c=d+e&a=2&flag");
  EXPECT_EQ(post.path, "/v1/items");
  EXPECT_EQ(post.query, "a=1&b=x%20y&c=d+e&a=2&flag");
  // Order and repeats survive: `a` appears twice, %20 and + both become spaces, and `flag`, which
  // has no "=", gets an empty value.
  EXPECT_EQ(post.params, (Params{{"a", "1"}, {"b", "x y"}, {"c", "d e"}, {"a", "2"}, {"flag", ""}}));
  EXPECT_EQ(post.param("a"), "1");
  EXPECT_EQ(post.param("missing"), std::nullopt);
  EXPECT_EQ(post.version, "HTTP/1.1");
  EXPECT_EQ(post.headers.get("x-quelt-device"), "dev-1");
  EXPECT_EQ(post.headers.get("AUTHORIZATION"), "Bearer tok");
  // Counts bytes, not characters: each é takes two bytes in UTF-8, so the 14 characters make 16.
  EXPECT_EQ(post.headers.get("content-length"), "16");
  EXPECT_EQ(post.headers.get("X-Absent"), std::nullopt);
  EXPECT_EQ(post.body, R"({"name":"été"})");
  EXPECT_EQ(post.peer_address, "127.0.0.1");
  EXPECT_NE(post.peer_port, 0);

  const RecordedRequest& upload = requests[1];
  EXPECT_EQ(upload.method, "PUT");
  EXPECT_EQ(upload.headers.get("transfer-encoding"), "chunked");
  // Added by libcurl itself. Its wait for the interim answer is set to 60 s, far beyond the call's
  // 5 s limit, so the upload succeeds only if the service really answers "100 Continue".
  EXPECT_EQ(upload.headers.get("expect"), "100-continue");
  EXPECT_EQ(upload.body, "part1part2part3");

  const RecordedRequest& token = requests[2];
  EXPECT_EQ(token.form_param("grant_type"), "refresh_token");
  // %2B must come out as a literal plus. Turning "+" into a space after percent-decoding would
  // give "a b=" here.
  EXPECT_EQ(token.form_param("refresh_token"), "a+b=");

  // One client, one connection, in order.
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].connection_id, 1u);
    EXPECT_EQ(requests[i].request_on_connection, i + 1);
    EXPECT_EQ(requests[i].peer_port, post.peer_port);
    if (i > 0) {
      // Not strictly less: two readings of the steady clock may be equal.
      EXPECT_TRUE(requests[i - 1].received_at <= requests[i].received_at);
    }
  }
  EXPECT_EQ(service.requests_to("PUT", "/v1/upload").size(), 1u);
  EXPECT_EQ(service.requests_to("GET", "/v1/upload").size(), 0u);
}

// ---- Streamed bodies ---------------------------------------------------------------------------

// A client reading a stream on its own thread, telling the test what has arrived.
class StreamReader {
 public:
  StreamReader(std::string base_url, std::string path, bool leave_after_first_piece)
      : m_thread([this, base_url = std::move(base_url), path = std::move(path), leave_after_first_piece] {
          Client client;
          m_reply = client.perform(
              base_url, {.path = path, .timeout_ms = 10000, .on_data = [&](std::string_view piece) {
                           std::lock_guard lock(m_mutex);
                           m_received.append(piece);
                           m_changed.notify_all();
                           return !leave_after_first_piece;
                         }});
        }) {}
  // Joins when a failed ASSERT leaves the test before finish(); destroying a joinable thread would
  // terminate the process. The client's 10 s limit bounds the wait.
  ~StreamReader() {
    if (m_thread.joinable()) m_thread.join();
  }

  // Searches the text gathered so far, not the latest piece, so a match may span several pieces.
  // Gives up after 5 s and returns false.
  bool wait_for(std::string_view text) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, 5s, [&] { return m_received.find(text) != std::string::npos; });
  }
  // To be called once, since joining a second time throws. `m_reply` is written without the lock,
  // and the join is what makes reading it here correct.
  Reply finish() {
    m_thread.join();
    return m_reply;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::string m_received;
  Reply m_reply;
  // Declared last because the thread starts in the initializer list and uses the members above,
  // which must already be constructed.
  std::thread m_thread;
};

TEST(FakeServiceTest, EventStreamStaysOpenUntilSomeoneEndsIt) {
  enum class Ending { Finish, Drop, ClientLeaves, ServiceStops };
  struct Case {
    std::string name;
    Ending ending;
    CURLcode code;
    BodyStream::End end;
  };
  const Case cases[] = {
      {"the test finishes it", Ending::Finish, CURLE_OK, BodyStream::End::Finished},
      {"the test drops it", Ending::Drop, CURLE_PARTIAL_FILE, BodyStream::End::Dropped},
      {"the client leaves", Ending::ClientLeaves, CURLE_WRITE_ERROR, BodyStream::End::ClientGone},
      {"the service stops", Ending::ServiceStops, CURLE_PARTIAL_FILE, BodyStream::End::ServiceStopped},
  };
  // What send_event("hello\nworld", "message", "1") must put on the wire: the event and id lines,
  // one data line per line of text, and the blank line that ends an event.
  const std::string first_event = "event: message\nid: 1\ndata: hello\ndata: world\n\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService service;
    service.route("GET", "/v1/me/events", Response::event_stream());
    // Declared after the service, so on an early exit the reader is joined while the service still
    // exists.
    StreamReader reader(service.base_url(), "/v1/me/events", c.ending == Ending::ClientLeaves);
    const auto stream = service.wait_for_stream(0, 5s);
    ASSERT_NE(stream, nullptr);
    EXPECT_TRUE(stream->is_open());
    stream->send_event("hello\nworld", "message", "1");
    ASSERT_TRUE(reader.wait_for(first_event));
    stream->send(": keep-alive\n\n");
    switch (c.ending) {
      case Ending::Finish:
        stream->finish();
        break;
      case Ending::Drop:
        stream->drop();
        break;
      case Ending::ClientLeaves:
        // Nothing to do: the reader's callback has already refused the first piece, which closes
        // the connection from the client's side.
        break;
      case Ending::ServiceStops:
        // Stopping does not promise to send what is pending, as finish() and drop() do, so the
        // text must have arrived before the stop for the full body check below to hold.
        ASSERT_TRUE(reader.wait_for(": keep-alive\n\n"));
        service.stop();
        break;
    }
    const Reply reply = reader.finish();
    // The client can return before the serving thread has noted how the stream ended, so the end
    // is awaited before it is read.
    ASSERT_TRUE(stream->wait_until_ended(5s));
    EXPECT_EQ(stream->end(), c.end);
    EXPECT_FALSE(stream->is_open());
    EXPECT_EQ(reply.code, c.code) << curl_easy_strerror(reply.code);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.headers.get("content-type"), "text/event-stream");
    EXPECT_TRUE(reply.body.starts_with(first_event)) << reply.body;
    if (c.ending != Ending::ClientLeaves) {
      EXPECT_EQ(reply.body, first_event + ": keep-alive\n\n");
    }
  }
}

TEST(FakeServiceTest, EachStreamedAnswerHasItsOwnStream) {
  FakeService service;
  auto prepared = std::make_shared<BodyStream>();
  // Nobody is connected yet: the data and the end are held in the stream and go out once a
  // response serves it.
  prepared->send("fed before the client came\n");
  prepared->finish();
  service.enqueue("GET", "/s", Response::streaming(200, "text/plain", prepared));
  // No stream is given, so the service makes a new one for this answer; the test gets hold of it
  // through wait_for_stream().
  service.route("GET", "/s", Response::streaming(200, "text/plain"));

  EXPECT_EQ(fetch(service, {.path = "/s"}).body, "fed before the client came\n");
  EXPECT_EQ(service.wait_for_stream(0, 5s), prepared);

  // Reads on another thread because this stream stays open until finish() below; a plain fetch()
  // would block the test here.
  StreamReader reader(service.base_url(), "/s", false);
  const auto fresh = service.wait_for_stream(1, 5s);
  ASSERT_NE(fresh, nullptr);
  EXPECT_NE(fresh, prepared);
  fresh->send("second");
  fresh->finish();
  EXPECT_EQ(reader.finish().body, "second");
  EXPECT_EQ(service.stream_count(), 2u);
  EXPECT_EQ(service.wait_for_stream(2, 10ms), nullptr);
}

}  // namespace
}  // namespace quelt::test
