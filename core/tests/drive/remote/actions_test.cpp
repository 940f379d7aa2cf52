// The queue actions both remote stores build for planned operations, their plain operations and
// what they read from finished answers.
#include <gtest/gtest.h>

#include <thread>

#include "drive/remote/helpers.hpp"
#include "drive/remote/source.hpp"
#include "drive/remote/zovovu.hpp"
#include "util/uuid.hpp"

namespace quelt::drive::remote {
namespace {

using nlohmann::json;

// The base version marks an upload as a replacement: SourceDrive turns it into the etag in the
// query. The remote id becomes "fileId" in the Zovovu body. The size, 42, shows up there too,
// while the spool path and the 64 zeros appear in no expected request.
Op upload(std::string rel, std::optional<std::string> base = {}, std::optional<std::string> remote_id = {}) {
  return Op{Op::Upload{std::move(rel), "/spool/1", std::string(64, '0'), 42, std::nullopt, std::nullopt,
                       std::nullopt, std::move(base), std::move(remote_id)}};
}
Op mkdir(std::string rel) { return Op{Op::Mkdir{std::move(rel), std::nullopt}}; }
Op move(std::string from, std::string to, bool folder) { return Op{Op::Move{std::move(from), std::move(to), folder}}; }
Op remove(std::string rel, bool folder) { return Op{Op::Delete{std::move(rel), folder}}; }

// "METHOD path body" with the stored body's compact text.
std::string describe(const queue::Action& action) {
  // nlohmann::json keeps object members sorted by name, so the dump is the same whatever order the
  // store filled them in, and "$handlerOnly" comes first because "$" sorts before letters. An
  // action without a JSON body gives just the method and path.
  std::string out = action.method.name() + " " + action.path;
  if (const auto* body = action.body.as_json()) out += " " + body->dump();
  return out;
}

// A refusal becomes text as well, so one table can hold requests and errors. The default target
// names no item and, as the rows below show, puts a new folder directly under the store's root.
std::string built(const RemoteDrive& store, const Op& op, const Target& target = {}) {
  auto action = store.action(op, target);
  if (!action) return "error: " + action.error().display();
  return describe(*action);
}

TEST(ZovovuActionsTest, RequestsOfEachOperation) {
  // The folder id "root" stands for the top of the drive and is sent as a null parent. Any other
  // id, like "F 1" in the second store, is sent as it is.
  const auto top = ZovovuRazed::create("ORG", "SP", "root", "/");
  const auto sub = ZovovuRazed::create("ORG", "SP", "F 1", "/Docs");
  // Key of an earlier queued action that creates the parent folder. The parent's id isn't known
  // yet when the child is built, so the body carries a reference to that action's result, with the
  // JSON pointer "/id" to the value wanted.
  const std::string after = "9d3e4a36-8c7f-4b6e-a1d2-3c4b5a697887";
  struct Case {
    std::shared_ptr<ZovovuRazed> store;
    Op op;
    Target target;
    std::string want;
  };
  // Ids in the path are form-encoded: "id/1" becomes "id%2F1" and "d 1" becomes "d+1", so a slash
  // in an id can't add a path segment. Names and ids in the body stay unencoded. Moves and deletes
  // need the item's id and are refused without one.
  const Case cases[] = {
      {top, mkdir("x"), {}, R"(POST /v1/organisations/ORG/drive/folders {"$handlerOnly":true,"name":"x","parentId":null})"},
      {sub, mkdir("x"), {}, R"(POST /v1/organisations/ORG/drive/folders {"$handlerOnly":true,"name":"x","parentId":"F 1"})"},
      {top, mkdir("a/b"), {std::nullopt, ParentRef::after(after)},
       R"(POST /v1/organisations/ORG/drive/folders {"$handlerOnly":true,"name":"b","parentId":{"$queueResult":")" +
           after + R"(","pointer":"/id"}})"},
      {top, mkdir("a/b"), {std::nullopt, ParentRef::folder("fa")},
       R"(POST /v1/organisations/ORG/drive/folders {"$handlerOnly":true,"name":"b","parentId":"fa"})"},
      {top, upload("a/r é.txt"), {std::nullopt, ParentRef::folder("fa")},
       R"(POST /v1/organisations/ORG/drive/uploads {"$handlerOnly":true,"contentType":"application/octet-stream","folderId":"fa","name":"r é.txt","onConflict":"fail","size":42})"},
      {top, upload("r.txt", "v1", "file-7"), {},
       R"(POST /v1/organisations/ORG/drive/uploads {"$handlerOnly":true,"contentType":"application/octet-stream","fileId":"file-7","folderId":null,"name":"r.txt","onConflict":"fail","size":42})"},
      {top, move("x/a.txt", "y/b.txt", false), {"id/1", ParentRef::folder("fy")},
       R"(PATCH /v1/organisations/ORG/drive/files/id%2F1 {"$handlerOnly":true,"folderId":"fy","name":"b.txt"})"},
      {sub, move("x", "y", true), {"d1", ParentRef::root()},
       R"(PATCH /v1/organisations/ORG/drive/folders/d1 {"$handlerOnly":true,"name":"y","parentId":"F 1"})"},
      {top, remove("x", true), {"d 1", ParentRef::root()},
       R"(DELETE /v1/organisations/ORG/drive/folders/d+1 {"$handlerOnly":true})"},
      {top, remove("x.txt", false), {"f1", ParentRef::root()},
       R"(DELETE /v1/organisations/ORG/drive/files/f1 {"$handlerOnly":true})"},
      {top, remove("x.txt", false), {}, "error: valeur refusée : élément Zadedo sans id"},
      {top, move("a", "b", false), {}, "error: valeur refusée : élément Zadedo sans id"},
  };
  for (const auto& c : cases) EXPECT_EQ(built(*c.store, c.op, c.target), c.want);

  // The table compares only the message; this checks the kind of error that callers can branch on.
  auto missing = top->action(remove("x", false), {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<error::InvalidInput>());
}

TEST(ZovovuActionsTest, EachActionHasItsOwnKeyAndIsHandlerOnly) {
  const auto store = ZovovuRazed::create("ORG", "SP", "root", "/");
  const auto first = store->action(mkdir("a"), {}).value();
  const auto second = store->action(mkdir("a"), {}).value();
  // The key is made afresh for each action, even for two equal operations, so the second folder
  // request isn't taken for a repeat of the first.
  EXPECT_TRUE(util::is_uuid(first.key));
  EXPECT_NE(first.key, second.key);
  // unmarked() gives the body without the "$handlerOnly" member that the stored body carries.
  EXPECT_EQ(first.unmarked(), (json{{"name", "a"}, {"parentId", nullptr}}));
}

TEST(ZovovuStoreTest, PlainOperations) {
  const auto top = ZovovuRazed::create("ORG", "SP", "root", "");
  EXPECT_EQ(top->root_path(), "/");
  EXPECT_EQ(top->root_id(), std::nullopt);
  // Only the exact lower-case "root" means the top of the drive; "Root" is kept as an ordinary
  // folder id.
  EXPECT_EQ(ZovovuRazed::create("ORG", "SP", "Root", "/")->root_id(), "Root");
  EXPECT_EQ(ZovovuRazed::create("ORG", "SP", "f1", "/")->root_id(), "f1");

  // The root path is normalized when the store is created and again when it is replaced: one
  // leading slash, no doubled or trailing ones, and composed letters.
  const auto sub = ZovovuRazed::create("O R", "SP", "f1", "Docs//e\u0301t\u00e9/");
  EXPECT_EQ(sub->root_path(), "/Docs/\u00e9t\u00e9");
  sub->set_root_path("//Archive/Docs");
  EXPECT_EQ(sub->root_path(), "/Archive/Docs");
  EXPECT_EQ(sub->job_path("j 1/2"), "/v1/organisations/O R/drive/jobs/j+1%2F2");
}

TEST(ZovovuStoreTest, Answered) {
  const auto store = ZovovuRazed::create("ORG", "SP", "root", "/");
  struct Case {
    Op op;
    std::string body;
    Answered want;
  };
  // The members of a "file" object win over those at the top level, which are read when "file"
  // isn't an object. A version must be a string, so 7 is left out, and folders get none even when
  // the answer has one. An unreadable body, or one that isn't an object, gives an empty result,
  // not an error.
  const Case cases[] = {
      {mkdir("a"), R"({"file":{"id":"n","currentVersionId":"v"}})", {"n", std::nullopt}},
      {upload("a"), R"({"id":"n","currentVersionId":"v"})", {"n", "v"}},
      {upload("a"), R"({"file":{"id":"n","currentVersionId":"v"},"id":"top"})", {"n", "v"}},
      {upload("a"), R"({"file":"x","id":"top","currentVersionId":7})", {"top", std::nullopt}},
      {move("a", "b", true), R"({"id":"d","currentVersionId":"v"})", {"d", std::nullopt}},
      {move("a", "b", false), R"({"id":"f","currentVersionId":"v"})", {"f", "v"}},
      {upload("a"), "not json", {}},
      {upload("a"), "[1]", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(store->answered(c.op, c.body), c.want) << c.body;
}

TEST(SourceActionsTest, RequestsOfEachOperation) {
  // This store addresses items by full path, so the same operation gives a different path under
  // "/Docs" and under "/".
  const auto docs = SourceDrive::create("SP", "/Docs");
  const auto top = SourceDrive::create("SP", "/");
  struct Case {
    std::shared_ptr<SourceDrive> store;
    Op op;
    std::string want;
  };
  // An upload with a base version replaces the file and sends that version as the etag; without
  // one it fails if the file exists. A move within one folder becomes a rename that sends only the
  // new name. Moving "a" to "a/b" changes the folder, from the top to "a", so it stays a move.
  const Case cases[] = {
      {docs, upload("my file.txt", "e=1"),
       R"(PUT /v1/drive/spaces/SP/source/files?path=%2FDocs%2Fmy+file.txt&onConflict=replace&etag=e%3D1 {"$handlerOnly":true})"},
      {top, upload("x/new.txt"),
       R"(PUT /v1/drive/spaces/SP/source/files?path=%2Fx%2Fnew.txt&onConflict=fail {"$handlerOnly":true})"},
      {docs, mkdir("a/b c"), R"(POST /v1/drive/spaces/SP/source/mkdir {"$handlerOnly":true,"path":"/Docs/a/b c"})"},
      {docs, move("x/a.txt", "y/b.txt", false),
       R"(POST /v1/drive/spaces/SP/source/move {"$handlerOnly":true,"from":"/Docs/x/a.txt","to":"/Docs/y/b.txt"})"},
      {docs, move("x/a.txt", "x/b.txt", false),
       R"(POST /v1/drive/spaces/SP/source/rename {"$handlerOnly":true,"name":"b.txt","path":"/Docs/x/a.txt"})"},
      {top, move("a.txt", "b.txt", false),
       R"(POST /v1/drive/spaces/SP/source/rename {"$handlerOnly":true,"name":"b.txt","path":"/a.txt"})"},
      {top, move("a", "a/b", true), R"(POST /v1/drive/spaces/SP/source/move {"$handlerOnly":true,"from":"/a","to":"/a/b"})"},
      {docs, remove("old", true), R"(POST /v1/drive/spaces/SP/source/delete {"$handlerOnly":true,"paths":["/Docs/old"]})"},
  };
  for (const auto& c : cases) {
    // The target must make no difference, since these requests are built from paths alone. Each
    // row runs once with an item id and parent that would show up if they were used, and once
    // without.
    EXPECT_EQ(built(*c.store, c.op, {"ignored", ParentRef::folder("ignored")}), c.want);
    EXPECT_EQ(built(*c.store, c.op), c.want);
  }
}

TEST(SourceStoreTest, PlainOperations) {
  const auto store = SourceDrive::create("SP", "Docs//x/");
  EXPECT_EQ(store->root_path(), "/Docs/x");
  EXPECT_EQ(store->root_id(), std::nullopt);
  EXPECT_EQ(store->full(""), "/Docs/x");
  EXPECT_EQ(store->full("a/b"), "/Docs/x/a/b");
  store->set_root_path("/");
  // Under the root "/" the two parts are joined with a single slash, giving "/x/y" and not
  // "//x/y", and an empty relative path gives the root itself.
  EXPECT_EQ(store->full("x/y"), "/x/y");
  EXPECT_EQ(store->full(""), "/");
  // The relative path is used as it is.
  EXPECT_EQ(store->full("a//e\u0301"), "/a//e\u0301");

  struct Case {
    Op op;
    std::string body;
    Answered want;
  };
  // The id is left out even when the answer has one. The etag counts as a version for file uploads
  // and file moves; folders, deletes and a null etag give none.
  const Case cases[] = {
      {upload("a"), R"({"etag":"e2","id":"x","path":"/a"})", {std::nullopt, "e2"}},
      {move("a", "b", false), R"({"etag":"e3"})", {std::nullopt, "e3"}},
      {move("a", "b", true), R"({"etag":"e3"})", {}},
      {mkdir("a"), R"({"etag":"e3"})", {}},
      {remove("a", false), R"({"etag":"e3"})", {}},
      {upload("a"), R"({"etag":null})", {}},
      {upload("a"), "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(store->answered(c.op, c.body), c.want) << c.body;
}

TEST(SourceStoreTest, RootPathUnderConcurrentReplacement) {
  const auto store = SourceDrive::create("SP", "/a");
  std::thread writer([&] {
    // The two roots differ in length and depth, so a path pieced together from both would match
    // neither expected text. Even turns write "/b/c" and odd ones "/a".
    for (int i = 0; i < 2000; ++i) store->set_root_path(i % 2 ? "/a" : "/b/c");
  });
  for (int i = 0; i < 2000; ++i) {
    const std::string full = store->full("x");
    // EXPECT lets the loop go on after a mismatch. An ASSERT would leave the test before join, and
    // destroying a thread that is still joinable ends the process.
    EXPECT_TRUE(full == "/a/x" || full == "/b/c/x") << full;
  }
  // The writer holds the store by reference to this frame, so it has to finish before the test
  // returns.
  writer.join();
}

}  // namespace
}  // namespace quelt::drive::remote
