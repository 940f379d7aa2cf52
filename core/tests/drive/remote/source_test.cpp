// test-label: net
// The source's store against the fake drive's source on loopback, through the real API client and
// the real upload store on SQLite.
#include "drive/remote/source.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "datadir.hpp"
#include "drive/remote/helpers.hpp"
#include "support/fake_drive.hpp"
#include "support/session_world.hpp"
#include "util/sha256.hpp"

namespace quelt::drive::remote {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::FakeDrive;
using test::Match;
using test::Response;

// Flattens the outcome of an attempt into one line that tests can compare. "done" is an action
// settled by the store itself, "answer" a server's reply handed on, "wait" a reason to try later,
// and "send" what remains. Tests cut at fixed lengths: "done 200 " has 9 characters, so substr(9)
// is the JSON body, and "answer 200" has 10.
std::string describe(const Result<queue::Prepared>& result) {
  if (!result) return test::describe(result.error());
  if (const auto* d = std::get_if<queue::Prepared::Done>(&result->value))
    return "done " + std::to_string(d->response.status) + " " + std::string(d->response.text());
  if (const auto* w = std::get_if<queue::Prepared::Wait>(&result->value)) return "wait " + w->code;
  if (const auto* s = std::get_if<queue::Prepared::Sent>(&result->value))
    return "answer " + std::to_string(s->response.status) + " " + std::string(s->response.text());
  return "send";
}

class SourceTest : public ::testing::Test {
 protected:
  // The root folder must exist before a test runs, since the store under test is rooted there. It
  // also appears in the expected trees and in the change feed.
  SourceTest() {
    m_drive.add_source("S");
    m_drive.source_mkdir("S", "/Docs");
  }

  template <class T>
  T run(asio::awaitable<T> body) {
    return test::run(*m_world.runtime, std::move(body));
  }

  std::string spool(std::string_view name, const std::string& bytes) {
    const auto path = m_world.temp.path() / name;
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before its path is handed out.
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }

  // Writes the bytes to a spool file of their own and describes them with matching hash and size.
  // The counter keeps a later upload from overwriting the spool of one that is still being
  // retried. A base is the version the upload may replace; without one the file is new.
  Op upload(std::string rel, const std::string& bytes, std::optional<std::string> base = std::nullopt) {
    return Op{Op::Upload{rel, spool("spool-" + std::to_string(++m_spools), bytes), util::sha256_hex(bytes),
                         bytes.size(), std::nullopt, std::nullopt, std::nullopt, std::move(base), std::nullopt}};
  }

  // One attempt of the action (made once per operation, so its attempts share its key).
  std::string send(const queue::Action& action, const Op& op) {
    // All attempts use the same upload store, where progress is kept under the action's key.
    // Calling this again with the same action is thus a retry that resumes, not a new operation.
    return describe(run(m_store->send(m_api, action, op, m_uploads, std::nullopt)));
  }
  // Tests that retry hold on to the returned action, because its key links the attempts. A refused
  // operation throws in value() and fails the test.
  queue::Action action(const Op& op) { return m_store->action(op, Target{}).value(); }

  // The tail is matched against the whole path without its query, so "/uploads" counts
  // reservations but not the ranges or completions below them.
  std::vector<test::RecordedRequest> requests(std::string_view method, std::string_view tail) {
    return m_world.service.requests_to(method, "/v1/drive/spaces/S/source" + std::string(tail));
  }

  // The order of declaration is the order of construction: the session, the SQLite state and the
  // fake drive all need the world, and the world is destroyed after them.
  test::World m_world;
  api::Api m_api{m_world.open(test::tokens_of("a0", "r0", 1h))};
  UploadStore m_uploads{std::make_shared<LockedConnection>(datadir::open_state(m_world.dir).value())};
  FakeDrive m_drive{m_world.service};
  std::shared_ptr<SourceDrive> m_store = SourceDrive::create("S", "/Docs");
  int m_spools = 0;
};

TEST_F(SourceTest, StatAndRootPath) {
  m_drive.source_put("S", "/Docs/a.txt", "hello");
  auto a = run(m_store->stat(m_api, "a.txt"));
  ASSERT_TRUE(a);
  ASSERT_TRUE(*a);
  // A source entry has no id. It is known by its path, and its version is the source's ETag.
  EXPECT_EQ(**a, (RemoteEntry{"a.txt", std::nullopt, false, 5, util::sha256_hex("hello"),
                              m_drive.source_etag("S", "/Docs/a.txt")}));
  EXPECT_EQ(run(m_store->stat(m_api, "none")).value(), std::nullopt);

  const std::string stat = "/v1/drive/spaces/S/source/stat";
  // A success whose body is not a usable entry reads as no file. A fault serves one request, so it
  // is set again in each round.
  for (const char* body : {"[]", "not json"}) {
    m_drive.fault("GET", stat, FakeDrive::Fault::answer_with(Response::json(200, body)));
    EXPECT_EQ(run(m_store->stat(m_api, "a.txt")).value(), std::nullopt) << body;
  }
  m_drive.fault("GET", stat, FakeDrive::Fault::refuse(500));
  // A server failure must stay an error: read as "no file", it would look as if the file had been
  // deleted.
  EXPECT_EQ(test::describe(run(m_store->stat(m_api, "a.txt"))), "InvalidResponse:état du fichier : HTTP 500");

  // The root: a folder is itself, a file is none; "/" needs no request.
  EXPECT_EQ(run(m_store->resolve_root_path(m_api)).value(), "/Docs");
  auto file_root = SourceDrive::create("S", "/Docs/a.txt");
  EXPECT_EQ(run(file_root->resolve_root_path(m_api)).value(), std::nullopt);
  // The count is taken just before the call, so the comparison covers the "/" case alone.
  const auto before = m_world.service.request_count();
  EXPECT_EQ(run(SourceDrive::create("S", "/")->resolve_root_path(m_api)).value(), "/");
  EXPECT_EQ(m_world.service.request_count(), before);
}

TEST_F(SourceTest, Walk) {
  // Parent folders are created along with a file, so "a" and "a/b" need no calls of their own.
  // "/Other/x" lies outside the root and must not turn up in the results.
  m_drive.source_put("S", "/Docs/a/b/c.txt", "c");
  m_drive.source_put("S", "/Docs/a/d.txt", "dd");
  m_drive.source_put("S", "/Docs/e\xCC\x81.txt", "e");  // decomposed on the source
  m_drive.source_mkdir("S", "/Docs/a/bx");
  m_drive.source_put("S", "/Other/x", "x");

  std::vector<std::string> listed;
  auto all = run(m_store->walk(m_api, "", [&](const RemoteEntry& file) { listed.push_back(file.rel_path); }));
  ASSERT_TRUE(all);
  std::vector<std::string> paths;
  for (const auto& entry : *all) paths.push_back(entry.rel_path);
  // The walk goes level by level: the root's entries first, then those of "a", then those of
  // "a/b". The decomposed name comes back composed, as the two bytes C3 A9, so it compares equal
  // to the usual spelling.
  EXPECT_EQ(paths, (std::vector<std::string>{"a", "\xC3\xA9.txt", "a/b", "a/bx", "a/d.txt", "a/b/c.txt"}));
  // The callback is given files but not folders, in the same order as the full result.
  EXPECT_EQ(listed, (std::vector<std::string>{"\xC3\xA9.txt", "a/d.txt", "a/b/c.txt"}));
  // The four are the root, "a", "a/b" and "a/bx"; the empty folder needs a request too, since its
  // content is not known beforehand.
  EXPECT_EQ(requests("GET", "/list").size(), 4u);  // one per folder

  // Starting below the root leaves the starting folder itself out, while the paths still count
  // from the root. An empty callback is allowed.
  auto under = run(m_store->walk(m_api, "a/b", {}));
  ASSERT_TRUE(under);
  ASSERT_EQ(under->size(), 1u);
  EXPECT_EQ((*under)[0].rel_path, "a/b/c.txt");

  // A source listing "." and a name with "/" among its folders: both returned, neither listed.
  const std::string list = "/v1/drive/spaces/S/source/list";
  // Listing "." would lead back to the same folder, and a slash in a name would point to a
  // different one. The entry whose name is the number 7 has no usable name and is dropped, so five
  // entries give four results.
  m_drive.fault("GET", list, FakeDrive::Fault::answer_with(Response::json(200, R"({"entries":[
      {"name":".","isFolder":true},{"name":"x/y","isFolder":true,"etag":"e"},{"name":7},
      {"name":"f","size":-1},{"name":"g","size":1.5}]})")));
  auto odd = run(m_store->walk(m_api, "", {}));
  ASSERT_TRUE(odd);
  ASSERT_EQ(odd->size(), 4u);
  // The "etag" sent for this folder is not taken over: folders carry no version.
  EXPECT_EQ((*odd)[1], (RemoteEntry{"x/y", std::nullopt, true, 0, std::nullopt, std::nullopt}));
  // A size that is negative or fractional becomes 0, and the entry itself is kept.
  EXPECT_EQ((*odd)[2].size, 0u);
  EXPECT_EQ((*odd)[3].size, 0u);

  m_drive.fault("GET", list, FakeDrive::Fault::refuse(404));
  // A listing that fails is an error even for 404, because an empty result could not be told from
  // an empty folder.
  EXPECT_EQ(test::describe(run(m_store->walk(m_api, "", {}))), "InvalidResponse:liste du dossier : HTTP 404");
}

TEST_F(SourceTest, RightsFeedAndContent) {
  // For "/a/b/c" the result combines view from the space with upload from the root "/a". The
  // delete right listed for the nested "/a/b" is not added, nor is that of the root given by id,
  // which has no path to compare.
  m_drive.set_space("S", json{{"rights", {{"view", true}}},
                              {"scope", {{"roots", {{{"path", "/a"}, {"rights", {{"upload", true}}}},
                                                    {{"path", "/a/b"}, {"rights", {{"delete", true}}}},
                                                    {{"id", "X"}, {"rights", {{"delete", true}}}}}}}}});
  auto deep = SourceDrive::create("S", "/a/b/c");
  auto access = run(deep->rights(m_api, true));
  ASSERT_TRUE(access);
  EXPECT_EQ(access->rights, (Rights{true, true, false}));
  EXPECT_TRUE(access->roots_listed);
  EXPECT_EQ(m_world.service.requests().back().target, "/v1/drive/spaces/S?folderAccess=1");

  m_drive.source_put("S", "/Docs/a.txt", "alpha");
  m_drive.source_put("S", "/Elsewhere.txt", "x");
  // Without a cursor the feed is read from its beginning, and the request then carries the limit
  // but no cursor.
  auto feed = run(m_store->changes(m_api, std::nullopt));
  ASSERT_TRUE(feed);
  const auto& changes = feed->get<Feed::Page>()->page.changes;
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(changes[0].rel_path, "");  // the root folder made on the way
  EXPECT_EQ(changes[1].rel_path, "a.txt");
  EXPECT_EQ(changes[1].version, m_drive.source_etag("S", "/Docs/a.txt"));
  // A change outside the root is still reported, with its full path but no relative one, so the
  // caller can tell that it does not concern this root.
  EXPECT_EQ(changes[2].rel_path, std::nullopt);
  EXPECT_EQ(changes[2].path, "/Elsewhere.txt");
  EXPECT_EQ(m_world.service.requests().back().target, "/v1/drive/spaces/S/source/changes?limit=500");
  const std::string cursor = feed->get<Feed::Page>()->page.cursor;
  m_drive.set_feed_untracked("S", true);
  auto untracked = run(m_store->changes(m_api, cursor));
  ASSERT_TRUE(untracked);
  // An untracked feed is a successful result of another kind, which a caller must check for before
  // asking for a page.
  EXPECT_TRUE(untracked->get<Feed::NotTracked>());

  std::string received;
  Sink sink = [&](std::string_view chunk) -> Result<void> {
    received += chunk;
    return {};
  };
  const RemoteEntry a{"a.txt", std::nullopt, false, 5, std::nullopt, std::nullopt};
  // An empty optional means that the content was delivered in full. A value is the status of a
  // refusal, as with the 403 below, where the sink receives nothing and so no error body ends up
  // in a file.
  EXPECT_EQ(run(m_store->fetch_to(m_api, a, sink, std::nullopt)).value(), std::nullopt);
  EXPECT_EQ(received, "alpha");
  m_drive.fault("GET", "/v1/drive/spaces/S/source/content", FakeDrive::Fault::refuse(403));
  received.clear();
  EXPECT_EQ(run(m_store->fetch_to(m_api, a, sink, std::nullopt)).value(), 403);
  EXPECT_EQ(received, "");
}

TEST_F(SourceTest, GuardedPut) {
  // An empty new file and a replacement go as one guarded PUT.
  const Op empty = upload("empty.txt", "");
  EXPECT_EQ(send(action(empty), empty).substr(0, 10), "answer 200");
  const std::string etag = m_drive.source_etag("S", "/Docs/empty.txt").value();
  const Op replace = upload("empty.txt", "now full", etag);
  const queue::Action put = action(replace);
  // The version in the query is the guard: the source replaces the file only while it still has
  // this ETag. Slashes within the path value are encoded as %2F.
  EXPECT_EQ(put.path, "/v1/drive/spaces/S/source/files?path=%2FDocs%2Fempty.txt&onConflict=replace&etag=" + etag);
  // The PUT lands but its answer is lost: the retry finds its content there and ends without a
  // second PUT.
  m_drive.fault("PUT", "/v1/drive/spaces/S/source/files", FakeDrive::Fault::lose_answer());
  // The source has replaced the file by now, so its ETag no longer matches the base. A blind retry
  // would be refused as a conflict with the upload's own result.
  EXPECT_EQ(send(put, replace), "Network");
  const std::string retried = send(put, replace);
  EXPECT_EQ(retried.substr(0, 9), "done 200 ");
  EXPECT_EQ(json::parse(retried.substr(9))["etag"], m_drive.source_etag("S", "/Docs/empty.txt"));
  // One of the two is the PUT of the empty file, so the replacement was sent once; index 1 below
  // is that request.
  EXPECT_EQ(requests("PUT", "/files").size(), 2u);
  EXPECT_EQ(requests("PUT", "/files")[1].headers.get("idempotency-key"), put.key + ":put");
  // Cut off again before its completion is stored (a kill), the next attempt still finds it done.
  EXPECT_TRUE(m_uploads.load(put.key).value().value().attempted);
  EXPECT_EQ(send(put, replace).substr(0, 9), "done 200 ");
  EXPECT_EQ(requests("PUT", "/files").size(), 2u);

  // Another device changed it meanwhile: a conflict, before and after a lost attempt.
  const Op stale = upload("empty.txt", "mine", "old-etag");
  EXPECT_EQ(send(action(stale), stale), R"(answer 409 {"error":"VERSION_CONFLICT"})");
  const Op gone = upload("gone.txt", "mine", "e0");
  const queue::Action gone_put = action(gone);
  // Saving the mark by hand imitates an earlier attempt whose answer was lost. With no file at the
  // path, the content cannot have arrived, so the outcome is still a conflict.
  UploadState attempted;
  attempted.attempted = true;
  ASSERT_TRUE(m_uploads.save(gone_put.key, attempted));
  EXPECT_EQ(send(gone_put, gone), R"(answer 409 {"error":"VERSION_CONFLICT"})");
  // Folders appear in the tree with "/" as their content. Neither of the conflicting uploads has
  // changed it.
  EXPECT_EQ(m_drive.source_tree("S"), (FakeDrive::Tree{{"/Docs", "/"}, {"/Docs/empty.txt", "now full"}}));
}

TEST_F(SourceTest, FoldersMovesAndDeletions) {
  m_drive.source_mkdir("S", "/Docs/A");
  const Op mkdir{Op::Mkdir{"A", std::nullopt}};
  const std::string made = send(action(mkdir), mkdir);  // NAME_TAKEN, a folder there: created
  EXPECT_EQ(made.substr(0, 9), "done 200 ");
  EXPECT_EQ(json::parse(made.substr(9))["isFolder"], true);
  m_drive.source_put("S", "/Docs/F", "file");
  // A name taken by a file cannot count as the wanted folder, so here the same refusal becomes a
  // conflict.
  const Op over_file{Op::Mkdir{"F", std::nullopt}};
  EXPECT_EQ(send(action(over_file), over_file), R"(answer 409 {"error":"VERSION_CONFLICT"})");

  m_drive.source_put("S", "/Docs/A/x.txt", "x");
  const Op rename{Op::Move{"A/x.txt", "A/y.txt", false}};
  const queue::Action renamed = action(rename);
  // Both paths are in the same folder, so the move becomes a rename that sends just the new last
  // name. The next move changes the folder and goes to the move address instead.
  EXPECT_EQ(renamed.path, "/v1/drive/spaces/S/source/rename");
  EXPECT_EQ(renamed.unmarked(), (json{{"path", "/Docs/A/x.txt"}, {"name", "y.txt"}}));
  EXPECT_EQ(send(renamed, rename).substr(0, 10), "answer 200");

  // A move through a job: started, followed on the next attempts, done with the entry.
  m_drive.set_moves_through_jobs(true, 1);
  const Op move{Op::Move{"A/y.txt", "y.txt", false}};
  const queue::Action moved = action(move);
  // The first attempt starts the job, the second finds it still running and the third sees it
  // ended. Each attempt returns instead of blocking until the job is over.
  EXPECT_EQ(send(moved, move), "wait DRIVE_JOB_RUNNING");
  EXPECT_EQ(send(moved, move), "wait DRIVE_JOB_RUNNING");
  const std::string ended = send(moved, move);
  EXPECT_EQ(json::parse(ended.substr(9))["$viaJob"], true);
  EXPECT_EQ(json::parse(ended.substr(9))["path"], "/Docs/y.txt");
  // One request for three attempts: the job's id was kept, so later attempts followed the job and
  // did not start the move again.
  EXPECT_EQ(requests("POST", "/move").size(), 1u);
  m_drive.set_moves_through_jobs(false);

  // A job announced without its id: a wait, and nothing kept.
  const Op unknown{Op::Move{"y.txt", "A/z.txt", false}};
  const queue::Action unknown_action = action(unknown);
  m_drive.fault("POST", "/v1/drive/spaces/S/source/move", FakeDrive::Fault::answer_with(Response::json(202, "{}")));
  EXPECT_EQ(send(unknown_action, unknown), "wait DRIVE_JOB_UNKNOWN");
  // Without an id there is nothing to follow. Keeping no record leaves the next attempt free to
  // start over.
  EXPECT_EQ(m_uploads.load(unknown_action.key).value(), std::nullopt);

  // A move answered 404: done when the item already stands at its new place, else gone.
  const Op again{Op::Move{"A/y.txt", "y.txt", false}};
  // The earlier move left "y.txt" in place and "A/y.txt" gone, which is what a retry after a lost
  // answer would find.
  EXPECT_EQ(send(action(again), again).substr(0, 9), "done 200 ");
  const Op nowhere{Op::Move{"nothing", "other", false}};
  // With nothing at either place the move can no longer succeed, so it ends as done with a marker,
  // and the queue need not repeat it.
  EXPECT_EQ(send(action(nowhere), nowhere), R"(done 200 {"$dropped":"GONE"})");

  // Deletions: each result decides.
  const Op remove{Op::Delete{"y.txt", false}};
  EXPECT_EQ(send(action(remove), remove).substr(0, 10), "answer 200");
  EXPECT_EQ(send(action(remove), remove).substr(0, 10), "answer 200");  // already gone: done
  const std::string delete_path = "/v1/drive/spaces/S/source/delete";
  // The HTTP status is 200 although the deletion failed, so the result for the item has to be
  // read. An unavailable source may recover and leads to a wait; "LOCKED" below is turned into a
  // 409 answer.
  m_drive.fault("POST", delete_path, FakeDrive::Fault::answer_with(Response::json(
                                         200, R"({"results":[{"ok":false,"error":"SOURCE_UNAVAILABLE"}]})")));
  EXPECT_EQ(send(action(remove), remove), "wait SOURCE_UNAVAILABLE");
  m_drive.fault("POST", delete_path,
                FakeDrive::Fault::answer_with(Response::json(200, R"({"results":[{"ok":false,"error":"LOCKED"}]})")));
  EXPECT_EQ(send(action(remove), remove), R"(answer 409 {"error":"LOCKED"})");
  // Here the request as a whole is refused. The error code decides between two 403 answers: this
  // one drops the action with a marker, while "FORBIDDEN" is handed on as it came.
  m_drive.fault("POST", delete_path, FakeDrive::Fault::refuse(403, "STEP_UP_REQUIRED"));
  EXPECT_EQ(send(action(remove), remove), R"(done 200 {"$dropped":"STEP_UP"})");
  m_drive.fault("POST", delete_path, FakeDrive::Fault::refuse(403, "FORBIDDEN"));
  EXPECT_EQ(send(action(remove), remove), R"(answer 403 {"error":"FORBIDDEN"})");
  m_drive.fault("POST", delete_path, FakeDrive::Fault::refuse(404));
  // A 404 means that there is nothing left to delete, which is the state that was asked for.
  EXPECT_EQ(send(action(remove), remove), "done 200 {}");
  EXPECT_EQ(m_drive.source_tree("S"), (FakeDrive::Tree{{"/Docs", "/"}, {"/Docs/A", "/"}, {"/Docs/F", "file"}}));
}

TEST_F(SourceTest, ResumableUploadInRanges) {
  std::string content(20 * 1024 * 1024, '\0');
  // The pattern repeats every 251 bytes, which does not divide the range size. The second range
  // starts with 188 * 7 % 251 = 61 and not 0, so a range written at the wrong offset changes the
  // content.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
  // With content and no base, this goes through a reservation, ranges and a completion rather than
  // a single PUT.
  const Op big = upload("big.bin", content);
  const queue::Action sending = action(big);
  // The second range is refused once: the attempt ends with that answer, and the next one sends
  // only what is missing, under the same key.
  m_drive.fault("PUT", Match::prefix("/v1/drive/spaces/S/source/uploads/"), FakeDrive::Fault::lose_answer());
  // The first range arrived although its answer was lost. The next attempt starts at 8388608, the
  // first byte the source does not have.
  EXPECT_EQ(send(sending, big), "Network");
  m_drive.fault("PUT", Match::pattern("/v1/drive/spaces/S/source/uploads/{id}/ranges/8388608"),
                FakeDrive::Fault::refuse(500));
  EXPECT_EQ(send(sending, big), "answer 500 {}");
  EXPECT_EQ(send(sending, big), "wait DRIVE_JOB_RUNNING");  // completed; the job runs
  const std::string finished = send(sending, big);
  ASSERT_EQ(finished.substr(0, 9), "done 200 ");
  EXPECT_EQ(json::parse(finished.substr(9))["etag"], m_drive.source_etag("S", "/Docs/big.bin"));
  EXPECT_TRUE(m_drive.source_content("S", "/Docs/big.bin") == content);
  // Once the upload is done its record is removed, so no reservation or job id stays behind under
  // this key.
  EXPECT_EQ(m_uploads.load(sending.key).value(), std::nullopt);

  std::vector<std::string> ranges;
  for (const auto& r : m_world.service.requests())
    if (r.method == "PUT") ranges.push_back(r.path.substr(r.path.rfind('/') + 1) + " " + std::to_string(r.body.size()) +
                                            " " + r.headers.get("idempotency-key").value_or("-"));
  const std::string key = sending.key;
  // 20 MiB is split into 8 + 8 + 4 MiB. The refused range appears twice with the same idempotency
  // key, because the key is built from the action's key and the offset; a new key would make the
  // repetition look like a different request.
  EXPECT_EQ(ranges, (std::vector<std::string>{"0 8388608 " + key + ":range-0",
                                              "8388608 8388608 " + key + ":range-8388608",
                                              "8388608 8388608 " + key + ":range-8388608",
                                              "16777216 4194304 " + key + ":range-16777216"}));
  // All four attempts worked on one reservation, which shows that its id was kept between them.
  EXPECT_EQ(requests("POST", "/uploads").size(), 1u);
}

TEST_F(SourceTest, ResumableUploadRecords) {
  const std::string content = "some content";
  // A record seen "FAILED" goes to completion twice, then ends 409 "UPLOAD_FAILED", the count reset:
  // within one call (each failed job is a pass), and across calls through the saved count.
  const Op failing = upload("f.bin", content);
  const queue::Action failing_action = action(failing);
  // Jobs now end as "FAILED" without a running phase, so a single call can go through several
  // failures.
  m_drive.set_upload_jobs(0, "FAILED");
  EXPECT_EQ(send(failing_action, failing), R"(answer 409 {"error":"UPLOAD_FAILED"})");
  EXPECT_EQ(m_uploads.load(failing_action.key).value()->failed, 0u);
  // The three completions are the first one and the two repeats that are allowed after a failure.
  EXPECT_EQ(requests("POST", "/uploads/" + m_drive.upload_at("S", "/Docs/f.bin").value() + "/complete").size(), 3u);
  UploadState twice = m_uploads.load(failing_action.key).value().value();
  // With two failures already saved, the next one reaches the limit. This shows that the count
  // continues from the record and does not begin anew with each call.
  twice.failed = 2;
  ASSERT_TRUE(m_uploads.save(failing_action.key, twice));
  EXPECT_EQ(send(failing_action, failing), R"(answer 409 {"error":"UPLOAD_FAILED"})");
  m_drive.set_upload_jobs(1);

  // The completion answered "UPLOAD_COPYING" pass after pass: the fifth pass waits, state kept.
  const Op copying = upload("c.bin", content);
  const queue::Action copying_action = action(copying);
  // Four refusals use up four passes within one call. The limit keeps a source that is busy
  // copying from holding the attempt in a loop.
  for (int i = 0; i < 4; ++i)
    m_drive.fault("POST", Match::pattern("/v1/drive/spaces/S/source/uploads/{id}/complete"),
                  FakeDrive::Fault::refuse(409, "UPLOAD_COPYING"));
  EXPECT_EQ(send(copying_action, copying), "wait DRIVE_JOB_RUNNING");
  const auto kept = m_uploads.load(copying_action.key).value();
  ASSERT_TRUE(kept);
  // The upload's id is kept so that the next attempt resumes it. There is no job id, as none of
  // the completions was accepted.
  EXPECT_TRUE(kept->nas_upload);
  EXPECT_FALSE(kept->job_id);

  // The source forgets the upload: expired, then a new reservation.
  m_drive.expire_upload(*kept->nas_upload);
  // Expiry ends this attempt with a wait. The following one reserves again and sends the content,
  // and the one after it sees the job finished.
  EXPECT_EQ(send(copying_action, copying), "wait UPLOAD_EXPIRED");
  EXPECT_EQ(send(copying_action, copying), "wait DRIVE_JOB_RUNNING");
  EXPECT_EQ(send(copying_action, copying).substr(0, 9), "done 200 ");

  // The job succeeded but another file of the same size stands at the path: done, without a version.
  const std::string twin(content.size(), 'z');
  const Op raced = upload("r.bin", content);
  const queue::Action raced_action = action(raced);
  EXPECT_EQ(send(raced_action, raced), "wait DRIVE_JOB_RUNNING");
  m_drive.source_put("S", "/Docs/r.bin", twin);
  // The ETag is null because the one at the path belongs to the other file. Reporting it would tie
  // this upload to content it did not send.
  EXPECT_EQ(send(raced_action, raced),
            R"(done 200 {"etag":null,"isFolder":false,"path":"/Docs/r.bin","size":)" + std::to_string(content.size()) +
                "}");
  EXPECT_EQ(m_drive.source_content("S", "/Docs/r.bin"), twin);

  // The source forgot an upload whose content did arrive: done with the file there.
  const Op arrived = upload("c.bin", content);
  const queue::Action arrived_action = action(arrived);
  UploadState forgotten;
  forgotten.nas_upload = "n-forgotten";
  ASSERT_TRUE(m_uploads.save(arrived_action.key, forgotten));
  EXPECT_EQ(send(arrived_action, arrived).substr(0, 9), "done 200 ");
  EXPECT_EQ(m_uploads.load(arrived_action.key).value(), std::nullopt);

  // A reservation refused "NAME_TAKEN": done when the content is already there, else a conflict.
  const Op same = upload("c.bin", content);
  EXPECT_EQ(send(action(same), same).substr(0, 9), "done 200 ");
  const Op other = upload("c.bin", "other content");
  EXPECT_EQ(send(action(other), other), R"(answer 409 {"error":"VERSION_CONFLICT"})");

  // A record "NAME_TAKEN" that is not ours: the upload is given up on the source, a conflict.
  const Op taken = upload("t.bin", content);
  const queue::Action taken_action = action(taken);
  // The reservation exists on the source but its id was lost with the answer. The test looks the
  // id up and saves it, so that the next attempt resumes this very upload and sees the status set
  // below.
  m_drive.fault("POST", "/v1/drive/spaces/S/source/uploads", FakeDrive::Fault::lose_answer());
  EXPECT_EQ(send(taken_action, taken), "Network");
  const std::string id = m_drive.upload_at("S", "/Docs/t.bin").value();
  UploadState state;
  state.nas_upload = id;
  ASSERT_TRUE(m_uploads.save(taken_action.key, state));
  m_drive.set_upload_status(id, "NAME_TAKEN");
  m_drive.source_put("S", "/Docs/t.bin", "someone else's");
  EXPECT_EQ(send(taken_action, taken), R"(answer 409 {"error":"VERSION_CONFLICT"})");
  // Giving up must also remove the reservation on the source and the local record; otherwise a
  // later attempt would resume an upload that cannot finish.
  EXPECT_EQ(m_drive.upload_at("S", "/Docs/t.bin"), std::nullopt);
  EXPECT_EQ(m_uploads.load(taken_action.key).value(), std::nullopt);
}

}  // namespace
}  // namespace quelt::drive::remote
