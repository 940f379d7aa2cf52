// test-label: net
#include "drive/remote/steps.hpp"

#include <gtest/gtest.h>

#include "datadir.hpp"
#include "drive/remote/helpers.hpp"
#include "support/fake_drive.hpp"
#include "support/fake_remote_drive.hpp"
#include "support/session_world.hpp"
#include "util/sha256.hpp"

namespace quelt::drive::remote {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::Response;

// Flattens the variant into one line of text, so a table row can state kind, status and body in a
// single expected string. When the value holds none of Done, Wait or Sent, it falls through to
// "send".
std::string describe(const queue::Prepared& prepared) {
  if (const auto* d = std::get_if<queue::Prepared::Done>(&prepared.value)) {
    return "done " + std::to_string(d->response.status) + " " + std::string(d->response.text());
  }
  if (const auto* w = std::get_if<queue::Prepared::Wait>(&prepared.value)) return "wait " + w->code;
  if (const auto* s = std::get_if<queue::Prepared::Sent>(&prepared.value)) {
    return "answer " + std::to_string(s->response.status) + " " + std::string(s->response.text());
  }
  return "send";
}

// An error is rendered first, so a row can expect "Json" or "Network" in the same column as a
// success. A Prepared goes to the overload above, and a type without a branch of its own yields
// "ok".
template <class T>
std::string describe(const Result<T>& result) {
  if (!result) return test::describe(result.error());
  if constexpr (std::is_same_v<T, queue::Prepared>) return describe(*result);
  // Rights print as three fixed positions, with a dash for a right that is absent: view alone with
  // a root list gives "v-- listed". The suffix comes from roots_listed, not from the rights.
  if constexpr (std::is_same_v<T, Access>) {
    return std::string(result->rights.view ? "v" : "-") + (result->rights.upload ? "u" : "-") +
           (result->rights.delete_ ? "d" : "-") + (result->roots_listed ? " listed" : "");
  }
  if constexpr (std::is_same_v<T, bool>) return *result ? "true" : "false";
  return "ok";
}

// Each test gets a fresh world, a session opened in it and an upload store on that world's state
// directory. m_world must stay declared first: the initialisers of the other two members use it,
// and it is destroyed after them.
class StepsTest : public ::testing::Test {
 protected:
  StepsTest()
      : m_api(m_world.open(test::tokens_of("a0", "r0", 1h))),
        m_uploads(std::make_shared<LockedConnection>(datadir::open_state(m_world.dir).value())) {}

  template <class T>
  T run(asio::awaitable<T> body) {
    return test::run(*m_world.runtime, std::move(body));
  }

  test::World m_world;
  api::Api m_api;
  UploadStore m_uploads;
  // Serves two purposes: the prefix of the idempotency-key header for each step, and the key under
  // which a move's state is saved, loaded and forgotten.
  const std::string m_key = "3f6e1c2a-9b4d-4e7f-8a1b-2c3d4e5f6a7b";
};

// A 409 must arrive as a value carrying status and body, not as an error, so that the caller can
// read its error code. The wildcard route answers every step the same way, leaving the header as
// the thing that varies.
TEST_F(StepsTest, StepKeysAreStableAndRefusalsComeBackAsAnswers) {
  m_world.service.route("*", test::Match::prefix("/v1/organisations/O/drive/"),
                        Response::json(409, R"({"error":"NAME_TAKEN"})"));
  const std::string path = "/v1/organisations/O/drive/folders";
  // The repeated "mkdir" plays a retry: it must carry the same idempotency key as the first, while
  // "move" under the same action needs a different one.
  for (const char* step : {"mkdir", "mkdir", "move"}) {
    auto body = json_body(json{{"name", "x"}});
    ASSERT_TRUE(body);
    auto answer = run(send_step(m_api, "POST", path, *body, m_key, step));
    ASSERT_TRUE(answer) << test::describe(answer.error());
    EXPECT_EQ(answer->status, 409);
    EXPECT_EQ(error_code(*answer), "NAME_TAKEN");
  }
  const auto requests = m_world.service.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].headers.get("idempotency-key"), m_key + ":mkdir");
  EXPECT_EQ(requests[1].headers.get("idempotency-key"), m_key + ":mkdir");
  EXPECT_EQ(requests[2].headers.get("idempotency-key"), m_key + ":move");
  EXPECT_EQ(requests[0].body, R"({"name":"x"})");
}

// Each row is a single poll of a job and checks two results: what the action is told, and whether
// the saved state survives for another attempt.
TEST_F(StepsTest, FollowMoveJob) {
  const std::string job = "/v1/organisations/O/drive/jobs/j1";
  struct Case {
    Response answer;
    std::string want;
    bool state_kept;
  };
  // A nested "job" object takes precedence, so the second row succeeds despite its outer FAILED.
  // With a readable 200, SUCCEEDED finishes and RUNNING waits; another, missing or non-string
  // status drops the move, and the match is case sensitive. A 404 also drops it. Those endings
  // delete the state, except for waiting. A 500, a 403 or unreadable JSON says nothing about the
  // job's fate, so the state stays.
  const Case cases[] = {
      {Response::json(200, R"({"id":"j1","status":"SUCCEEDED"})"), R"(done 200 {"$viaJob":true,"id":"n1"})", false},
      {Response::json(200, R"({"job":{"status":"SUCCEEDED"},"status":"FAILED"})"),
       R"(done 200 {"$viaJob":true,"id":"n1"})", false},
      {Response::json(200, R"({"job":{"status":"RUNNING"}})"), "wait DRIVE_JOB_RUNNING", true},
      {Response::json(200, R"({"status":"FAILED"})"), R"(done 200 {"$dropped":"MOVE_FAILED"})", false},
      {Response::json(200, R"({"job":{}})"), R"(done 200 {"$dropped":"MOVE_FAILED"})", false},
      {Response::json(200, R"({"status":3})"), R"(done 200 {"$dropped":"MOVE_FAILED"})", false},
      {Response::json(200, R"({"status":"running"})"), R"(done 200 {"$dropped":"MOVE_FAILED"})", false},
      {Response::json(404, R"({"error":"JOB_NOT_FOUND"})"), R"(done 200 {"$dropped":"MOVE_FAILED"})", false},
      {Response::json(500, R"({"error":"DOWN"})"), R"(answer 500 {"error":"DOWN"})", true},
      {Response::json(403, R"({"error":"FORBIDDEN"})"), R"(answer 403 {"error":"FORBIDDEN"})", true},
      {Response::text(200, "not json"), "Json", true},
  };
  for (const auto& c : cases) {
    // Saved again for every row, because an earlier row may have deleted it and the check below
    // needs a state that could be lost.
    UploadState state;
    state.job_id = "j1";
    ASSERT_TRUE(m_uploads.save(m_key, state));
    m_world.service.enqueue("GET", job, c.answer);
    // The object passed in becomes the body of the finished answer, with "$viaJob" added. It
    // prints before "id" because the JSON library sorts keys.
    auto outcome = run(follow_move_job(m_api, job, json{{"id", "n1"}}, m_uploads, m_key));
    EXPECT_EQ(describe(outcome), c.want) << c.answer.body;
    EXPECT_EQ(m_uploads.load(m_key).value().has_value(), c.state_kept) << c.answer.body;
  }
  // One GET per row: a running job returns a wait at once instead of being polled again within the
  // call.
  EXPECT_EQ(m_world.service.requests_to("GET", job).size(), std::size(cases));

  // A poll that gets no answer at all is the client's error, and the job stays for the next attempt.
  m_world.service.route("GET", job, Response::drop());
  // This relies on the last row of the table having kept its state, so "j1" is still stored when
  // the connection drops.
  auto lost = run(follow_move_job(m_api, job, json::object(), m_uploads, m_key));
  EXPECT_EQ(describe(lost), "Network");
  EXPECT_EQ(m_uploads.load(m_key).value()->job_id, "j1");
}

// A move the drive carries out as a job, across three attempts of one action: the first sends the
// move and records the job, the second finds it running, the third ends the move.
TEST_F(StepsTest, AMoveFollowedThroughItsJobOnTheDrive) {
  test::FakeDrive drive(m_world.service);
  drive.add_org("O");
  const std::string folder = drive.add_folder("O", "root", "A");
  const std::string file = drive.add_file("O", "root", "x.txt", "x");
  drive.set_moves_through_jobs(true, 1);
  const std::string base = "/v1/organisations/O/drive";

  auto body = json_body(json{{"name", "y.txt"}, {"folderId", folder}});
  ASSERT_TRUE(body);
  // One PATCH carries both the new name and the new parent. The 202 means the drive accepted the
  // move but has not finished it.
  auto moved = run(send_step(m_api, "PATCH", base + "/files/" + file, *body, m_key, "move"));
  ASSERT_TRUE(moved);
  ASSERT_EQ(moved->status, 202);
  // Takes the job id from the 202 body and stores it under m_key before reporting the wait. The
  // next attempt finds the job through that stored id alone.
  auto started = start_job(moved->text(), m_uploads, m_key);
  EXPECT_EQ(describe(started), "wait DRIVE_JOB_RUNNING");
  const std::string job = base + "/jobs/" + m_uploads.load(m_key).value()->job_id.value();

  EXPECT_EQ(describe(run(follow_move_job(m_api, job, json::object(), m_uploads, m_key))), "wait DRIVE_JOB_RUNNING");
  EXPECT_TRUE(m_uploads.load(m_key).value().has_value());
  EXPECT_EQ(describe(run(follow_move_job(m_api, job, json::object(), m_uploads, m_key))),
            R"(done 200 {"$viaJob":true})");
  EXPECT_FALSE(m_uploads.load(m_key).value().has_value());
  // Renaming and moving both took effect: x.txt at the root is now y.txt inside A, with its
  // content "x" unchanged.
  EXPECT_EQ(drive.org_tree("O"), (test::FakeDrive::Tree{{"/A", "/"}, {"/A/y.txt", "x"}}));
  // The later attempts polled the job and did not send the move again.
  EXPECT_EQ(m_world.service.requests_to("PATCH", base + "/files/" + file).size(), 1u);

  // A job the drive no longer knows drops the move and forgets the state.
  UploadState state;
  state.job_id = "gone";
  ASSERT_TRUE(m_uploads.save(m_key, state));
  EXPECT_EQ(describe(run(follow_move_job(m_api, base + "/jobs/gone", json::object(), m_uploads, m_key))),
            R"(done 200 {"$dropped":"MOVE_FAILED"})");
  EXPECT_FALSE(m_uploads.load(m_key).value().has_value());
}

// The four queued answers are consumed in order, one per call. A 202 is read like a 200 and its
// "job" wrapper is removed; a body without that wrapper, even an array, is passed on whole,
// leaving the caller to judge it. A 404 becomes Unknown with no body needed, and the 429 comes
// back intact as Refused.
TEST_F(StepsTest, JobStatusForms) {
  const std::string job = "/v1/organisations/O/drive/jobs/j2";
  m_world.service.enqueue("GET", job, Response::json(202, R"({"job":{"id":"j2","status":"RUNNING"}})"));
  m_world.service.enqueue("GET", job, Response::json(200, R"(["x"])"));
  m_world.service.enqueue("GET", job, Response::json(404, ""));
  m_world.service.enqueue("GET", job, Response::json(429, "slow"));

  auto first = run(job_status(m_api, job));
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<JobStatus::Job>(first->value).job, (json{{"id", "j2"}, {"status", "RUNNING"}}));
  auto second = run(job_status(m_api, job));
  EXPECT_EQ(std::get<JobStatus::Job>(second->value).job, json::array({"x"}));
  auto third = run(job_status(m_api, job));
  EXPECT_TRUE(std::holds_alternative<JobStatus::Unknown>(third->value));
  auto fourth = run(job_status(m_api, job));
  const auto* refused = std::get_if<JobStatus::Refused>(&fourth->value);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->answer.status, 429);
  EXPECT_EQ(refused->answer.text(), "slow");
}

TEST_F(StepsTest, SpaceRights) {
  const std::string space = "/v1/drive/spaces/S+1";  // a space is "+" in a form-encoded value
  // Builds a rights object in which only upload varies, as text to splice into the raw JSON
  // literals of the table.
  const auto root_rights = [](bool upload) {
    return std::string(R"({"view":true,"upload":)") + (upload ? "true" : "false") + R"(,"delete":false})";
  };
  // Binds the folder being looked for, so space_rights can test each listed root without knowing
  // how a match is decided.
  const RootMatcher by_folder = [](const json& element) { return zadedo_root_matches(element, "F9", "/Compta/2024"); };
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, Response>> answers;  // query ("" or "folderAccess=1"), answer
    bool folder_access;
    std::string want;
    std::size_t requests;
  };
  // Only a JSON true grants a right. A 403 to the plain query is retried once with folderAccess=1;
  // a 403 to that query, or a 404, means no rights, while a 500 is an error. The first matching
  // root is then merged by OR into the top-level rights: "/Compta" gives view and upload, and the
  // later F9 entry's delete is ignored, hence "vu-". An empty roots array still counts as listed,
  // a null one does not.
  const Case cases[] = {
      {"top level only",
       {{"", Response::json(200, R"({"rights":{"view":true,"upload":true,"delete":true}})")}},
       false, "vud", 1},
      {"a string is not true",
       {{"", Response::json(200, R"({"rights":{"view":"true","upload":1,"delete":null}})")}},
       false, "---", 1},
      {"403 asks again with folder access",
       {{"", Response::json(403, "{}")},
        {"folderAccess=1", Response::json(200, R"({"rights":{"view":true},"scope":{"roots":[]}})")}},
       false, "v-- listed", 2},
      {"403 with folder access asked",
       {{"folderAccess=1", Response::json(403, "{}")}},
       true, "---", 1},
      {"404", {{"", Response::json(404, "{}")}}, false, "---", 1},
      {"second 403", {{"", Response::json(403, "{}")}, {"folderAccess=1", Response::json(403, "{}")}}, false, "---", 2},
      {"500", {{"", Response::json(500, "{}")}}, false, "InvalidResponse:droits du Drive : HTTP 500", 1},
      {"201 not JSON", {{"", Response::text(201, "x")}}, false, "Json", 1},
      {"first match by path wins over a later match by id",
       {{"", Response::json(200, R"({"rights":{},"scope":{"roots":[)"
                                  R"({"id":"A","path":"/Compta","rights":)" + root_rights(true) + R"(},)"
                                  R"({"id":"F9","path":"/x","rights":{"delete":true}}]}})")}},
       false, "vu- listed", 1},
      {"a root adds upload but never removes it",
       {{"", Response::json(200, R"({"rights":{"upload":true},"scope":{"roots":[)"
                                  R"("junk",{"path":"/Other","rights":{"delete":true}},)"
                                  R"({"id":"F9","rights":)" + root_rights(false) + R"(}]}})")}},
       false, "vu- listed", 1},
      {"no matching root", {{"", Response::json(200, R"({"rights":{"view":true},"scope":{"roots":[{"path":"/Compta/2024x"}]}})")}},
       false, "v-- listed", 1},
      {"scope without roots", {{"", Response::json(200, R"({"rights":{"view":true},"scope":{"roots":null}})")}},
       false, "v--", 1},
  };
  for (const auto& c : cases) {
    // A new world per row starts the request count at zero and keeps an unconsumed answer from
    // leaking into the next row.
    test::World world;
    api::Api api(world.open(test::tokens_of("a0", "r0", 1h)));
    for (const auto& [query, response] : c.answers) {
      // The query is checked when the request arrives. A wrong one gets 418, a status no row
      // expects, so sending the right number of requests with the wrong query still fails.
      world.service.enqueue("GET", space, [query, response](const test::RecordedRequest& r) {
        return r.query == query ? response : Response::json(418, "{}");
      });
    }
    auto access = test::run(*world.runtime, space_rights(api, "S 1", c.folder_access, by_folder));
    EXPECT_EQ(describe(access), c.want) << c.name;
    EXPECT_EQ(world.service.request_count(), c.requests) << c.name;
  }
}

// Both matchers accept a root that is the wanted folder or one of its ancestors; only the first
// also accepts a matching id, even when the path differs.
TEST(RootMatchersTest, Table) {
  struct Case {
    json element;
    bool zadedo;
    bool source;
  };
  // Paths are compared by component after tolerating a missing leading slash and extra trailing
  // ones: "Compta//" is an ancestor of "/Compta/2024", but "/Comp" is not, though it is a text
  // prefix. A deeper path such as "/Compta/2024/Q1" does not match. Wrongly typed fields and a
  // bare string are plain mismatches, not errors.
  const Case cases[] = {
      {json{{"id", "F9"}}, true, false},
      {json{{"id", "F9"}, {"path", "/Other"}}, true, false},
      {json{{"path", "/Compta"}}, true, true},
      {json{{"path", "Compta//"}}, true, true},
      {json{{"path", "/"}}, true, true},
      {json{{"path", "/Compta/2024"}}, true, true},
      {json{{"path", "/Compta/2024/Q1"}}, false, false},
      {json{{"path", "/Comp"}}, false, false},
      {json{{"id", 9}, {"path", 7}}, false, false},
      {json("F9"), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zadedo_root_matches(c.element, "F9", "/Compta/2024"), c.zadedo) << c.element.dump();
    EXPECT_EQ(source_root_matches(c.element, "/Compta/2024"), c.source) << c.element.dump();
  }
}

// The cheap checks come first: a different size settles the answer, then a digest supplied by the
// server, and only without one is the content downloaded and hashed.
TEST_F(StepsTest, SameContent) {
  auto remote = test::FakeRemoteDrive::zadedo("O", "S", "root", "/");
  const std::string content = "the quick brown fox jumps over the lazy dog";
  const std::string digest = util::sha256_hex(content);
  remote->set_content("f1", content);
  // A refused download has to read as "not the same" rather than surface as an error.
  remote->refuse_content("f2", 403);
  const auto entry = [&](std::string id, std::uint64_t size, std::optional<std::string> sha) {
    return RemoteEntry{"a.txt", std::move(id), false, size, std::move(sha), "v1"};
  };
  std::string upper = digest;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    RemoteEntry entry;
    std::string want;
  };
  // The last row has the id and size of readable content, yet its true flag leads to false without
  // a download.
  const Case cases[] = {
      {entry("f1", content.size(), std::nullopt), "true"},               // downloaded and hashed
      {entry("f1", content.size(), digest), "true"},                     // the server's digest
      {entry("f1", content.size(), upper), "false"},                     // compared byte for byte
      {entry("f1", content.size() + 1, std::nullopt), "false"},          // another size
      {entry("f2", content.size(), std::nullopt), "false"},              // refused download
      {RemoteEntry{"d", "f1", true, content.size(), std::nullopt, std::nullopt}, "false"},
  };
  for (const auto& c : cases) {
    auto same = run(same_content(remote, m_api, c.entry, digest, content.size()));
    EXPECT_EQ(describe(same), c.want) << c.entry.serialize();
  }
  // Only the entries without a digest of the right size were downloaded.
  EXPECT_EQ(remote->calls(), (std::vector<std::string>{"fetch_to f1", "fetch_to f2"}));
  // The fake drive serves the content itself, so nothing should reach the service behind m_api.
  EXPECT_EQ(m_world.service.request_count(), 0u);
}

}  // namespace
}  // namespace quelt::drive::remote
