// test-label: net
// The organisation drive's queued operations against the fake drive on loopback, through the real
// API client and the real upload store on SQLite: folder creations, moves with server jobs,
// deletions, and uploads through the API as one multipart form.
#include <filesystem>
#include <regex>

#include "drive/remote/zovovu_fixture.hpp"

namespace quelt::drive::remote {
namespace {

using nlohmann::json;
using test::FakeDrive;
using test::Response;

// The form an upload through the API sends, byte for byte.
std::string form(std::string_view boundary, std::optional<std::string> folder, std::string_view name,
                 std::string_view on_conflict, std::string_view content) {
  const std::string b(boundary);
  std::string out;
  const auto field = [&](std::string_view field_name, std::string_view value) {
    out += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + std::string(field_name) + "\"\r\n\r\n" +
           std::string(value) + "\r\n";
  };
  if (folder) field("folderId", *folder);
  field("filename", name);
  field("onConflict", on_conflict);
  out += "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"upload\"\r\n" +
         "Content-Type: application/octet-stream\r\n\r\n" + std::string(content) + "\r\n--" + b + "--\r\n";
  return out;
}

class ZovovuSendTest : public ZovovuTest {
 protected:
  ZovovuSendTest() { m_docs = m_drive.add_folder("O", "root", "Docs"); }

  queue::Action action(const Op& op, Target target = {}) { return m_store->action(op, target).value(); }
  std::string send(const queue::Action& action, const Op& op) {
    return describe(run(m_store->send(m_api, action, op, m_uploads, std::nullopt)));
  }
  std::vector<test::RecordedRequest> requests(std::string_view method, std::string_view tail) const {
    return m_world.service.requests_to(method, std::string(kDrive) + std::string(tail));
  }
  // The boundary of a form request, checked for its shape.
  static std::string boundary_of(const test::RecordedRequest& r) {
    const std::string type = r.headers.get("content-type").value_or("");
    const std::string prefix = "multipart/form-data; boundary=";
    EXPECT_TRUE(std::regex_match(type, std::regex("multipart/form-data; boundary=quelt-[0-9a-f]{32}")))
        << type;
    return type.substr(prefix.size());
  }

  std::shared_ptr<ZovovuRazed> m_store = store();
  std::string m_docs;
};

TEST_F(ZovovuSendTest, AnUnfilledResultOfAnEarlierActionIsRefusedWithoutARequest) {
  const Op mkdir{Op::Mkdir{"A/B", std::nullopt}};
  const queue::Action waiting =
      action(mkdir, Target{std::nullopt, ParentRef::after("11111111-2222-4333-8444-555555555555")});
  EXPECT_EQ(send(waiting, mkdir), R"(answer 400 {"error":"UNRESOLVED_RESULT"})");
  const Op upload_op = upload("A/x.txt", "x");
  const queue::Action upload_waiting =
      action(upload_op, Target{std::nullopt, ParentRef::after("11111111-2222-4333-8444-555555555555")});
  EXPECT_EQ(send(upload_waiting, upload_op), R"(answer 400 {"error":"UNRESOLVED_RESULT"})");
  EXPECT_EQ(m_world.service.request_count(), 0u);
}

TEST_F(ZovovuSendTest, FolderCreation) {
  // At the top of a link on the drive's top folder: "parentId" null, the whole path as the name.
  const Op top{Op::Mkdir{"Photos", std::nullopt}};
  const queue::Action made = action(top);
  EXPECT_EQ(send(made, top).substr(0, 11), "answer 201 ");
  const auto posted = requests("POST", "/folders");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(json::parse(posted[0].body), (json{{"name", "Photos"}, {"parentId", nullptr}}));
  EXPECT_EQ(posted[0].headers.get("idempotency-key"), made.key + ":mkdir");

  // The name is taken by a folder (compared in NFC): done with that folder's id; the lookup runs
  // in the drive's top folder when "parentId" is null.
  const Op again{Op::Mkdir{"Photos", std::nullopt}};
  const std::string photos = m_drive.id_at("O", "/Photos").value();
  EXPECT_EQ(send(action(again), again), R"(done 200 {"id":")" + photos + R"("})");
  const std::string cafe = m_drive.add_folder("O", m_docs, "Cafe\xCC\x81");
  const Op composed{Op::Mkdir{"Docs/Caf\xC3\xA9", std::nullopt}};
  EXPECT_EQ(send(action(composed, Target{std::nullopt, ParentRef::folder(m_docs)}), composed),
            R"(done 200 {"id":")" + cafe + R"("})");

  // Taken by a file: a conflict. A parent that is gone: dropped.
  m_drive.add_file("O", m_docs, "F", "file");
  const Op over_file{Op::Mkdir{"Docs/F", std::nullopt}};
  EXPECT_EQ(send(action(over_file, Target{std::nullopt, ParentRef::folder(m_docs)}), over_file),
            R"(answer 409 {"error":"VERSION_CONFLICT"})");
  const Op orphan{Op::Mkdir{"Gone/X", std::nullopt}};
  EXPECT_EQ(send(action(orphan, Target{std::nullopt, ParentRef::folder("d-gone")}), orphan),
            R"(done 200 {"$dropped":"PARENT_NOT_FOUND"})");
  m_drive.fault("POST", std::string(kDrive) + "/folders", FakeDrive::Fault::refuse(503));
  EXPECT_EQ(send(action(orphan), orphan), "answer 503 {}");
  EXPECT_EQ(
      m_drive.org_tree("O"),
      (FakeDrive::Tree{{"/Docs", "/"}, {"/Docs/Cafe\xCC\x81", "/"}, {"/Docs/F", "file"}, {"/Photos", "/"}}));
}

TEST_F(ZovovuSendTest, MovesFollowTheirServerJob) {
  const std::string a = m_drive.add_file("O", m_docs, "a.txt", "alpha");
  const Op rename{Op::Move{"Docs/a.txt", "b.txt", false}};
  const queue::Action renamed = action(rename, Target{a, ParentRef::root()});
  EXPECT_EQ(send(renamed, rename).substr(0, 11), "answer 200 ");
  const auto patched = requests("PATCH", "/files/" + a);
  ASSERT_EQ(patched.size(), 1u);
  EXPECT_EQ(json::parse(patched[0].body), (json{{"folderId", nullptr}, {"name", "b.txt"}}));
  EXPECT_EQ(patched[0].headers.get("idempotency-key"), renamed.key + ":move");

  // Accepted as a job: each later attempt asks the job and never moves again.
  m_drive.set_moves_through_jobs(true, 1);
  const Op into{Op::Move{"Docs", "Archives", true}};
  const queue::Action moved = action(into, Target{m_docs, ParentRef::root()});
  EXPECT_EQ(send(moved, into), "wait DRIVE_JOB_RUNNING");
  const auto job = m_uploads.load(moved.key).value().value().job_id.value();
  EXPECT_EQ(send(moved, into), "wait DRIVE_JOB_RUNNING");
  EXPECT_EQ(send(moved, into), R"(done 200 {"$viaJob":true})");
  EXPECT_EQ(requests("PATCH", "/folders/" + m_docs).size(), 1u);
  EXPECT_EQ(requests("GET", "/jobs/" + job).size(), 2u);
  EXPECT_EQ(m_uploads.load(moved.key).value(), std::nullopt);
  m_drive.set_moves_through_jobs(false);

  // A job announced without its id waits and keeps nothing; a move of something gone is dropped;
  // a name taken is a conflict.
  const Op unknown{Op::Move{"b.txt", "c.txt", false}};
  const queue::Action unknown_action = action(unknown, Target{a, ParentRef::root()});
  m_drive.fault("PATCH", std::string(kDrive) + "/files/" + a,
                FakeDrive::Fault::answer_with(Response::json(202, "{}")));
  EXPECT_EQ(send(unknown_action, unknown), "wait DRIVE_JOB_UNKNOWN");
  EXPECT_EQ(m_uploads.load(unknown_action.key).value(), std::nullopt);
  const Op gone{Op::Move{"x", "y", false}};
  EXPECT_EQ(send(action(gone, Target{"f-gone", ParentRef::root()}), gone), R"(done 200 {"$dropped":"GONE"})");
  m_drive.add_file("O", "root", "taken.txt", "t");
  const Op taken{Op::Move{"b.txt", "taken.txt", false}};
  EXPECT_EQ(send(action(taken, Target{a, ParentRef::root()}), taken),
            R"(answer 409 {"error":"VERSION_CONFLICT"})");
  EXPECT_EQ(m_drive.org_tree("O"),
            (FakeDrive::Tree{{"/Archives", "/"}, {"/b.txt", "alpha"}, {"/taken.txt", "t"}}));
}

TEST_F(ZovovuSendTest, Deletions) {
  const std::string a = m_drive.add_file("O", m_docs, "a.txt", "alpha");
  const Op remove{Op::Delete{"Docs/a.txt", false}};
  const queue::Action removing = action(remove, Target{a, ParentRef::root()});
  EXPECT_EQ(send(removing, remove), "answer 200 {}");
  const auto deleted = requests("DELETE", "/files/" + a);
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0].body, "");
  EXPECT_EQ(deleted[0].headers.get("idempotency-key"), removing.key + ":delete");
  // Already gone counts as deleted; other refusals are answers to classify.
  const Op again{Op::Delete{"Docs/a.txt", false}};
  EXPECT_EQ(send(action(again, Target{a, ParentRef::root()}), again), "done 200 {}");
  const Op folder{Op::Delete{"Docs", true}};
  const queue::Action folder_action = action(folder, Target{m_docs, ParentRef::root()});
  m_drive.fault("DELETE", std::string(kDrive) + "/folders/" + m_docs,
                FakeDrive::Fault::refuse(403, "FORBIDDEN"));
  EXPECT_EQ(send(folder_action, folder), R"(answer 403 {"error":"FORBIDDEN"})");
  EXPECT_EQ(send(folder_action, folder), "answer 200 {}");
  EXPECT_EQ(m_drive.org_tree("O"), (FakeDrive::Tree{}));
}

TEST_F(ZovovuSendTest, UploadsOfAnOrganisationWithADriveKeyGoEncryptedOnceTheKeyIsKnown) {
  m_drive.add_org("K", FakeDrive::Key::Yes);
  const auto keyed = ZovovuRazed::create("K", "S", "root", "/");
  const Op op = upload("a.txt", "alpha");
  const queue::Action sending = keyed->action(op, {}).value();
  // The key request failing fails the attempt with its error, before anything is sent or stored.
  m_drive.fault("GET", "/v1/organisations/K/drive/key", FakeDrive::Fault::refuse(500));
  EXPECT_EQ(describe(run(keyed->send(m_api, sending, op, m_uploads, std::nullopt))),
            "InvalidResponse:clé du Drive : HTTP 500");
  EXPECT_EQ(m_world.service.request_count(), 1u);
  EXPECT_EQ(m_uploads.load(sending.key).value(), std::nullopt);
  // With the key: a reservation, one PUT to the store, the completion; no form.
  EXPECT_EQ(describe(run(keyed->send(m_api, sending, op, m_uploads, std::nullopt))).substr(0, 11),
            "answer 200 ");
  EXPECT_EQ(m_world.service.requests_to("POST", "/v1/organisations/K/drive/files/upload").size(), 0u);
  EXPECT_EQ(m_drive.store().stored_count(), 1u);
  EXPECT_EQ(m_drive.org_tree("K"), (FakeDrive::Tree{{"/a.txt", "alpha"}}));
}

TEST_F(ZovovuSendTest, UploadThroughTheApiSendsOneFormByteForByte) {
  const Op op = upload("Docs/a.txt", "alpha");
  const queue::Action sending = action(op, Target{std::nullopt, ParentRef::folder(m_docs)});
  const std::string first = send(sending, op);
  ASSERT_EQ(first.substr(0, 11), "answer 201 ") << first;
  const auto posted = requests("POST", "/files/upload");
  ASSERT_EQ(posted.size(), 1u);
  const std::string b = boundary_of(posted[0]);
  EXPECT_EQ(posted[0].body, form(b, m_docs, "a.txt", "fail", "alpha"));
  EXPECT_EQ(posted[0].headers.get("idempotency-key"), sending.key + ":upload");
  EXPECT_EQ(posted[0].headers.get("content-length"), std::to_string(posted[0].body.size()));
  const Answered learnt = m_store->answered(op, first.substr(11));
  EXPECT_EQ(learnt.id, m_drive.id_at("O", "/Docs/a.txt"));
  EXPECT_EQ(learnt.version, m_drive.node("O", *learnt.id)->versions.back().id);
  EXPECT_TRUE(m_uploads.load(sending.key).value().value().attempted);  // left for the lane's completion

  // A replacement of the version it was planned against; a new boundary each time; no string
  // "folderId" (the drive's top) leaves the field out.
  m_drive.add_file("O", "root", "a.txt", "old");
  const std::string top_a = m_drive.id_at("O", "/a.txt").value();
  const Op replacing = upload("a.txt", "beta", m_drive.node("O", top_a)->versions.back().id, top_a);
  EXPECT_EQ(send(action(replacing), replacing).substr(0, 11), "answer 200 ");
  const auto second = requests("POST", "/files/upload").back();
  const std::string b2 = boundary_of(second);
  EXPECT_NE(b2, b);
  EXPECT_EQ(second.body, form(b2, std::nullopt, "a.txt", "replace", "beta"));
  EXPECT_EQ(m_drive.org_tree("O"),
            (FakeDrive::Tree{{"/Docs", "/"}, {"/Docs/a.txt", "alpha"}, {"/a.txt", "beta"}}));

  // Refusals settle: 413 drops, another is an answer to classify.
  const Op refused = upload("new.txt", "n");
  m_drive.fault("POST", std::string(kDrive) + "/files/upload", FakeDrive::Fault::refuse(413, "TOO_LARGE"));
  EXPECT_EQ(send(action(refused), refused), R"(done 200 {"$dropped":"TOO_LARGE"})");
  m_drive.fault("POST", std::string(kDrive) + "/files/upload", FakeDrive::Fault::refuse(507, "FULL"));
  EXPECT_EQ(send(action(refused), refused), R"(answer 507 {"error":"FULL"})");
  // Not an upload.
  const Op mkdir{Op::Mkdir{"X", std::nullopt}};
  EXPECT_EQ(describe(run(m_store->upload_through_api(m_api, action(mkdir), mkdir, m_uploads, std::nullopt))),
            R"(answer 400 {"error":"INVALID_REQUEST"})");
}

TEST_F(ZovovuSendTest, UploadVersionCheck) {
  const std::string a = m_drive.add_file("O", m_docs, "a.txt", "alpha");
  const std::string planned = m_drive.node("O", a)->versions.back().id;
  const Target into_docs{std::nullopt, ParentRef::folder(m_docs)};
  const std::string conflict = R"(answer 409 {"error":"VERSION_CONFLICT"})";
  // A new file whose name exists: a conflict, even with the same content (a first attempt never
  // compares contents).
  const Op same_new = upload("Docs/a.txt", "alpha");
  EXPECT_EQ(send(action(same_new, into_docs), same_new), conflict);
  // Changed on the server since it was planned; planned against a file that is gone.
  m_drive.put_version("O", a, "changed");
  const Op stale = upload("Docs/a.txt", "mine", planned, a);
  EXPECT_EQ(send(action(stale, into_docs), stale), conflict);
  const Op vanished = upload("Docs/v.txt", "mine", "v-old");
  EXPECT_EQ(send(action(vanished, into_docs), vanished), conflict);
  EXPECT_EQ(requests("POST", "/files/upload").size(), 0u);
  EXPECT_EQ(m_drive.org_content("O", a), "changed");
}

TEST_F(ZovovuSendTest, ARetryAfterALostAnswerEndsWithTheRemoteFile) {
  const Target into_docs{std::nullopt, ParentRef::folder(m_docs)};
  // The service applies the upload and the connection drops inside its answer.
  const Op op = upload("Docs/a.txt", "alpha");
  const queue::Action sending = action(op, into_docs);
  m_drive.fault("POST", std::string(kDrive) + "/files/upload", FakeDrive::Fault::lose_answer());
  EXPECT_EQ(send(sending, op), "Network");
  EXPECT_TRUE(m_uploads.load(sending.key).value().value().attempted);
  const std::string retried = send(sending, op);
  ASSERT_EQ(retried.substr(0, 9), "done 200 ") << retried;
  const json record = json::parse(retried.substr(9));
  EXPECT_EQ(record["id"], m_drive.id_at("O", "/Docs/a.txt"));
  EXPECT_EQ(record["sha256"], util::sha256_hex("alpha"));
  EXPECT_EQ(requests("POST", "/files/upload").size(), 1u);
  // Cut off again before its completion is stored (a kill), the next attempt still finds it done.
  EXPECT_TRUE(m_uploads.load(sending.key).value().value().attempted);
  EXPECT_EQ(send(sending, op).substr(0, 9), "done 200 ");
  EXPECT_EQ(requests("POST", "/files/upload").size(), 1u);

  // The same for a replacement: the server's version moved past the planned one, to our content.
  const std::string a = *m_drive.id_at("O", "/Docs/a.txt");
  const Op replace = upload("Docs/a.txt", "beta", m_drive.node("O", a)->versions.back().id, a);
  const queue::Action replacing = action(replace, into_docs);
  m_drive.fault("POST", std::string(kDrive) + "/files/upload", FakeDrive::Fault::lose_answer());
  EXPECT_EQ(send(replacing, replace), "Network");
  EXPECT_EQ(send(replacing, replace).substr(0, 9), "done 200 ");
  EXPECT_EQ(requests("POST", "/files/upload").size(), 2u);

  // After an attempt that went out, someone else's file there is still a conflict.
  const Op mine = upload("Docs/b.txt", "mine");
  const queue::Action mine_action = action(mine, into_docs);
  UploadState attempted;
  attempted.attempted = true;
  ASSERT_TRUE(m_uploads.save(mine_action.key, attempted));
  m_drive.add_file("O", m_docs, "b.txt", "theirs");
  EXPECT_EQ(send(mine_action, mine), R"(answer 409 {"error":"VERSION_CONFLICT"})");
  // And with nothing there the upload is simply sent again.
  const Op lost = upload("Docs/c.txt", "c");
  const queue::Action lost_action = action(lost, into_docs);
  ASSERT_TRUE(m_uploads.save(lost_action.key, attempted));
  EXPECT_EQ(send(lost_action, lost).substr(0, 11), "answer 201 ");
  EXPECT_EQ(m_drive.org_tree("O"),
            (FakeDrive::Tree{
                {"/Docs", "/"}, {"/Docs/a.txt", "beta"}, {"/Docs/b.txt", "theirs"}, {"/Docs/c.txt", "c"}}));
}

TEST_F(ZovovuSendTest, SizeLimitsOfTheForm) {
  const auto sparse = [&](std::uint64_t size) {
    const auto path = m_world.temp.path() / ("sparse-" + std::to_string(size));
    std::ofstream(path, std::ios::binary).put('\0');
    std::filesystem::resize_file(path, size);
    return Op{Op::Upload{"big.bin", path.string(), "0", size, std::nullopt, std::nullopt, std::nullopt,
                         std::nullopt, std::nullopt}};
  };
  // One byte over the file limit: dropped before anything is read or sent (the route's choice
  // asked the drive key once before).
  const Op over = sparse(90'000'001);
  const queue::Action over_action = action(over);
  EXPECT_EQ(describe(run(m_store->upload_through_api(m_api, over_action, over, m_uploads, std::nullopt))),
            R"(done 200 {"$dropped":"TOO_LARGE"})");
  EXPECT_EQ(m_world.service.request_count(), 0u);
  EXPECT_EQ(send(over_action, over), R"(done 200 {"$dropped":"TOO_LARGE"})");
  EXPECT_EQ(targets("GET", "/"), (std::vector<std::string>{std::string(kDrive) + "/key"}));
  EXPECT_EQ(m_world.service.request_count(), 1u);
  EXPECT_EQ(m_uploads.load(over_action.key).value(), std::nullopt);

  // A form over its limit (a name of 10 MB) is dropped before the attempt is saved or sent.
  Op named = sparse(90'000'000);
  std::get<Op::Upload>(named.value).rel_path = std::string(10'000'000, 'n');
  const queue::Action named_action = action(named);
  EXPECT_EQ(send(named_action, named), R"(done 200 {"$dropped":"TOO_LARGE"})");
  EXPECT_EQ(m_uploads.load(named_action.key).value(), std::nullopt);
  EXPECT_EQ(requests("POST", "/files/upload").size(), 0u);

  // Exactly at the file limit: sent whole, streamed from the spool file.
  const Op at_limit = sparse(90'000'000);
  const std::string sent = send(action(at_limit), at_limit);
  EXPECT_EQ(sent.substr(0, 11), "answer 201 ") << sent.substr(0, 200);
  EXPECT_EQ(m_drive.node("O", m_drive.id_at("O", "/big.bin").value())->versions.back().bytes.size(),
            90'000'000u);
}

}  // namespace
}  // namespace quelt::drive::remote
