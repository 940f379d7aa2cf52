// test-label: net
// The organisation drive's reads against the fake drive on loopback: folder pages, file records,
// children by name, the drive key and its cache, the walk, the root path, the rights, the change
// feed and downloads.
#include <fmt/format.h>

#include <asio/experimental/awaitable_operators.hpp>

#include "drive/remote/zovovu_fixture.hpp"
#include "util/base64.hpp"

namespace quelt::drive::remote {
namespace {

using nlohmann::json;
using test::FakeDrive;
using test::Response;
using namespace std::chrono_literals;

// The trailing slash puts an entry's kind into its string, so one comparison of vectors checks
// names, kinds and order together. A folder A holding a file f gives "A/" and "A/f".
std::vector<std::string> paths_of(const std::vector<RemoteEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& entry : entries) out.push_back(entry.rel_path + (entry.is_folder ? "/" : ""));
  return out;
}

Response page(json body) {
  return Response::json(200, body.dump());
}

// ---- Reads ----

TEST_F(ZovovuTest, ChildReadsFilePagesUntilFoundAndFoldersOnTheFirstPageOnly) {
  // With 250 files and pages of 100 the folder takes three requests, at offsets 0, 100 and 200.
  // The file sought first is on the third page, so a search that stopped after one or two pages
  // would miss it.
  const std::string big = m_drive.add_folder("O", "root", "Big");
  for (int i = 0; i < 250; ++i) m_drive.add_file("O", big, fmt::format("f{}.txt", i), "x");
  auto s = store();
  const std::string folder = std::string(kDrive) + "/folders/" + big;

  auto found = run(s->child(m_api, big, "f229.txt", ChildKind::File));
  ASSERT_TRUE(found);
  ASSERT_TRUE(*found);
  EXPECT_EQ((**found)["name"], "f229.txt");
  EXPECT_EQ(targets("GET", folder),
            (std::vector<std::string>{folder + "?offset=0&limit=100", folder + "?offset=100&limit=100",
                                      folder + "?offset=200&limit=100"}));
  // Not there at all: every page once, then none.
  EXPECT_EQ(run(s->child(m_api, big, "f250.txt", ChildKind::File)).value(), std::nullopt);
  // Three requests for the hit plus three for the miss. The last page brings 50 files, and 200 +
  // 50 reaches the count of 250, so there is no fourth request at offset 300.
  EXPECT_EQ(targets("GET", folder).size(), 6u);
  // Sub-folders are looked for on the first page only, whatever "fileCount" says.
  EXPECT_EQ(run(s->child(m_api, big, "f249.txt", ChildKind::Folder)).value(), std::nullopt);
  // The name exists in the folder, but as a file on the last page. One more request, 6 + 1, shows
  // that a search for a folder doesn't page on and doesn't take a file for a folder.
  EXPECT_EQ(targets("GET", folder).size(), 7u);

  // An empty page ends the search though "fileCount" says more; a page without it ends after it.
  const json listed_file = {{"id", "f"}, {"name", "other"}};
  // Three answers that must not lead to a second page: no files under a count of 500, files
  // without a count, and files with a negative count. A loop that trusted the count alone would go
  // on asking in the first case.
  for (const json& answer :
       {json{{"files", json::array()}, {"fileCount", 500}}, json{{"files", {listed_file}}},
        json{{"files", {listed_file}}, {"fileCount", -3}}}) {
    // A fault answers one request and is then used up. If the search wrongly asked for another
    // page, the fake's normal listing would answer it, and the count below would be before + 2.
    m_drive.fault("GET", folder, FakeDrive::Fault::answer_with(page(answer)));
    const auto before = targets("GET", folder).size();
    EXPECT_EQ(run(s->child(m_api, big, "f0.txt", ChildKind::File)).value(), std::nullopt) << answer.dump();
    EXPECT_EQ(targets("GET", folder).size(), before + 1) << answer.dump();
  }
}

TEST_F(ZovovuTest, ChildComparesNamesInNfcWithoutFoldingCase) {
  // The stored name has its first accented letter decomposed and its second composed, while the
  // name asked for below has them the other way round. Neither spelling equals the other byte for
  // byte, so the match needs both sides brought to NFC, not just one.
  const std::string decomposed = m_drive.add_file("O", "root", "e\xCC\x81t\xC3\xA9.txt", "a");  // mixed forms
  const std::string composed = m_drive.add_folder("O", "root", "Caf\xC3\xA9");
  auto s = store();
  auto file = run(s->child(m_api, std::nullopt, "\xC3\xA9te\xCC\x81.txt", ChildKind::File));
  ASSERT_TRUE(file && *file);
  EXPECT_EQ((**file)["id"], decomposed);
  // The mirror case for folders: composed on the server, decomposed in the question.
  auto folder = run(s->child(m_api, std::nullopt, "Cafe\xCC\x81", ChildKind::Folder));
  ASSERT_TRUE(folder && *folder);
  EXPECT_EQ((**folder)["id"], composed);
  // Two misses for different reasons: a lower-case first letter, then the exact name asked for as
  // the wrong kind.
  EXPECT_EQ(run(s->child(m_api, std::nullopt, "caf\xC3\xA9", ChildKind::Folder)).value(), std::nullopt);
  EXPECT_EQ(run(s->child(m_api, std::nullopt, "Caf\xC3\xA9", ChildKind::File)).value(), std::nullopt);
  // Four searches, hits and misses alike, cost one page each, and a search without a parent goes
  // to the folder id "root".
  EXPECT_EQ(targets("GET", std::string(kDrive) + "/folders/root").size(), 4u);  // no parent is the top
}

TEST_F(ZovovuTest, FileRecordsAndTheCurrentUploadTarget) {
  const std::string docs = m_drive.add_folder("O", "root", "Docs");
  const std::string a = m_drive.add_file("O", docs, "a.txt", "alpha");
  auto s = store();
  // The service may send a record inside a "file" object or bare. The same file is read in both
  // shapes and must come out as the same record. The switch is set back before the next reads so
  // that they run against the usual shape.
  auto wrapped = run(s->file(m_api, a));
  m_drive.set_bare_records(true);
  auto bare = run(s->file(m_api, a));
  m_drive.set_bare_records(false);
  ASSERT_TRUE(wrapped && *wrapped);
  EXPECT_EQ(wrapped->value()["id"], a);
  EXPECT_TRUE(wrapped->value()["deletedAt"].is_null());  // null: still a file
  EXPECT_EQ(*wrapped, *bare);

  // The id is trusted over the name: a rename on the server is still found, a deletion is none
  // even when another file now bears the name.
  m_drive.move("O", a, docs, "renamed.txt");
  // The name passed here is the old one. An answer bearing the new name proves that the lookup
  // went by id, since nothing in the folder is called a.txt any more.
  auto renamed = run(s->target_now(m_api, docs, "a.txt", a));
  ASSERT_TRUE(renamed && *renamed);
  EXPECT_EQ(renamed->value()["name"], "renamed.txt");
  m_drive.remove("O", a);
  // A second file takes the name the deleted one had. A lookup that fell back from the id to the
  // name would return this one, and a replacement would then hit a file it was never planned
  // against.
  m_drive.add_file("O", docs, "renamed.txt", "another");
  EXPECT_EQ(run(s->file(m_api, a)).value(), std::nullopt);  // answered with its "deletedAt"
  EXPECT_EQ(run(s->target_now(m_api, docs, "renamed.txt", a)).value(), std::nullopt);
  auto by_name = run(s->target_now(m_api, docs, "renamed.txt", std::nullopt));
  ASSERT_TRUE(by_name && *by_name);
  EXPECT_NE(by_name->value()["id"], a);
  EXPECT_EQ(run(s->file(m_api, "nothing")).value(), std::nullopt);

  // Statuses and bodies.
  const std::string file_path = std::string(kDrive) + "/files/" + a;
  const std::string folder_path = std::string(kDrive) + "/folders/" + docs;
  // A row fills one of the two expectations and leaves the other empty. The empty string decides
  // below which of the two calls is made, so it can't be used as an expected result.
  struct Case {
    std::string path;
    Response reply;
    std::string file;    // what file() gives
    std::string folder;  // what folder_page_opt() gives
  };
  // For a file, 403 counts as none while 500 is an error. A 201 is accepted and its body parsed,
  // hence the JSON error for the text that isn't JSON. A "file" member that is not an object is no
  // wrapper, so the whole body is then the record. For a folder page, 404 is none and a redirect
  // is an error.
  const Case cases[] = {
      {file_path, Response::json(403, "{}"), "none", ""},
      {file_path, Response::json(500, "{}"), "InvalidResponse:fichier du Drive : HTTP 500", ""},
      {file_path, Response::json(201, "no json"), "Json", ""},
      {file_path, Response::json(200, R"({"file":{"id":"x","deletedAt":"2026-01-01"}})"), "none", ""},
      {file_path, Response::json(200, R"({"file":7,"id":"bare"})"), R"({"file":7,"id":"bare"})", ""},
      {folder_path, Response::json(404, "{}"), "", "none"},
      {folder_path, Response::json(302, "{}"), "", "InvalidResponse:liste du dossier : HTTP 302"},
      {folder_path, Response::json(200, "[1,"), "", "Json"},
  };
  // Gives an error, a missing value and a record one text form, so that a single string column can
  // hold the three. The dump writes its keys in alphabetical order, which the expected text has to
  // follow.
  const auto shown = [](const auto& result) -> std::string {
    if (!result) return test::describe(result.error());
    return *result ? result->value().dump() : "none";
  };
  for (const auto& c : cases) {
    m_drive.fault("GET", c.path, FakeDrive::Fault::answer_with(c.reply));
    if (!c.file.empty()) {
      EXPECT_EQ(shown(run(s->file(m_api, a))), c.file) << c.reply.body;
    } else {
      EXPECT_EQ(shown(run(s->folder_page_opt(m_api, docs, 0))), c.folder) << c.reply.body;
    }
  }
  // The variant without "opt" turns the same missing folder into an error, for callers that can't
  // go on without the page.
  EXPECT_EQ(test::describe(run(s->folder_page(m_api, "gone", 0))),
            "InvalidResponse:dossier du Drive introuvable");
}

// ---- The drive key ----

std::string key_text(std::size_t bytes) {
  std::string raw(bytes, '\0');
  // The bytes differ from one another, so a key that was cut, shifted or reordered would not
  // encode back to the same text. The cast keeps the low eight bits: at i = 20 the value 261
  // becomes 5. Since 13 is odd, no value repeats within 32 bytes.
  for (std::size_t i = 0; i < bytes; ++i) raw[i] = static_cast<char>(i * 13 + 1);
  return util::base64_encode(raw);
}

TEST_F(ZovovuTest, DriveKeyAnswers) {
  const std::string good = key_text(32);
  struct Case {
    json body;
    int status;
    std::string expected;  // "key", or the error
  };
  // A cipher that is missing, null or not a string is accepted. A string must be the exact known
  // name, so the empty one and the lower-case one are refused. White space around the key does no
  // harm, but the decoded key must have 32 bytes, so valid base64 of 16 bytes fails. The status
  // must be 200: a 201 is refused even with a good key in its body.
  const Case cases[] = {
      {{{"key", good}}, 200, "key"},
      {{{"key", good}, {"cipher", "QUELT-DRIVE-1"}}, 200, "key"},
      {{{"key", good}, {"cipher", nullptr}}, 200, "key"},
      {{{"key", good}, {"cipher", 1}}, 200, "key"},
      {{{"key", " \n" + good + "\t"}}, 200, "key"},
      {{{"key", good}, {"cipher", ""}}, 200, "InvalidResponse:chiffrement du Drive inconnu"},
      {{{"key", good}, {"cipher", "quelt-drive-1"}}, 200, "InvalidResponse:chiffrement du Drive inconnu"},
      {json::object(), 200, "InvalidResponse:clé du Drive absente"},
      {{{"key", 32}}, 200, "InvalidResponse:clé du Drive absente"},
      {{{"key", "not base64"}}, 200, "InvalidResponse:clé du Drive : base64 invalide"},
      {{{"key", key_text(16)}}, 200, "InvalidResponse:clé du Drive : 32 octets attendus"},
      {{{"key", good}}, 201, "InvalidResponse:clé du Drive : HTTP 201"},
      {json::object(), 500, "InvalidResponse:clé du Drive : HTTP 500"},
      {json::object(), 400, "InvalidResponse:clé du Drive : HTTP 400"},
  };
  const std::string key_path = std::string(kDrive) + "/key";
  for (const auto& c : cases) {
    // A new store for each row, because a store keeps a key once it has one. With a shared store
    // the first good row would answer the rows after it without any request.
    auto s = store();
    m_drive.fault("GET", key_path, FakeDrive::Fault::answer_with(Response::json(c.status, c.body.dump())));
    auto key = run(s->drive_key(m_api));
    // The fake's record of requests runs on through the loop, so the checks below compare with
    // this count and not with a fixed number.
    const auto asked = targets("GET", key_path).size();
    if (c.expected == "key") {
      ASSERT_TRUE(key && *key) << c.body.dump();
      EXPECT_EQ(
          util::base64_encode(std::string_view(reinterpret_cast<const char*>((*key)->bytes.data()), 32)),
          good);
      // Kept: the next caller sends nothing and gets the same key.
      EXPECT_EQ(run(s->drive_key(m_api)).value(), *key);
      // The route comes from the same kept answer as the key: having a key means PRESIGNED, and
      // finding that out costs no further request.
      EXPECT_EQ(run(s->upload_route(m_api)), "PRESIGNED");
      EXPECT_EQ(targets("GET", key_path).size(), asked);
    } else {
      EXPECT_EQ(test::describe(key), c.expected) << c.body.dump();
      // Nothing kept: the next caller asks again (and learns the organisation has no key).
      EXPECT_EQ(run(s->upload_route(m_api)), "MULTIPART");
      EXPECT_EQ(targets("GET", key_path).size(), asked + 1);
    }
  }
}

asio::awaitable<std::pair<std::optional<std::string>, std::optional<std::string>>> two_routes(
    std::shared_ptr<ZovovuRazed> s, api::Api api) {
  using namespace asio::experimental::awaitable_operators;
  // Calling a coroutine only creates it; nothing runs until it is awaited. Both are therefore
  // created first and then started together by the && operator, which waits for both and gives
  // their results as a tuple. Awaiting them one after the other would never have two callers
  // waiting at once. The store is taken by value, so the coroutine's frame keeps it alive until
  // the end.
  auto first = s->upload_route(api);
  auto second = s->upload_route(api);
  auto both = co_await (std::move(first) && std::move(second));
  co_return std::make_pair(std::get<0>(both), std::get<1>(both));
}

TEST_F(ZovovuTest, UploadRouteAsksForTheKeyOnceAndKeepsDefiniteAnswers) {
  const std::string key_path = std::string(kDrive) + "/key";
  // Two callers at once while the answer is slow: one request; the 404 is kept for ever.
  auto s = store();
  // The delay keeps the first request open long enough for the second caller to arrive before
  // there is an answer to share. Without it the test could pass merely because the answer had
  // already been kept.
  m_drive.fault(
      "GET", key_path,
      FakeDrive::Fault::answer_with(Response::json(404, R"({"error":"NO_DRIVE_KEY"})").with_delay(300ms)));
  const auto routes = run(two_routes(s, m_api));
  EXPECT_EQ(routes.first, "MULTIPART");
  EXPECT_EQ(routes.second, "MULTIPART");
  EXPECT_EQ(run(s->upload_route(m_api)), "MULTIPART");
  // The kept 404 also serves callers that want the key itself: they get none, which is a value and
  // not an error.
  EXPECT_EQ(run(s->drive_key(m_api)).value(), std::nullopt);
  EXPECT_EQ(targets("GET", key_path).size(), 1u);

  // A failed key request gives no route, and the next call asks again.
  auto again = store();
  m_drive.fault("GET", key_path, FakeDrive::Fault::refuse(500));
  // No route is different from MULTIPART. Falling back to MULTIPART on a failed key request would
  // send a keyed organisation's files by the route meant for those without a key.
  EXPECT_EQ(run(again->upload_route(m_api)), std::nullopt);
  EXPECT_EQ(run(again->upload_route(m_api)), "MULTIPART");
  // One request from the first store and two from this one, the failed one and its repeat.
  EXPECT_EQ(targets("GET", key_path).size(), 3u);

  // An organisation with a key: the key the service hands out.
  m_drive.add_org("K", FakeDrive::Key::Yes);
  auto keyed = ZovovuRazed::create("K", "S", "root", "/");
  const auto routes_k = run(two_routes(keyed, m_api));
  EXPECT_EQ(routes_k.first, "PRESIGNED");
  EXPECT_EQ(routes_k.second, "PRESIGNED");
  EXPECT_EQ(run(keyed->drive_key(m_api)).value(), org_drive_key(m_drive.key_base64("K")).value());
  EXPECT_EQ(targets("GET", "/v1/organisations/K/drive/key").size(), 1u);
}

// ---- The walk ----

class ZovovuWalkTest : public ZovovuTest {
 protected:
  ZovovuWalkTest() {
    // The tree holds the folders A and E and the file top.txt at the top, B, Bx and a decomposed
    // name in A, c.txt in B, and f.txt in E. Bx stays empty here and is named so that "A/Bx"
    // begins with the text "A/B": a prefix test that ignored the slash would wrongly take it for
    // something below B.
    m_a = m_drive.add_folder("O", "root", "A");
    m_e = m_drive.add_folder("O", "root", "E");
    m_b = m_drive.add_folder("O", m_a, "B");
    m_bx = m_drive.add_folder("O", m_a, "Bx");
    m_drive.add_file("O", "root", "top.txt", "t");
    m_drive.add_file("O", m_b, "c.txt", "cc");
    m_drive.add_file("O", m_a, "e\xCC\x81.txt", "ddd");  // decomposed on the server
    m_drive.add_file("O", m_e, "f.txt", "f");
  }

  // Without a store of its own a call gets a new one, so walks in the same test share no state.
  // The reporter is left empty when no list is passed, which the walk has to accept.
  Result<std::vector<RemoteEntry>> walk(std::string under, std::vector<std::string>* listed = nullptr,
                                        std::shared_ptr<ZovovuRazed> from = nullptr) {
    ListedReporter reporter;
    if (listed != nullptr) reporter = [listed](const RemoteEntry& file) { listed->push_back(file.rel_path); };
    return run((from ? from : store())->walk(m_api, std::move(under), reporter));
  }
  std::string folder(const std::string& id) const { return std::string(kDrive) + "/folders/" + id; }

  std::string m_a, m_e, m_b, m_bx;
};

TEST_F(ZovovuWalkTest, ListsTheWholeTreeBreadthFirst) {
  std::vector<std::string> listed;
  auto all = walk("", &listed);
  ASSERT_TRUE(all) << test::describe(all);
  // Within a folder the sub-folders come before the files, and a whole level is finished before
  // the next begins. The top gives A, E and top.txt, then A's children follow, then E's, and B's
  // file comes last. The decomposed name from the server is returned in NFC.
  EXPECT_EQ(paths_of(*all), (std::vector<std::string>{"A/", "E/", "top.txt", "A/B/", "A/Bx/",
                                                      "A/\xC3\xA9.txt", "E/f.txt", "A/B/c.txt"}));
  EXPECT_EQ(*all, m_drive.org_entries("O", "root"));  // ids, sizes, digests and versions as listed
  // The reporter hears of files and not of folders, in the order in which they are returned.
  EXPECT_EQ(listed, (std::vector<std::string>{"top.txt", "A/\xC3\xA9.txt", "E/f.txt", "A/B/c.txt"}));

  // From a folder of the drive: paths relative to it.
  auto below = walk("", nullptr, store(m_a, "/A"));
  ASSERT_TRUE(below);
  // The starting folder itself is not among the entries, unlike the folder named by "under" in the
  // next test.
  EXPECT_EQ(paths_of(*below), (std::vector<std::string>{"B/", "Bx/", "\xC3\xA9.txt", "B/c.txt"}));
}

TEST_F(ZovovuWalkTest, GoesOnlyTheWayDownToUnder) {
  std::vector<std::string> listed;
  auto under = walk("A/B", &listed);
  ASSERT_TRUE(under) << test::describe(under);
  EXPECT_EQ(paths_of(*under), (std::vector<std::string>{"A/B/", "A/B/c.txt"}));
  EXPECT_EQ(listed, (std::vector<std::string>{"A/B/c.txt"}));
  // A is listed but not returned; E and A/Bx are never listed.
  EXPECT_EQ(
      targets("GET", std::string(kDrive) + "/folders/"),
      (std::vector<std::string>{folder("root") + "?offset=0&limit=100", folder(m_a) + "?offset=0&limit=100",
                                folder(m_b) + "?offset=0&limit=100"}));
  // A file whose path is `under` is returned too.
  auto file = walk("top.txt");
  ASSERT_TRUE(file);
  EXPECT_EQ(paths_of(*file), (std::vector<std::string>{"top.txt"}));
}

TEST_F(ZovovuWalkTest, ReadsEveryPageOfAFolder) {
  for (int i = 0; i < 150; ++i) m_drive.add_file("O", m_bx, fmt::format("p{:03}", i), "p");
  std::vector<std::string> listed;
  auto pages = walk("A/Bx", &listed);
  ASSERT_TRUE(pages);
  // The folder itself and its 150 files; the reporter's count below is one lower because it leaves
  // out the folder.
  EXPECT_EQ(pages->size(), 151u);
  EXPECT_EQ(listed.size(), 150u);
  EXPECT_EQ(listed.back(), "A/Bx/p149");
  EXPECT_EQ(targets("GET", folder(m_bx)), (std::vector<std::string>{folder(m_bx) + "?offset=0&limit=100",
                                                                    folder(m_bx) + "?offset=100&limit=100"}));

  // A page of no files ends the folder, whatever "fileCount" says; malformed elements are left out
  // but counted for the next offset.
  m_drive.fault(
      "GET", folder("root"),
      FakeDrive::Fault::answer_with(
          page({{"folders", {{{"id", 1}, {"name", "x"}}, {{"id", "d"}}}},
                {"files",
                 {{{"id", 2}, {"name", "skipped"}},
                  {{"id", "f"}, {"name", "n"}, {"size", -1}, {"sha256", 5}, {"currentVersionId", nullptr}}}},
                {"fileCount", 9}})));
  // Faults on the same path are used in the order they were set, so this one answers the second
  // page. The first page had two elements under "files", one of them malformed, and so the next
  // offset is 2. Counting just the usable one would ask for offset 1 and read an element twice.
  m_drive.fault("GET", folder("root"),
                FakeDrive::Fault::answer_with(page({{"files", json::array()}, {"fileCount", 9}})));
  auto odd = walk("");
  ASSERT_TRUE(odd);
  // Of the first page one file is left. Its negative size becomes 0, and the digest that is a
  // number and the version that is null become absent. The two folders are dropped, one for an id
  // that is not a string and one for a missing name.
  EXPECT_EQ(*odd, (std::vector<RemoteEntry>{{"n", "f", false, 0, std::nullopt, std::nullopt}}));
  EXPECT_EQ(targets("GET", folder("root")).size(), 3u);  // the earlier walk, then offsets 0 and 2
  EXPECT_EQ(targets("GET", folder("root")).back(), folder("root") + "?offset=2&limit=100");
}

TEST_F(ZovovuWalkTest, AFolderListedInsideItsOwnSubtreeEndsTheWalk) {
  // A's page lists A itself and the top folder among its sub-folders: both are returned where
  // they are listed, neither is listed a second time.
  m_drive.fault("GET", folder(m_a),
                FakeDrive::Fault::answer_with(
                    page({{"folders", {{{"id", m_a}, {"name", "Self"}}, {{"id", "root"}, {"name", "Top"}}}},
                          {"files", json::array()},
                          {"fileCount", 0}})));
  auto looped = walk("");
  ASSERT_TRUE(looped) << test::describe(looped);
  // The faulted page replaces A's real one, so B, Bx and the file in A don't appear. The starting
  // folder counts as seen too, or A/Top would begin the whole walk again.
  EXPECT_EQ(paths_of(*looped),
            (std::vector<std::string>{"A/", "E/", "top.txt", "A/Self/", "A/Top/", "E/f.txt"}));
  EXPECT_EQ(targets("GET", folder(m_a)).size(), 1u);
  EXPECT_EQ(targets("GET", folder("root")).size(), 1u);

  // The same from below: B lists its grandparent's child A again.
  m_drive.fault("GET", folder(m_b),
                FakeDrive::Fault::answer_with(
                    page({{"folders", {{{"id", m_a}, {"name", "Again"}}}}, {"fileCount", 0}})));
  auto deep = walk("A");
  ASSERT_TRUE(deep);
  // A is known from the way down although it lies above B, so A/B/Again is returned but not
  // entered. Without that check the paths would grow without end: A/B/Again/B/Again and so on.
  EXPECT_EQ(paths_of(*deep),
            (std::vector<std::string>{"A/", "A/B/", "A/Bx/", "A/\xC3\xA9.txt", "A/B/Again/"}));
  EXPECT_EQ(targets("GET", folder(m_a)).size(), 2u);  // once per walk
}

TEST_F(ZovovuWalkTest, AFolderMovedDuringTheWalkIsListedOnce) {
  // B moves from A to E between the listings of A and E: it is returned at both places and its
  // own files are listed once, under the path it had when it was first queued.
  m_drive.fault("GET", folder(m_e),
                FakeDrive::Fault::answer_with(page({{"folders", {{{"id", m_b}, {"name", "B"}}}},
                                                    {"files", {{{"id", "f-e"}, {"name", "f.txt"}}}},
                                                    {"fileCount", 1}})));
  std::vector<std::string> listed;
  auto moved = walk("", &listed);
  ASSERT_TRUE(moved) << test::describe(moved);
  // What has been seen is decided by id, not by path. B is queued when A's page names it, and E's
  // page then adds the entry E/B without queueing it again. Its file therefore appears as
  // A/B/c.txt and not a second time as E/B/c.txt.
  EXPECT_EQ(paths_of(*moved), (std::vector<std::string>{"A/", "E/", "top.txt", "A/B/", "A/Bx/",
                                                        "A/\xC3\xA9.txt", "E/B/", "E/f.txt", "A/B/c.txt"}));
  EXPECT_EQ(targets("GET", folder(m_b)).size(), 1u);
  EXPECT_EQ(listed, (std::vector<std::string>{"top.txt", "A/\xC3\xA9.txt", "E/f.txt", "A/B/c.txt"}));
}

TEST_F(ZovovuWalkTest, AFolderThatCannotBeListedFailsTheWholeWalk) {
  struct Case {
    std::string id;
    FakeDrive::Fault fault;
    std::string expected;
  };
  // A 404 and a 403 end in the same error, and so does a refusal of the starting folder itself.
  // The rows reach different depths, so a failure below the top must not be swallowed either. A
  // walk that left the folder out instead would make its files look deleted to a caller comparing
  // trees.
  const Case cases[] = {
      {m_e, FakeDrive::Fault::refuse(404, "FOLDER_NOT_FOUND"),
       "InvalidResponse:dossier du Drive introuvable"},
      {"root", FakeDrive::Fault::refuse(403), "InvalidResponse:dossier du Drive introuvable"},
      {m_b, FakeDrive::Fault::refuse(500), "InvalidResponse:liste du dossier : HTTP 500"},
      {m_bx, FakeDrive::Fault::answer_with(Response::json(200, "{")), "Json"},
  };
  for (const auto& c : cases) {
    m_drive.fault("GET", folder(c.id), c.fault);
    std::vector<std::string> listed;
    EXPECT_EQ(test::describe(walk("", &listed)), c.expected) << c.id;
  }
  // A sub-folder removed between its parent's listing and its own.
  m_drive.remove("O", m_bx);
  // The real page of A no longer names Bx, so a faulted one stands for the listing read just
  // before the removal. The walk then asks for Bx and gets the fake's own refusal.
  m_drive.fault(
      "GET", folder(m_a),
      FakeDrive::Fault::answer_with(page({{"folders", {{{"id", m_bx}, {"name", "Bx"}}}}, {"fileCount", 0}})));
  EXPECT_EQ(test::describe(walk("")), "InvalidResponse:dossier du Drive introuvable");
}

// ---- The root path ----

TEST_F(ZovovuTest, RootPathFromTheBreadcrumbAndTheSpaceRoots) {
  // The drive's top needs no request.
  auto top = store("root", "/old");
  // The id "root" alone settles the path, and the stale path given at creation is replaced.
  EXPECT_EQ(run(top->resolve_root_path(m_api)).value(), "/");
  EXPECT_EQ(top->root_path(), "/");
  EXPECT_EQ(m_world.service.request_count(), 0u);

  const std::string x = m_drive.add_folder("O", "root", "Compta");
  const std::string y = m_drive.add_folder("O", x, "2024");
  const std::string y_page = std::string(kDrive) + "/folders/" + y;
  const json rights = {{"view", true}, {"upload", true}, {"delete", true}};
  // This helper's answer serves one request, whereas the space set by the next helper stays in
  // place until it is set again. That is why the loop below resets the space, without roots,
  // before it runs a row's setup.
  const auto crumbs = [&](json breadcrumb) {
    m_drive.fault("GET", y_page,
                  FakeDrive::Fault::answer_with(page(
                      {{"folder", {{"id", y}, {"name", "2024"}}}, {"breadcrumb", std::move(breadcrumb)}})));
  };
  const auto roots = [&](json list) {
    m_drive.set_space("S", {{"rights", rights}, {"scope", {{"roots", std::move(list)}}}});
  };
  struct Case {
    std::function<void()> setup;
    std::string expected;  // the path, "none", or the error
  };
  // The path is built from the names in the breadcrumb, and the folder's own name is added unless
  // the breadcrumb already ends with it. A crumb without a usable name is skipped. With roots, the
  // path begins at a crumb that is one of them: in the fourth row W is none, Compta stands for
  // /Partage, and the result is /Partage/2024. Doubled and trailing slashes go. An empty list of
  // roots gives none, unlike no list at all.
  const Case cases[] = {
      {[] {}, "/Compta/2024"},  // the service's breadcrumb ends above the folder, no roots
      {[&] {
         crumbs({{{"id", x}, {"name", "Compta"}}, {{"id", y}, {"name", "2024"}}});
       },
       "/Compta/2024"},
      {[&] {
         crumbs({{{"id", x}, {"name", "Compta"}}, {{"name", 5}}, {{"id", 3}, {"name", "Cafe\xCC\x81"}}});
       },
       "/Compta/Caf\xC3\xA9/2024"},
      {[&] {
         crumbs({{{"id", "W"}, {"name", "Racine"}}, {{"id", x}, {"name", "Compta"}}});
         roots({{{"id", x}, {"path", "/Partage"}}});
       },
       "/Partage/2024"},
      {[&] {
         crumbs({{{"id", "W"}, {"name", "Racine"}}, {{"id", x}, {"name", "Compta"}}});
         roots({{{"id", "W"}, {"path", 7}}, {{"id", x}, {"path", "/Ailleurs"}}});
       },
       "/Compta/2024"},  // the topmost crumb that is a place wins; a place without a path is "/"
      {[&] {
         roots({{{"id", y}, {"path", "//Mes//Docs/"}}});
       },
       "/Mes/Docs"},
      {[&] {
         roots({{{"id", "elsewhere"}, {"path", "/P"}}});
       },
       "none"},
      {[&] { roots(json::array()); }, "none"},
      {[&] { m_drive.fault("GET", y_page, FakeDrive::Fault::refuse(404)); }, "none"},
      {[&] { m_drive.fault("GET", "/v1/drive/spaces/S", FakeDrive::Fault::refuse(403)); }, "none"},
      {[&] { m_drive.fault("GET", "/v1/drive/spaces/S", FakeDrive::Fault::refuse(500)); },
       "InvalidResponse:droits du Drive : HTTP 500"},
      {[&] {
         m_drive.fault("GET", "/v1/drive/spaces/S", FakeDrive::Fault::answer_with(Response::json(200, "x")));
       },
       "Json"},
      {[&] { m_drive.fault("GET", y_page, FakeDrive::Fault::refuse(500)); },
       "InvalidResponse:liste du dossier : HTTP 500"},
  };
  for (const auto& c : cases) {
    m_drive.set_space("S", {{"rights", rights}});
    c.setup();
    auto s = store(y, "/before");
    auto resolved = run(s->resolve_root_path(m_api));
    // An error and a missing path are told apart here, because they differ for the caller: none is
    // a definite answer, such as a folder that is gone or refused, while an error may pass.
    const std::string got = !resolved ? test::describe(resolved) : resolved->value_or("none");
    EXPECT_EQ(got, c.expected);
    // Stored on a path only.
    EXPECT_EQ(s->root_path(), got.starts_with("/") ? got : "/before") << c.expected;
  }
  // Folder access is asked for from the first request, so a space that is open through single
  // folders answers at once and lists its roots.
  EXPECT_EQ(targets("GET", "/v1/drive/spaces/").front(), "/v1/drive/spaces/S?folderAccess=1");
}

// ---- Rights, change feed, downloads ----

TEST_F(ZovovuTest, RightsMatchTheFirstRootByIdOrPath) {
  const std::string x = m_drive.add_folder("O", "root", "Compta");
  const std::string y = m_drive.add_folder("O", x, "2024");
  auto s = store(y, "/Compta/2024");
  // The path match comes first and wins over the later id match.
  m_drive.set_space("S", {{"rights", {{"view", true}}},
                          {"scope",
                           {{"roots",
                             {{{"id", "other"}, {"path", "/Ventes"}, {"rights", {{"delete", true}}}},
                              {{"path", "/Compta"}, {"rights", {{"upload", true}, {"view", false}}}},
                              {{"id", y}, {"rights", {{"delete", true}}}}}}}}});
  auto access = run(s->rights(m_api, false));
  ASSERT_TRUE(access);
  EXPECT_EQ(*access, (Access{Rights{true, true, false}, true}));
  // Matched by id alone.
  auto moved = store(y, "/Elsewhere");
  EXPECT_EQ(run(moved->rights(m_api, false)).value(), (Access{Rights{true, false, true}, true}));
  // None matches: the space-wide rights, roots still listed.
  auto other = store("d-none", "/Nowhere");
  EXPECT_EQ(run(other->rights(m_api, false)).value(), (Access{Rights{true, false, false}, true}));

  // Only with folder access: 403, then the second answer.
  m_drive.set_space("S", {{"rights", {{"view", true}, {"upload", true}}}}, true);
  // A plain request is refused for this space, so the call repeats it with folder access. The
  // space lists no roots this time, hence the false at the end.
  EXPECT_EQ(run(s->rights(m_api, false)).value(), (Access{Rights{true, true, false}, false}));
  const auto asked = targets("GET", "/v1/drive/spaces/S");
  // Earlier calls asked the same space, so just the last two requests belong to this one.
  EXPECT_EQ(std::vector<std::string>(asked.end() - 2, asked.end()),
            (std::vector<std::string>{"/v1/drive/spaces/S", "/v1/drive/spaces/S?folderAccess=1"}));
  m_drive.fault("GET", "/v1/drive/spaces/S", FakeDrive::Fault::refuse(502));
  EXPECT_EQ(test::describe(run(s->rights(m_api, true))), "InvalidResponse:droits du Drive : HTTP 502");
}

TEST_F(ZovovuTest, ChangeFeedPagesRelativeToTheRootPath) {
  const std::string compta = m_drive.add_folder("O", "root", "Compta");
  m_drive.add_file("O", compta, "a.txt", "alpha");
  m_drive.add_file("O", "root", "out.txt", "o");
  auto s = store(compta, "/Compta");
  auto feed = run(s->changes(m_api, std::nullopt));
  ASSERT_TRUE(feed) << test::describe(feed);
  const auto* first = feed->get<Feed::Page>();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->page.changes.size(), 3u);
  // An empty path and no path mean different things: empty is the link's root itself, none is
  // something outside the link. Mixing them up would apply a stranger's change to the root folder.
  EXPECT_EQ(first->page.changes[0].rel_path, "");  // the root folder itself
  EXPECT_EQ(first->page.changes[0].id, compta);
  EXPECT_EQ(first->page.changes[1].rel_path, "a.txt");
  EXPECT_EQ(first->page.changes[1].size, 5u);
  EXPECT_EQ(first->page.changes[1].sha256, util::sha256_hex("alpha"));
  EXPECT_TRUE(first->page.changes[1].version);
  EXPECT_EQ(first->page.changes[2].rel_path, std::nullopt);  // outside the link: its path only
  EXPECT_EQ(first->page.changes[2].path, "/out.txt");
  EXPECT_EQ(targets("GET", std::string(kDrive) + "/changes").back(),
            std::string(kDrive) + "/changes?limit=500");

  // The next page after the cursor, against the root path as it is now.
  s->set_root_path("/");
  m_drive.add_file("O", compta, "b c.txt", "b");
  // The space added to the cursor shows how it is encoded: it must arrive as a plus sign in the
  // query.
  auto next = run(s->changes(m_api, first->page.cursor + " "));
  EXPECT_EQ(targets("GET", std::string(kDrive) + "/changes").back(),
            std::string(kDrive) + "/changes?cursor=" + first->page.cursor + "+&limit=500");
  EXPECT_TRUE(next.value().get<Feed::Gone>());  // the fake knows no cursor with a space
  auto moved = run(s->changes(m_api, first->page.cursor));
  ASSERT_TRUE(moved && moved->get<Feed::Page>());
  EXPECT_EQ(moved->get<Feed::Page>()->page.changes.at(0).rel_path, "Compta/b c.txt");

  // A folder keeps no version; items of an unknown kind are left out.
  m_drive.fault("GET", std::string(kDrive) + "/changes",
                FakeDrive::Fault::answer_with(
                    page({{"changes",
                           {{{"kind", "UPSERT"}, {"path", "/F"}, {"isFolder", true}, {"versionId", "v"}},
                            {{"kind", "RENAME"}, {"path", "/G"}}}},
                          {"more", true}})));
  auto folder = run(s->changes(m_api, std::nullopt));
  ASSERT_TRUE(folder && folder->get<Feed::Page>());
  const auto& only = folder->get<Feed::Page>()->page;
  // Two items came and one is left: the RENAME is skipped without failing the page, and the
  // folder's "versionId" is not taken over.
  ASSERT_EQ(only.changes.size(), 1u);
  EXPECT_EQ(only.changes[0].version, std::nullopt);
  EXPECT_TRUE(only.more);

  // Statuses.
  struct Case {
    Response reply;
    std::string expected;
  };
  // A page needs status 200, so a 201 is an error even with a well-formed body. A 409 means "not
  // tracked" just with that error code. Both 503 and 429 mean busy, with the wait in seconds if
  // the header holds a number, where "+5" reads as 5. A date or a missing header leaves the wait
  // unknown, and busy is still the result.
  const Case cases[] = {
      {Response::empty(204), "InvalidResponse:flux de changements : HTTP 204"},
      {Response::json(201, R"({"changes":[]})"), "InvalidResponse:flux de changements : HTTP 201"},
      {Response::json(409, R"({"error":"OTHER"})"), "InvalidResponse:flux de changements : HTTP 409"},
      {Response::json(409, R"({"error":"CHANGES_NOT_TRACKED"})"), "not tracked"},
      {Response::json(200, "no"), "Json"},
      {Response::json(404, "{}"), "no access"},
      {Response::json(410, "{}"), "gone"},
      {Response::json(503, "{}").with_header("Retry-After", "120"), "busy 120"},
      {Response::json(429, "{}").with_header("Retry-After", "+5"), "busy 5"},
      {Response::json(503, "{}").with_header("Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT"), "busy -"},
      {Response::json(503, "{}"), "busy -"},
  };
  for (const auto& c : cases) {
    m_drive.fault("GET", std::string(kDrive) + "/changes", FakeDrive::Fault::answer_with(c.reply));
    auto got = run(s->changes(m_api, std::nullopt));
    std::string shown;
    if (!got) {
      shown = test::describe(got);
    } else if (const auto* busy = got->get<Feed::Busy>()) {
      shown = "busy " + (busy->retry_after ? std::to_string(*busy->retry_after) : std::string("-"));
    } else {
      // The final "page" is expected by none of the rows, so an answer wrongly read as a page
      // shows up by name in the failure.
      shown = got->get<Feed::NotTracked>() ? "not tracked"
              : got->get<Feed::NoAccess>() ? "no access"
              : got->get<Feed::Gone>()     ? "gone"
                                           : "page";
    }
    EXPECT_EQ(shown, c.expected) << c.reply.status;
  }
}

TEST_F(ZovovuTest, FetchToStreamsTheVersionAsked) {
  const std::string f = m_drive.add_file("O", "root", "a.txt", "first");
  const std::string old_version = m_drive.node("O", f)->versions.back().id;
  m_drive.put_version("O", f, "second");
  auto s = store();
  std::string received;
  // The content may arrive in several pieces, so they are joined before anything is compared.
  Sink sink = [&](std::string_view chunk) -> Result<void> {
    received += chunk;
    return {};
  };
  const std::string content = std::string(kDrive) + "/files/" + f + "/content";
  // The result has three outcomes: no value when the content was delivered, an HTTP status when
  // the service refused, and an error when the transfer itself failed. Here the entry names the
  // older version, so "first" must come although "second" is current.
  EXPECT_EQ(run(s->fetch_to(m_api, RemoteEntry{"a.txt", f, false, 5, std::nullopt, old_version}, sink,
                            std::nullopt))
                .value(),
            std::nullopt);
  EXPECT_EQ(received, "first");
  received.clear();
  EXPECT_EQ(run(s->fetch_to(m_api, RemoteEntry{"a.txt", f, false, 6, std::nullopt, std::nullopt}, sink,
                            std::nullopt))
                .value(),
            std::nullopt);
  EXPECT_EQ(received, "second");
  // An entry without a version sends no "version" parameter at all, and the service then gives the
  // current content.
  EXPECT_EQ(targets("GET", content),
            (std::vector<std::string>{content + "?version=" + old_version, content}));

  // Values are form-encoded; a refusal leaves the sink untouched and is the result.
  received.clear();
  // The slash in the id must become %2F, or the id would split into two path segments and name
  // another resource. In the version, the ampersand becomes %26 so that it doesn't start a new
  // parameter. The service's 404 comes back as a value, and its body must not reach the sink,
  // where it would be stored as file content.
  EXPECT_EQ(
      run(s->fetch_to(m_api, RemoteEntry{"x", "a b/é", false, 1, std::nullopt, "v 1&2"}, sink, std::nullopt))
          .value(),
      404);
  EXPECT_EQ(received, "");
  EXPECT_EQ(m_world.service.requests().back().target,
            std::string(kDrive) + "/files/a+b%2F%C3%A9/content?version=v+1%262");
  // The sink's first error ends the download with it.
  Sink refusing = [](std::string_view) -> Result<void> {
    return std::unexpected(error::Error::io("disque plein"));
  };
  EXPECT_EQ(
      test::describe(run(s->fetch_to(m_api, RemoteEntry{"a.txt", f, false, 6, std::nullopt, std::nullopt},
                                     refusing, std::nullopt))),
      "Io");
  // Without an id nothing is asked.
  const auto before = m_world.service.request_count();
  EXPECT_EQ(test::describe(run(
                s->fetch_to(m_api, RemoteEntry{"a.txt", std::nullopt, false, 1, std::nullopt, std::nullopt},
                            sink, std::nullopt))),
            "InvalidInput:fichier Zadedo sans id");
  EXPECT_EQ(m_world.service.request_count(), before);
}

}  // namespace
}  // namespace quelt::drive::remote
