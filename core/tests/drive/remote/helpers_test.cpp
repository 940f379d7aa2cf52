/*
 * Checks the helpers that remote stores share: path handling, the pieces of requests, made-up
 * answers, the settling of refusals and the start of a job. Settled results are turned into short
 * texts by describe, which shows whether an action is done, has to wait or gets an answer passed
 * on. Paths, ranges and refusals are tested with tables of inputs. The job tests differ in that
 * they run on a real state database in a temporary directory, so they also cover what is stored
 * and what happens when storing fails.
 */
#include "drive/remote/helpers.hpp"

#include <gtest/gtest.h>

#include "datadir.hpp"
#include "support/temp_dir.hpp"

namespace quelt::drive::remote {
namespace {

using nlohmann::json;
using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

constexpr std::uint64_t kMiB = 1024 * 1024;

api::ApiResponse response(std::uint16_t status, std::string body) {
  return api::ApiResponse{status, {}, std::make_shared<const std::string>(std::move(body))};
}

// "done 200 {...}", "wait CODE", "answer 409 {...}".
std::string describe(const queue::Prepared& prepared) {
  // "done" and "answer" both carry a response, so the first word is what tells a result settled
  // here from one passed on as the server's. Any alternative not tested for ends as "send".
  if (const auto* d = std::get_if<queue::Prepared::Done>(&prepared.value)) {
    return "done " + std::to_string(d->response.status) + " " + std::string(d->response.text());
  }
  if (const auto* w = std::get_if<queue::Prepared::Wait>(&prepared.value)) return "wait " + w->code;
  if (const auto* s = std::get_if<queue::Prepared::Sent>(&prepared.value)) {
    return "answer " + std::to_string(s->response.status) + " " + std::string(s->response.text());
  }
  return "send";
}

TEST(RemotePathTest, NormalizeAndRelUnder) {
  struct Norm {
    std::string in;
    std::string out;
  };
  // Slashes are tidied and letters composed, but "." and ".." are kept as ordinary pieces and not
  // resolved.
  const Norm norms[] = {
      {"", "/"}, {"/", "/"}, {"///", "/"}, {"a/b", "/a/b"}, {"//a//b/", "/a/b"},
      {"/Docs/e\u0301te\u0301", "/Docs/\u00e9t\u00e9"}, {"/a/./../b", "/a/./../b"},
  };
  for (const auto& n : norms) EXPECT_EQ(normalize_path(n.in), n.out) << n.in;

  struct Rel {
    std::string root;
    std::string path;
    std::optional<std::string> want;
  };
  // An empty result means the path is the root itself, while no result means it lies outside. The
  // match must end at a slash, so "/ab" isn't under "/a", and case counts. Both sides are
  // normalized first, which is why "a//b" works as a root.
  const Rel rels[] = {
      {"/", "/", ""},
      {"/", "/a/b", "a/b"},
      {"", "a", "a"},
      {"/a", "/a", ""},
      {"/a", "/a/b/c", "b/c"},
      {"/a", "/ab", std::nullopt},
      {"/a/b", "/a", std::nullopt},
      {"a//b", "/a/b/c", "c"},
      {"/A", "/a/b", std::nullopt},
      {"/e\u0301", "/\u00e9/x", "x"},
      {"/a", "/a/../b", "../b"},
  };
  for (const auto& r : rels) EXPECT_EQ(rel_under(r.root, r.path), r.want) << r.root << " " << r.path;
}

TEST(RemotePathTest, NamesFeedsAndStepUp) {
  EXPECT_EQ(file_name("a/b/c.txt"), "c.txt");
  EXPECT_EQ(file_name("c.txt"), "c.txt");
  EXPECT_EQ(file_name("a/"), "");
  EXPECT_EQ(file_name(""), "");

  // No cursor leaves the parameter out, whereas an empty cursor is still sent as "cursor=". Values
  // are form-encoded: a space becomes "+", "~" becomes "%7E", and é becomes its two UTF-8 bytes.
  EXPECT_EQ(feed_path("/f", std::nullopt), "/f?limit=500");
  EXPECT_EQ(feed_path("/f", std::string("a b/c")), "/f?cursor=a+b%2Fc&limit=500");
  EXPECT_EQ(feed_path("/f", std::string("")), "/f?cursor=&limit=500");
  EXPECT_EQ(feed_path("/f", std::string("é*-._~")), "/f?cursor=%C3%A9*-._%7E&limit=500");

  // The code may go on after "STEP_UP" but must begin with it, in capitals.
  EXPECT_TRUE(is_step_up("STEP_UP"));
  EXPECT_TRUE(is_step_up("STEP_UP_REQUIRED"));
  EXPECT_TRUE(is_step_up("PASSKEY_REAUTH_NEEDED"));
  EXPECT_FALSE(is_step_up("step_up"));
  EXPECT_FALSE(is_step_up("NEEDS_STEP_UP"));
}

TEST(RequestPiecesTest, IdempotencyHeader) {
  const std::string key = "6f1c2a64-1f6e-4a3b-9c1d-0a1b2c3d4e5f";
  const auto headers = idempotency(key, "range-8388608");
  ASSERT_EQ(headers.size(), 1u);
  EXPECT_EQ(headers.get("Idempotency-Key"), key + ":range-8388608");
  // A tab is allowed in a header value. A line break would end the header and start another, so
  // with a break or a DEL character no header is made at all. The lookup by lower-case name shows
  // that header names ignore case.
  EXPECT_EQ(idempotency(key, "a\tb").get("idempotency-key"), key + ":a\tb");
  EXPECT_TRUE(idempotency(key, "bad\r\nx: y").empty());
  EXPECT_TRUE(idempotency(key, "del\x7f").empty());
}

TEST(RequestPiecesTest, Bodies) {
  auto body = json_body(json{{"b", 1}, {"a", "é"}});
  ASSERT_TRUE(body);
  const auto* text = body->get<api::Body::Json>();
  ASSERT_NE(text, nullptr);
  // Members come out sorted by name, and é stays as UTF-8 and isn't escaped.
  EXPECT_EQ(*text->bytes, R"({"a":"é","b":1})");

  // The numbers are the offset and then the length: 16 bytes starting at byte 8, not bytes 8 to
  // 16.
  const api::Body spool = spool_body("/spool/x", 8, 16);
  const auto* file = spool.get<api::Body::File>();
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->path, "/spool/x");
  EXPECT_EQ(file->offset, 8u);
  EXPECT_EQ(file->length, 16u);
  EXPECT_EQ(file->content_type, "application/octet-stream");
  // An unset prefix and an empty one are both accepted, as either adds nothing to the bytes sent.
  EXPECT_TRUE(!file->prefix || file->prefix->empty());
  EXPECT_TRUE(!file->suffix || file->suffix->empty());
}

TEST(RequestPiecesTest, MissingRanges) {
  struct Case {
    Ranges received;
    std::uint64_t total;
    std::uint64_t piece;
    Ranges want;
  };
  // Pairs are offset and length. Received ranges may be unsorted, overlap or run past the end:
  // {10,5} and {0,10} cover 0 to 15, so {15,5} is left of 20. Each gap is cut on its own from its
  // start: with {4,4} received of 10 and pieces of 3, the gap 0 to 4 gives {0,3} and {3,1}, and
  // the gap 8 to 10 gives {8,2}. In the last row offset plus length exceeds 64 bits and must not
  // wrap to a small end.
  const Case cases[] = {
      {{}, 0, 8 * kMiB, {}},
      {{}, 20 * kMiB, 8 * kMiB, {{0, 8 * kMiB}, {8 * kMiB, 8 * kMiB}, {16 * kMiB, 4 * kMiB}}},
      {{{10, 5}, {0, 10}}, 20, 8, {{15, 5}}},
      {{{0, 30}}, 20, 8, {}},
      {{{0, 5}, {2, 2}, {10, 2}}, 12, 100, {{5, 5}}},
      {{{4, 4}}, 10, 3, {{0, 3}, {3, 1}, {8, 2}}},
      {{{30, 5}}, 20, 8, {{0, 8}, {8, 8}, {16, 4}}},
      {{{5, 0}}, 10, 100, {{0, 5}, {5, 5}}},  // an empty range still splits the gap
      {{{std::numeric_limits<std::uint64_t>::max(), 10}}, 4, 100, {{0, 4}}},
  };
  for (const auto& c : cases) EXPECT_EQ(missing_ranges(c.received, c.total, c.piece), c.want) << c.total;
}

TEST(MadeUpAnswersTest, BodiesAndReaders) {
  EXPECT_EQ(describe(answer(json{{"size", 3}, {"path", "/a"}, {"isFolder", false}, {"etag", nullptr}})),
            R"(done 200 {"etag":null,"isFolder":false,"path":"/a","size":3})");
  // A dropped operation is reported as a success, status 200, and only the "$dropped" member tells
  // it from a real one. dropped_code and dropped_route read that mark back below.
  const auto drop = dropped("GONE");
  EXPECT_EQ(drop.status, 200);
  EXPECT_TRUE(drop.headers.empty());
  EXPECT_EQ(drop.text(), R"({"$dropped":"GONE"})");
  EXPECT_EQ(dropped_too_large("PRESIGNED").text(), R"({"$dropped":"TOO_LARGE","$route":"PRESIGNED"})");
  const auto refused = refusal(400, "UNRESOLVED_RESULT");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.text(), R"({"error":"UNRESOLVED_RESULT"})");

  EXPECT_EQ(dropped_code(drop.text()), "GONE");
  EXPECT_EQ(dropped_route(dropped_too_large("SOURCE").text()), "SOURCE");
  EXPECT_EQ(dropped_route(drop.text()), std::nullopt);
  EXPECT_EQ(dropped_code("not json"), std::nullopt);
  // Only a string in an object counts as a code; a number, or the same word inside an array, gives
  // nothing.
  EXPECT_EQ(dropped_code(R"({"$dropped":1})"), std::nullopt);
  EXPECT_EQ(dropped_code(R"(["$dropped"])"), std::nullopt);
  EXPECT_EQ(error_code(response(409, R"({"error":"NAME_TAKEN"})")), "NAME_TAKEN");
  EXPECT_EQ(error_code(response(409, R"({"error":null})")), std::nullopt);
  EXPECT_EQ(error_code(response(409, "")), std::nullopt);

  // The fields are relative path, id, folder flag, size, hash and version. The JSON takes its path
  // from the first argument, sends the version as "etag", and leaves out the id and the hash.
  const RemoteEntry file{"x/a b.txt", std::nullopt, false, 12, std::nullopt, "etag-1"};
  EXPECT_EQ(entry_json("/Docs/x/a b.txt", file).dump(),
            R"({"etag":"etag-1","isFolder":false,"path":"/Docs/x/a b.txt","size":12})");
  const RemoteEntry folder{"x", std::nullopt, true, 0, std::nullopt, std::nullopt};
  EXPECT_EQ(entry_json("/x", folder).dump(), R"({"etag":null,"isFolder":true,"path":"/x","size":0})");
}

TEST(SettlingTest, Refusals) {
  struct Case {
    std::uint16_t status;
    std::string body;
    std::string want;
  };
  // Status and code are weighed together. 413 drops the upload whatever the body says. A missing
  // parent is recognised as SOURCE_PARENT_NOT_FOUND with 409 and as FOLDER_NOT_FOUND with 404, and
  // the same codes under another status pass through. A taken name and a changed source both
  // become VERSION_CONFLICT, in a new body that loses members such as "path".
  const Case cases[] = {
      {413, "", R"(done 200 {"$dropped":"TOO_LARGE"})"},
      {413, R"({"error":"NAME_TAKEN"})", R"(done 200 {"$dropped":"TOO_LARGE"})"},
      {409, R"({"error":"NAME_TAKEN"})", R"(answer 409 {"error":"VERSION_CONFLICT"})"},
      {409, R"({"error":"SOURCE_CHANGED","path":"/a"})", R"(answer 409 {"error":"VERSION_CONFLICT"})"},
      {409, R"({"error":"SOURCE_PARENT_NOT_FOUND"})", R"(done 200 {"$dropped":"PARENT_NOT_FOUND"})"},
      {404, R"({"error":"FOLDER_NOT_FOUND"})", R"(done 200 {"$dropped":"PARENT_NOT_FOUND"})"},
      {404, R"({"error":"FILE_NOT_FOUND"})", R"(answer 404 {"error":"FILE_NOT_FOUND"})"},
      {404, "", "answer 404 "},
      {409, R"({"error":"FOLDER_NOT_FOUND"})", R"(answer 409 {"error":"FOLDER_NOT_FOUND"})"},
      {400, R"({"error":"SOURCE_PARENT_NOT_FOUND"})", R"(answer 400 {"error":"SOURCE_PARENT_NOT_FOUND"})"},
      {503, "busy", "answer 503 busy"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(settle_refusal(response(c.status, c.body))), c.want) << c.body;
}

TEST(SettlingTest, DeleteResults) {
  struct Case {
    std::string body;
    std::string want;
  };
  // The request as a whole answers 200, so failures are looked for in the list. A path that wasn't
  // found passes as it is, an unavailable source or refused address makes the action wait, and a
  // denied permission becomes a 409. An entry counts as failed only if "ok" is the boolean false
  // and "error" is a string; the text "false" doesn't count.
  const Case cases[] = {
      {R"({"results":[{"ok":false,"error":"SOURCE_PATH_NOT_FOUND"}]})",
       R"(answer 200 {"results":[{"ok":false,"error":"SOURCE_PATH_NOT_FOUND"}]})"},
      {R"({"results":[{"ok":true},{"ok":false,"error":"SOURCE_UNAVAILABLE"}]})", "wait SOURCE_UNAVAILABLE"},
      {R"({"results":[{"ok":false,"error":"SOURCE_ADDRESS_REFUSED"},{"ok":false,"error":"X"}]})",
       "wait SOURCE_ADDRESS_REFUSED"},
      {R"({"results":[{"ok":false,"error":"SOURCE_PERMISSION_DENIED"}]})",
       R"(answer 409 {"error":"SOURCE_PERMISSION_DENIED"})"},
      {R"({"results":[{"ok":false},{"ok":false,"error":7},{"error":"X"},{"ok":"false","error":"Y"},3]})",
       R"(answer 200 {"results":[{"ok":false},{"ok":false,"error":7},{"error":"X"},{"ok":"false","error":"Y"},3]})"},
      {R"({"results":{"ok":false,"error":"X"}})", R"(answer 200 {"results":{"ok":false,"error":"X"}})"},
      {"not json", "answer 200 not json"},
      {"", "answer 200 "},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(delete_results(response(200, c.body))), c.want) << c.body;
}

class StartJobTest : public ::testing::Test {
 protected:
  // Members are set up in the order they are declared: the directory first, then the database
  // inside it, then the upload store on that same connection. They are destroyed in reverse, so
  // the connection is released before the directory goes. Keep that order.
  StartJobTest() : m_state(std::make_shared<LockedConnection>(datadir::open_state(m_dir.path()).value())) {}
  test::TempDir m_dir;
  std::shared_ptr<LockedConnection> m_state;
  UploadStore m_uploads{m_state};
  const std::string m_key = "11111111-2222-4333-8444-555555555555";
};

TEST_F(StartJobTest, RecordsTheJobOrWaitsUnknown) {
  // The id must be a string inside "job". Without one there is nothing to follow, so the action
  // waits under the unknown code and no state is stored.
  for (const char* body : {R"({"job":{}})", R"({"job":{"id":5}})", R"({"id":"x"})", "not json", ""}) {
    EXPECT_EQ(describe(start_job(body, m_uploads, m_key).value()), "wait DRIVE_JOB_UNKNOWN") << body;
    EXPECT_EQ(m_uploads.load(m_key).value(), std::nullopt);
  }

  // The status in the answer becomes part of the wait code, and the id is stored under the
  // action's key so that the job can be found again.
  EXPECT_EQ(describe(start_job(R"({"job":{"id":"j1","status":"RUNNING"}})", m_uploads, m_key).value()),
            "wait DRIVE_JOB_RUNNING");
  UploadState want;
  want.job_id = "j1";
  EXPECT_EQ(m_uploads.load(m_key).value(), want);

  // A stored state keeps its other members.
  UploadState progress;
  // This save replaces the state left by "j1". The next call must then change the job id alone and
  // keep the other two values.
  progress.nas_upload = "nas";
  progress.failed = 2;
  ASSERT_TRUE(m_uploads.save(m_key, progress));
  ASSERT_TRUE(start_job(R"({"job":{"id":"j2"}})", m_uploads, m_key));
  progress.job_id = "j2";
  EXPECT_EQ(m_uploads.load(m_key).value(), progress);

  {
    // The inner block releases the lock before start_job uses the same connection. With the table
    // gone the id can't be stored, and the call must return the database error instead of a wait
    // that would hide the loss.
    auto conn = m_state->lock();
    ASSERT_TRUE(conn->exec("DROP TABLE drive_upload"));
  }
  auto failed = start_job(R"({"job":{"id":"j3"}})", m_uploads, m_key);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is<error::Sqlite>());
}

TEST(RemoteChangeTest, Entry) {
  // The entry takes its path from the new relative path. The kind, the old path and the full path
  // of the change have no place in it.
  RemoteChange change;
  change.kind = ChangeKind::Move;
  change.rel_path = "a/b.txt";
  change.old_rel_path = "b.txt";
  change.path = "/Root/a/b.txt";
  change.id = "f1";
  change.size = 9;
  change.sha256 = "ab";
  change.version = "v3";
  EXPECT_EQ(change.entry(), (RemoteEntry{"a/b.txt", "f1", false, 9, "ab", "v3"}));
  // Without a relative path the item lies outside the link, so there is no entry, even though the
  // id, size and version are still set.
  change.rel_path.reset();
  EXPECT_EQ(change.entry(), std::nullopt);
}

}  // namespace
}  // namespace quelt::drive::remote
