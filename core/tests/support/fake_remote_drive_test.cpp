// test-label: net
#include "support/fake_remote_drive.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "drive/remote/helpers.hpp"
#include "support/fake_drive.hpp"
#include "support/session_world.hpp"

namespace quelt::test {
namespace {

using namespace std::chrono_literals;
using drive::remote::Feed;
using drive::remote::Op;
using drive::remote::RemoteEntry;

// Runs coroutines to their end on the world's runtime, so a test can call the drive as if it were
// synchronous.
class FakeRemoteDriveTest : public ::testing::Test {
 protected:
  template <class T>
  T run(asio::awaitable<T> body) {
    return test::run(*m_world.runtime, std::move(body));
  }

  // Must stay above m_api, which is opened from it: members are initialised in the order they are
  // declared.
  World m_world;
  api::Api m_api{m_world.open(tokens_of("a0", "r0", 1h))};
};

// Scripts one answer of each sort and drives the fake without a model, then compares the whole
// call log at the end. Adding a call anywhere in this test changes that log.
TEST_F(FakeRemoteDriveTest, PlaysItsScriptsAndRecordsEveryCall) {
  auto remote = FakeRemoteDrive::zadedo("O", "S", "F1", "/Compta");
  // "Ab/c.txt" shares its first letter with the folder "A", which catches a filter that compares
  // prefixes without looking for the slash.
  remote->set_tree({
      RemoteEntry{"A", "d1", true, 0, std::nullopt, std::nullopt},
      RemoteEntry{"A/b.txt", "f1", false, 3, "abc", "v1"},
      RemoteEntry{"Ab/c.txt", "f2", false, 4, std::nullopt, "v2"},
      RemoteEntry{"d.txt", "f3", false, 5, std::nullopt, "v3"},
  });
  remote->push_feed(Feed{Feed::Gone{}});
  // Two root answers: a path, which moves the root, and an empty one, which does not and then
  // repeats.
  remote->push_root_answer(std::optional<std::string>("/Partage/Compta"));
  remote->push_root_answer(std::optional<std::string>());
  remote->set_content("f3", "hello world, in chunks");
  remote->push_send(queue::Prepared{queue::Prepared::Wait{"DRIVE_JOB_RUNNING"}});

  std::vector<std::string> listed;
  auto walked = run(remote->walk(m_api, "A", [&](const RemoteEntry& e) { listed.push_back(e.rel_path); }));
  ASSERT_TRUE(walked);
  ASSERT_EQ(walked->size(), 2u);  // the folder at `under` and its file; "Ab" is not under "A"
  EXPECT_EQ(listed, (std::vector<std::string>{"A/b.txt"}));

  // Uses up the one scripted feed, so the next call gets the default page.
  auto first = run(remote->changes(m_api, std::nullopt));
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->get<Feed::Gone>());
  auto second = run(remote->changes(m_api, "c1"));
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->get<Feed::Page>());  // nothing scripted: an empty last page

  EXPECT_EQ(run(remote->resolve_root_path(m_api)).value(), "/Partage/Compta");
  // Shows that resolving changed the real drive's root. This direct call is also the single
  // "root_path" entry in the log.
  EXPECT_EQ(remote->root_path(), "/Partage/Compta");
  EXPECT_EQ(run(remote->resolve_root_path(m_api)).value(), std::nullopt);
  EXPECT_EQ(run(remote->resolve_root_path(m_api)).value(), std::nullopt);  // the last answer repeats

  std::string received;
  int chunks = 0;
  auto fetched = run(remote->fetch_to(
      m_api, RemoteEntry{"d.txt", "f3", false, 5, std::nullopt, "v3"},
      [&](std::string_view chunk) -> Result<void> {
        received += chunk;
        ++chunks;
        return {};
      },
      std::nullopt));
  ASSERT_TRUE(fetched);
  EXPECT_EQ(*fetched, std::nullopt);
  EXPECT_EQ(received, "hello world, in chunks");
  // The 22 bytes arrive in four pieces; the test asks for no more than several, so the chunk size
  // may change.
  EXPECT_GT(chunks, 1);

  // action and answered are the organisation drive's own.
  const Op mkdir{Op::Mkdir{"A/New", std::nullopt}};
  auto action = remote->action(mkdir, drive::remote::Target{});
  ASSERT_TRUE(action);
  EXPECT_EQ(action->path, "/v1/organisations/O/drive/folders");
  EXPECT_EQ(remote->answered(mkdir, R"({"id":"n1"})").id, "n1");

  // The fake's send ignores the upload store, so a null one will do.
  auto uploads = drive::remote::UploadStore(nullptr);
  auto outcome = run(remote->send(m_api, *action, mkdir, uploads, std::nullopt));
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(std::holds_alternative<queue::Prepared::Wait>(outcome->value));
  // The send was answered from a script, yet the pair handed to it is kept.
  ASSERT_EQ(remote->sent().size(), 1u);
  EXPECT_EQ(remote->sent()[0].second, mkdir);

  // "answered" stands before "send" because the test calls it directly, ahead of the send. The two
  // calls without a scripted feed or a new root answer are logged like the others.
  EXPECT_EQ(remote->calls(),
            (std::vector<std::string>{"walk A", "changes -", "changes c1", "resolve_root_path", "root_path",
                                      "resolve_root_path", "resolve_root_path", "fetch_to f3", "action mkdir",
                                      "answered mkdir", "send mkdir " + action->key}));
  EXPECT_EQ(m_world.service.request_count(), 0u);
}

// The same walk on an organisation drive returns two entries, the folder and its file; a source
// returns just the file.
TEST_F(FakeRemoteDriveTest, SourceWalkLeavesOutTheFolderItStartsFrom) {
  auto remote = FakeRemoteDrive::source("S", "/");
  remote->set_tree({RemoteEntry{"A", std::nullopt, true, 0, std::nullopt, std::nullopt},
                    RemoteEntry{"A/b.txt", std::nullopt, false, 1, std::nullopt, "e1"}});
  // An empty reporter is allowed and skipped.
  auto walked = run(remote->walk(m_api, "A", {}));
  ASSERT_TRUE(walked);
  ASSERT_EQ(walked->size(), 1u);
  EXPECT_EQ((*walked)[0].rel_path, "A/b.txt");
  auto route = run(remote->upload_route(m_api));
  EXPECT_EQ(route, "SOURCE");
}

// Binds a model and scripts nothing, so walk, content, feed and sends must agree with one another
// through the model's state. The steps build on each other: the final tree includes the folder
// made by the first send.
TEST_F(FakeRemoteDriveTest, ServedFromTheModel) {
  FakeDrive model(m_world.service);
  model.add_org("O");
  const std::string compta = model.add_folder("O", "root", "Compta");
  const std::string sub = model.add_folder("O", compta, "Sub");
  const std::string file = model.add_file("O", compta, "a.txt", "alpha");
  model.add_file("O", sub, "b.txt", "beta");
  // Lies beside the linked folder. The walk must leave it out, while the feed still carries it,
  // without a relative path.
  model.add_file("O", "root", "outside.txt", "x");
  auto remote = FakeRemoteDrive::zadedo("O", "S", compta, "/Compta");
  remote->serve(model);

  auto walked = run(remote->walk(m_api, "", {}));
  ASSERT_TRUE(walked);
  std::vector<std::string> paths;
  for (const auto& entry : *walked) paths.push_back(entry.rel_path);
  // The walk keeps the order in which the model lists its entries: what lies directly in the root
  // comes first, then what lies deeper.
  EXPECT_EQ(paths, (std::vector<std::string>{"Sub", "a.txt", "Sub/b.txt"}));

  std::string received;
  // Index 1 is "a.txt" in the order checked above.
  auto fetched = run(remote->fetch_to(m_api, (*walked)[1],
                                      [&](std::string_view chunk) -> Result<void> {
                                        received += chunk;
                                        return {};
                                      },
                                      std::nullopt));
  ASSERT_TRUE(fetched);
  EXPECT_EQ(received, "alpha");

  // The feed: the model's changes, made relative to the link root.
  auto feed = run(remote->changes(m_api, std::nullopt));
  ASSERT_TRUE(feed);
  const auto* page = feed->get<Feed::Page>();
  ASSERT_NE(page, nullptr);
  // One change for each of the five folders and files added, in that order: Compta, Sub, a.txt,
  // b.txt, outside.txt.
  ASSERT_EQ(page->page.changes.size(), 5u);
  EXPECT_EQ(page->page.changes[0].rel_path, "");  // the root folder itself
  EXPECT_EQ(page->page.changes[3].rel_path, "Sub/b.txt");
  EXPECT_EQ(page->page.changes[4].rel_path, std::nullopt);  // outside the link
  EXPECT_EQ(page->page.changes[4].path, "/outside.txt");

  // Sends without a script are answered by the model.
  const Op mkdir{Op::Mkdir{"New", std::nullopt}};
  auto made = remote->action(mkdir, drive::remote::Target{});
  ASSERT_TRUE(made);
  auto outcome = run(remote->send(m_api, *made, mkdir, drive::remote::UploadStore(nullptr), std::nullopt));
  ASSERT_TRUE(outcome);
  const auto* sent = std::get_if<queue::Prepared::Sent>(&outcome->value);
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(sent->response.status, 201);
  // The id read from the reply must be the id the model gave the new folder, which ties the parsed
  // answer to the stored state.
  EXPECT_EQ(remote->answered(mkdir, sent->response.text()).id, model.id_at("O", "/Compta/New"));
  // Sending the same action again asks for a name that now exists, so the model refuses it.
  auto again = run(remote->send(m_api, *made, mkdir, drive::remote::UploadStore(nullptr), std::nullopt));
  ASSERT_TRUE(again);
  const auto* refused = std::get_if<queue::Prepared::Sent>(&again->value);
  ASSERT_NE(refused, nullptr);  // NAME_TAKEN, settled as the stores settle it: a version conflict
  EXPECT_EQ(refused->response.status, 409);
  EXPECT_EQ(drive::remote::error_code(refused->response), "VERSION_CONFLICT");

  // The stream written to this path is a temporary that closes at the end of its statement, so the
  // bytes are on disk before the send reads them.
  const std::filesystem::path spool = m_world.temp.path() / "spool";
  { std::ofstream(spool) << "new content"; }
  // 11 is the length of "new content". The file's current version is passed along, so the upload
  // goes out as a replacement and not as a new file that would clash.
  const Op upload{Op::Upload{"a.txt", spool.string(), "", 11, std::nullopt, std::nullopt, std::nullopt,
                             model.node("O", file)->versions.back().id, file}};
  auto upload_action = remote->action(upload, drive::remote::Target{file, drive::remote::ParentRef::root()});
  ASSERT_TRUE(upload_action);
  auto uploaded = run(remote->send(m_api, *upload_action, upload, drive::remote::UploadStore(nullptr), std::nullopt));
  ASSERT_TRUE(uploaded);
  // Folders show as "/" and files as their content. The refused second mkdir left nothing behind,
  // and a.txt was replaced in place.
  EXPECT_EQ(model.org_tree("O"), (FakeDrive::Tree{{"/Compta", "/"},
                                                   {"/Compta/New", "/"},
                                                   {"/Compta/Sub", "/"},
                                                   {"/Compta/Sub/b.txt", "beta"},
                                                   {"/Compta/a.txt", "new content"},
                                                   {"/outside.txt", "x"}}));
  EXPECT_EQ(m_world.service.request_count(), 0u);  // all in process
}

}  // namespace
}  // namespace quelt::test
