// test-label: net
// The organisation drive's encrypted uploads against the fake drive and its object store on
// loopback: the reservation, the parts or the one PUT through presigned addresses, the completion,
// and each attempt that stops somewhere resumed by the next one without redoing stored work. The
// fake drive decrypts what the store holds at completion and refuses content that does not match.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "drive/remote/zovovu_fixture.hpp"

namespace quelt::drive::remote {
namespace {

using nlohmann::json;
using test::FakeDrive;
using test::Match;
using test::Response;

constexpr std::uint64_t kChunk = 16'777'216;

// The same size and seed give the same bytes. The last step copies what is left, so n = 5 takes 5
// of the 8 random bytes and does not write past the end.
std::string bytes_of(std::size_t n, std::uint64_t seed = 7) {
  std::mt19937_64 random(seed);
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    const std::uint64_t value = random();
    std::memcpy(out.data() + i, &value, std::min<std::size_t>(8, n - i));
  }
  return out;
}

class ZovovuPresignedTest : public ZovovuTest {
 protected:
  ZovovuPresignedTest() {
    m_drive.add_org("O", FakeDrive::Key::Yes);
    m_docs = m_drive.add_folder("O", "root", "Docs");
  }

  // The action carries the key under which the upload state is saved, so a test must keep one
  // action to play several attempts at the same upload.
  queue::Action action(const Op& op, Target target = {}) { return m_store->action(op, target).value(); }
  queue::Action in_docs(const Op& op) { return action(op, Target{std::nullopt, ParentRef::folder(m_docs)}); }
  // Runs one attempt and returns its outcome as text. What an attempt saved in m_uploads stays
  // there, so a second call with the same action behaves as the retry after a stop.
  std::string send(const queue::Action& action, const Op& op) {
    return describe(run(m_store->send(m_api, action, op, m_uploads, std::nullopt)));
  }
  std::vector<test::RecordedRequest> requests(std::string_view method, std::string_view tail) const {
    return m_world.service.requests_to(method, std::string(kDrive) + std::string(tail));
  }
  // The PUTs that reached the store, in order.
  std::vector<test::RecordedRequest> store_puts() const {
    std::vector<test::RecordedRequest> out;
    // Taken from the HTTP service's record, so a PUT answered by an enqueued response counts too,
    // while stored_keys counts what the object store itself accepted.
    for (auto& r : m_world.service.requests())
      if (r.method == "PUT" && r.path.starts_with("/store/")) out.push_back(r);
    return out;
  }
  // The objects the store's successful PUTs were for ("U/1", "U/whole"), in order.
  std::vector<std::string> stored_keys() {
    std::vector<std::string> out;
    for (const auto& put : m_drive.store().puts())
      if (put.status == 200) out.push_back(put.key);
    return out;
  }
  // Needs a saved state; tests that expect none call load themselves.
  UploadState state(const queue::Action& action) { return m_uploads.load(action.key).value().value(); }
  // Matches whatever the upload's id is, so a fault can be set before the reservation has given
  // one.
  static test::Match uploads_pattern(std::string_view tail) {
    return Match::pattern(std::string(kDrive) + "/uploads/{id}" + std::string(tail));
  }
  std::string store_url(std::string_view host) const {
    return fmt::format("http://{}:{}/store/x?sig=1", host, m_world.service.port());
  }

  std::shared_ptr<ZovovuRazed> m_store = store();
  std::string m_docs;
};

TEST_F(ZovovuPresignedTest, TwentyMiBGoInTwoPartsThenTheCompletionListsTheirETags) {
  m_drive.set_upload_parts(kChunk, 1);  // part 2's address is asked for
  const std::string content = bytes_of(20 * 1024 * 1024);
  const Op op = upload("Docs/big.bin", content);
  const queue::Action sending = in_docs(op);
  // The 11 characters are "answer 200 " with its last space; the body that follows holds ids made
  // by the server.
  EXPECT_EQ(send(sending, op).substr(0, 11), "answer 200 ");
  const UploadState saved = state(sending);  // kept for the lane's completion
  EXPECT_TRUE(saved.sent);
  const std::string id = saved.upload_id;

  const auto puts = store_puts();
  ASSERT_EQ(puts.size(), 2u);
  // 20 MiB is 20,971,520 bytes: 16,777,216 in the first part and 4,194,304 in the second, each
  // stored with 28 bytes more.
  EXPECT_EQ(puts[0].body.size(), 16'777'244u);
  EXPECT_EQ(puts[1].body.size(), 4'194'332u);
  // The address itself carries the permission to store, so the account's authorization must not
  // travel with the content.
  for (const auto& put : puts) {
    EXPECT_EQ(put.headers.get("x-quelt-storage"), "1");
    EXPECT_EQ(put.headers.get("content-length"), std::to_string(put.body.size()));
    EXPECT_FALSE(put.headers.contains("authorization"));
    EXPECT_FALSE(put.headers.contains("idempotency-key"));
  }
  EXPECT_EQ(stored_keys(), (std::vector<std::string>{id + "/1", id + "/2"}));
  // Part addresses one at a time; nothing asked of a fresh reservation's stored parts.
  EXPECT_EQ(targets("GET", std::string(kDrive) + "/uploads/"),
            std::vector<std::string>{std::string(kDrive) + "/uploads/" + id + "/parts?from=2&to=2"});

  const auto reserved = requests("POST", "/uploads");
  ASSERT_EQ(reserved.size(), 1u);
  // Both keys derive from the action's key, with one suffix per step, so a retry of a step repeats
  // its key and the service can recognise it.
  EXPECT_EQ(reserved[0].headers.get("idempotency-key"), sending.key + ":init");
  const auto completed = requests("POST", "/uploads/" + id + "/complete");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].headers.get("idempotency-key"), sending.key + ":complete");
  const json parts = json::array({{{"etag", m_drive.store().object(id + "/1")->etag}, {"partNumber", 1}},
                                  {{"etag", m_drive.store().object(id + "/2")->etag}, {"partNumber", 2}}});
  // The digest is that of the plain content, not of the encrypted parts. The body is compared as
  // text, which works because the JSON library writes object members sorted by name.
  EXPECT_EQ(completed[0].body,
            json({{"onConflict", "fail"}, {"parts", parts}, {"sha256", util::sha256_hex(content)}}).dump());
  // A plain comparison keeps 20 MiB of bytes out of the message when it fails.
  EXPECT_TRUE(m_drive.org_tree("O").at("/Docs/big.bin") == content);
}

TEST_F(ZovovuPresignedTest, ThirteenPartsAreSentAndListedInNumericOrder) {
  m_drive.set_upload_parts(2, 4);  // 2 plain bytes a part; addresses of parts 5 to 13 asked for
  // 25 bytes at 2 a part make 13 parts, the last with one byte. Going past 9 matters: sorted as
  // text, part 10 would come before part 2.
  const std::string content = "twenty-five bytes of text";
  const Op op = upload("Docs/small.txt", content);
  const queue::Action sending = in_docs(op);
  EXPECT_EQ(send(sending, op).substr(0, 11), "answer 200 ");
  const std::string id = state(sending).upload_id;
  std::vector<std::string> keys;
  json parts = json::array();
  for (int n = 1; n <= 13; ++n) {
    keys.push_back(fmt::format("{}/{}", id, n));
    parts.push_back({{"etag", m_drive.store().object(keys.back())->etag}, {"partNumber", n}});
  }
  EXPECT_EQ(stored_keys(), keys);
  EXPECT_EQ(json::parse(requests("POST", "/uploads/" + id + "/complete").at(0).body)["parts"], parts);
  // Four addresses came with the reservation, so the other 13 - 4 = 9 are asked for one by one.
  EXPECT_EQ(targets("GET", std::string(kDrive) + "/uploads/" + id + "/parts").size(), 9u);
  EXPECT_EQ(m_drive.org_tree("O").at("/Docs/small.txt"), content);
}

TEST_F(ZovovuPresignedTest, OnePutOfTheWholeFileWhenTheReservationGivesOneAddress) {
  struct Case {
    std::string name;
    std::size_t size;
    std::size_t sent;
  };
  // The single PUT still holds the content chunk by chunk, with 28 bytes more for each: an empty
  // file sends 28, five bytes send 33, and one byte over a chunk makes two chunks, hence 56.
  const std::vector<Case> cases = {
      {"empty", 0, 28},
      {"small", 5, 33},
      {"two chunks", kChunk + 1, kChunk + 1 + 56},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The service's record runs through the whole loop, so each case counts from where the one
    // before it ended.
    const std::size_t before = store_puts().size();
    const std::string content = bytes_of(c.size, c.size);
    const Op op = upload("Docs/" + c.name, content);
    const queue::Action sending = in_docs(op);
    EXPECT_EQ(send(sending, op).substr(0, 11), "answer 200 ");
    const auto puts = store_puts();
    ASSERT_EQ(puts.size(), before + 1);
    EXPECT_EQ(puts.back().body.size(), c.sent);
    const std::string id = state(sending).upload_id;
    // After one PUT the completion has no "parts" member at all, unlike an upload in parts.
    EXPECT_EQ(requests("POST", "/uploads/" + id + "/complete").at(0).body,
              json({{"onConflict", "fail"}, {"sha256", util::sha256_hex(content)}}).dump());
    EXPECT_TRUE(m_drive.org_tree("O").at("/Docs/" + c.name) == content);
  }
}

TEST_F(ZovovuPresignedTest, ANewVersionChecksTheBaseAndReservesWithoutTheBaseMember) {
  const std::string id = m_drive.add_file("O", m_docs, "a.txt", "old");
  const std::string base = m_drive.node("O", id)->versions.back().id;
  const Op op = upload("Docs/a.txt", "new content", base, id);
  queue::Action sending = in_docs(op);
  // Puts the base version into the action's own body, to show that the reservation leaves it out
  // while still naming the file.
  json body = sending.unmarked();
  body["baseVersionId"] = base;
  sending.body = queue::Payload::json(body);
  EXPECT_EQ(send(sending, op).substr(0, 11), "answer 200 ");
  const json reserved = json::parse(requests("POST", "/uploads").at(0).body);
  EXPECT_FALSE(reserved.contains("baseVersionId"));
  EXPECT_EQ(reserved["fileId"], id);
  EXPECT_EQ(m_drive.node("O", id)->versions.size(), 2u);
  EXPECT_EQ(m_drive.org_tree("O").at("/Docs/a.txt"), "new content");

  // A file that moved on from the base, or is gone: a conflict before any reservation.
  m_drive.put_version("O", id, "someone else's");
  // The base is now two versions behind: "new content" and then the other person's version came
  // after it.
  const Op stale = upload("Docs/a.txt", "mine", base, id);
  EXPECT_EQ(send(in_docs(stale), stale), R"(answer 409 {"error":"VERSION_CONFLICT"})");
  m_drive.remove("O", id);
  EXPECT_EQ(send(in_docs(stale), stale), R"(answer 409 {"error":"VERSION_CONFLICT"})");
  // The one reservation is that of the first upload; neither stale attempt made another.
  EXPECT_EQ(requests("POST", "/uploads").size(), 1u);
}

// ---- Each point an attempt can stop at, and the next attempt ----

TEST_F(ZovovuPresignedTest, BeforeTheReservationWasSavedTheNextAttemptReservesWithTheSameKey) {
  m_drive.set_upload_parts(kChunk);
  const Op op = upload("Docs/a.bin", "alpha");
  const queue::Action sending = in_docs(op);
  // The service does the work and the answer is lost, so a reservation exists that the client
  // knows nothing about.
  m_drive.fault("POST", std::string(kDrive) + "/uploads", FakeDrive::Fault::lose_answer());
  EXPECT_EQ(send(sending, op).substr(0, 7), "Network");
  EXPECT_EQ(m_uploads.load(sending.key).value(), std::nullopt);
  EXPECT_EQ(send(sending, op).substr(0, 11), "answer 200 ");
  const auto reserved = requests("POST", "/uploads");
  ASSERT_EQ(reserved.size(), 2u);
  // With the repeated key the service gives back the reservation it already made; a new key would
  // leave the first one open on the drive.
  EXPECT_EQ(reserved[1].headers.get("idempotency-key"), reserved[0].headers.get("idempotency-key"));
  EXPECT_TRUE(m_drive.uploads().empty()) << "one reservation, completed";
  EXPECT_EQ(m_drive.org_tree("O").at("/Docs/a.bin"), "alpha");
}

TEST_F(ZovovuPresignedTest, AfterTheReservationWasSavedTheNextAttemptResumesIt) {
  // Parts: stopped at the first part's address.
  m_drive.set_upload_parts(kChunk, 0);
  // 1000 bytes over a chunk give two parts, the second a small one.
  const std::string content = bytes_of(kChunk + 1000);
  const Op op = upload("Docs/parts.bin", content);
  const queue::Action sending = in_docs(op);
  // No address comes with the reservation, so the first thing asked after saving it is an address,
  // and refusing that stops the attempt with nothing stored.
  m_drive.fault("GET", uploads_pattern("/parts"), FakeDrive::Fault::refuse(503));
  EXPECT_EQ(send(sending, op), "answer 503 {}");
  const std::string id = state(sending).upload_id;
  EXPECT_TRUE(state(sending).parts.empty());
  EXPECT_EQ(send(sending, op).substr(0, 11), "answer 200 ");
  EXPECT_EQ(requests("POST", "/uploads").size(), 1u);
  // The resumed attempt asks what the store has received; the first one, with a fresh reservation,
  // did not.
  EXPECT_EQ(requests("GET", "/uploads/" + id + "/received").size(), 1u);
  EXPECT_EQ(stored_keys(), (std::vector<std::string>{id + "/1", id + "/2"}));

  // One PUT: refused by the store, then sent again to the same address.
  m_drive.set_upload_parts(0);
  const Op whole = upload("Docs/whole.bin", "whole");
  const queue::Action whole_sending = in_docs(whole);
  m_world.service.enqueue("PUT", Match::prefix("/store/"), Response::empty(503));
  // A refusal by the store becomes a wait with the status in its code, whereas a 503 from the
  // drive itself comes back as the answer.
  EXPECT_EQ(send(whole_sending, whole), "wait CELLAR_503");
  EXPECT_FALSE(state(whole_sending).sent);
  EXPECT_EQ(send(whole_sending, whole).substr(0, 11), "answer 200 ");
  // One reservation for each of the two files: the retry of the single PUT used the saved one.
  EXPECT_EQ(requests("POST", "/uploads").size(), 2u);
  EXPECT_EQ(m_drive.org_tree("O").at("/Docs/whole.bin"), "whole");
}

TEST_F(ZovovuPresignedTest, AfterSomePartsOnlyTheMissingOnesAreSent) {
  struct Case {
    std::string name;
    std::optional<FakeDrive::Fault> received;  // what the received list answers on the second attempt
    int part_one_puts;                         // PUTs of part 1 over both attempts
  };
  // The list decides whether the saved part 1 is trusted. Listed with the right size, it is not
  // sent again; a different size or an unreadable list makes it go a second time. When the list is
  // refused with a 500, the saved state is believed and part 1 stays as it is.
  const std::vector<Case> cases = {
      {"listed", std::nullopt, 1},
      {"listed with another size", FakeDrive::Fault::answer_with(Response::json(200, "")), 2},
      {"refused", FakeDrive::Fault::refuse(500), 1},
      {"not JSON", FakeDrive::Fault::answer_with(Response::json(200, "[{")), 2},
  };
  m_drive.set_upload_parts(kChunk, 1);
  const std::string content = bytes_of(kChunk + 1000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Op op = upload("Docs/" + c.name, content);
    const queue::Action sending = in_docs(op);
    // Part 1 has its address from the reservation and is stored; asking for part 2's address is
    // where the first attempt stops.
    m_drive.fault("GET", uploads_pattern("/parts"), FakeDrive::Fault::refuse(503));
    EXPECT_EQ(send(sending, op), "answer 503 {}");
    const UploadState first = state(sending);
    ASSERT_EQ(first.parts.size(), 1u);
    const std::string id = first.upload_id;
    if (c.received) {
      FakeDrive::Fault fault = *c.received;
      // The reply can be built just now because it needs the ETag from the first attempt. It gives
      // the plain size, 16,777,216, where the stored part has 28 bytes more, so the sizes differ
      // although the ETag is right.
      if (c.name == "listed with another size")
        fault.reply = Response::json(
            200, json::array({{{"partNumber", 1}, {"etag", first.parts.at(1)}, {"size", kChunk}}}).dump());
      m_drive.fault("GET", std::string(kDrive) + "/uploads/" + id + "/received", fault);
    }
    EXPECT_EQ(send(sending, op).substr(0, 11), "answer 200 ");
    const auto keys = stored_keys();
    EXPECT_EQ(std::count(keys.begin(), keys.end(), id + "/1"), c.part_one_puts);
    EXPECT_EQ(std::count(keys.begin(), keys.end(), id + "/2"), 1);
    EXPECT_TRUE(m_drive.org_tree("O").at("/Docs/" + c.name) == content);
  }
}

TEST_F(ZovovuPresignedTest, APartTheStoreRefusedLosesItsAddressAndAsksANewOne) {
  m_drive.set_upload_parts(kChunk);  // every address with the reservation
  const Op op = upload("Docs/a.bin", "alpha");
  const queue::Action sending = in_docs(op);
  m_world.service.enqueue("PUT", Match::prefix("/store/"), Response::empty(403));
  EXPECT_EQ(send(sending, op), "wait CELLAR_403");
  const UploadState refused = state(sending);
  // With the address gone from the saved state, the next attempt has to ask for part 1 again;
  // keeping it would repeat the PUT to an address the store has refused.
  EXPECT_FALSE(refused.part_urls.contains(1));
  EXPECT_TRUE(refused.parts.empty());
  EXPECT_EQ(send(sending, op).substr(0, 11), "answer 200 ");
  EXPECT_EQ(
      targets("GET", std::string(kDrive) + "/uploads/" + refused.upload_id + "/parts"),
      std::vector<std::string>{std::string(kDrive) + "/uploads/" + refused.upload_id + "/parts?from=1&to=1"});
  EXPECT_EQ(store_puts().size(), 2u);

  // Stored but answered without an ETag: an error, the part still missing, its address kept.
  const Op untagged = upload("Docs/b.bin", "beta");
  const queue::Action untagged_sending = in_docs(untagged);
  m_world.service.enqueue("PUT", Match::prefix("/store/"), Response::empty(200));
  EXPECT_EQ(send(untagged_sending, untagged), "InvalidResponse:ETag de morceau absent");
  EXPECT_TRUE(state(untagged_sending).parts.empty());
  // The store accepted the request here, so the address is still good and the retry uses it again.
  EXPECT_TRUE(state(untagged_sending).part_urls.contains(1));
  EXPECT_EQ(send(untagged_sending, untagged).substr(0, 11), "answer 200 ");
  EXPECT_EQ(m_drive.org_tree("O").at("/Docs/b.bin"), "beta");
}

TEST_F(ZovovuPresignedTest, AfterAllContentWasStoredARetrySendsNoPut) {
  // A part size of 0 makes the reservation give one address for the whole file.
  for (const std::uint64_t part_bytes : {std::uint64_t{0}, kChunk}) {
    SCOPED_TRACE(part_bytes == 0 ? "one PUT" : "parts");
    m_drive.set_upload_parts(part_bytes);
    const Op op = upload(fmt::format("Docs/{}.bin", part_bytes), "alpha");
    const queue::Action sending = in_docs(op);
    m_drive.fault("POST", uploads_pattern("/complete"), FakeDrive::Fault::refuse(503));
    EXPECT_EQ(send(sending, op), "answer 503 {}");
    // The mark is saved before the completion is tried, which is what lets the next attempt skip
    // the content.
    EXPECT_TRUE(state(sending).sent);
    const std::size_t puts = store_puts().size();
    // Counts requests of every method, so the check below would also notice a question about
    // received parts.
    const std::size_t gets = m_world.service.request_count();
    EXPECT_EQ(send(sending, op).substr(0, 11), "answer 200 ");
    EXPECT_EQ(store_puts().size(), puts);
    EXPECT_EQ(m_world.service.request_count(), gets + 1) << "the completion only";
  }
}

TEST_F(ZovovuPresignedTest, AfterALostCompletionTheNextAttemptRecognisesItsOwnVersion) {
  // A new file: the completion is refused as a name taken by this very upload.
  const Op op = upload("Docs/a.bin", "alpha");
  const queue::Action sending = in_docs(op);
  // The completion takes effect on the drive and its answer is lost, so the file exists while the
  // client sees a network error.
  m_drive.fault("POST", uploads_pattern("/complete"), FakeDrive::Fault::lose_answer());
  EXPECT_EQ(send(sending, op).substr(0, 7), "Network");
  const std::string version = state(sending).version_id;
  m_drive.fault("POST", uploads_pattern("/complete"), FakeDrive::Fault::refuse(409, "NAME_TAKEN"));
  const std::string done = send(sending, op);
  // "done" means the attempt found its work already finished. It is recognised by the version id
  // the reservation gave, which the file on the drive now has as its current version.
  ASSERT_EQ(done.substr(0, 9), "done 200 ");
  EXPECT_EQ(json::parse(done.substr(9))["currentVersionId"], version);
  // Cut off again before its completion is stored (a kill), the next attempt still succeeds, with
  // the same completion (the service answers a repeated key as the first time) and one version.
  EXPECT_EQ(state(sending).version_id, version);
  const std::string repeated = send(sending, op);
  EXPECT_TRUE(repeated.starts_with("done 200 ") || repeated.starts_with("answer 200 ")) << repeated;
  EXPECT_EQ(m_drive.node("O", *m_drive.id_at("O", "/Docs/a.bin"))->versions.size(), 1u);

  // Someone else's file under that name: the conflict as the server said it.
  m_drive.add_file("O", m_docs, "b.bin", "theirs");
  const Op other = upload("Docs/b.bin", "mine");
  const queue::Action other_sending = in_docs(other);
  // The name is held by a file whose version is not the one reserved, so this is a real conflict
  // and not a lost success.
  EXPECT_EQ(send(other_sending, other), R"(answer 409 {"error":"VERSION_CONFLICT"})");

  // A new version: the check before reserving finds it, and nothing else is asked.
  const std::string id = m_drive.add_file("O", m_docs, "c.txt", "old");
  const std::string base = m_drive.node("O", id)->versions.back().id;
  const Op next = upload("Docs/c.txt", "new", base, id);
  const queue::Action next_sending = in_docs(next);
  m_drive.fault("POST", uploads_pattern("/complete"), FakeDrive::Fault::lose_answer());
  EXPECT_EQ(send(next_sending, next).substr(0, 7), "Network");
  const std::size_t before = m_world.service.request_count();
  const std::string again = send(next_sending, next);
  ASSERT_EQ(again.substr(0, 9), "done 200 ");
  EXPECT_EQ(json::parse(again.substr(9))["currentVersionId"], m_drive.node("O", id)->versions.back().id);
  // The current version is already the reserved one, so reading the file is enough and no second
  // completion is sent.
  EXPECT_EQ(m_world.service.request_count(), before + 1) << "the file only";
  EXPECT_EQ(send(next_sending, next).substr(0, 9), "done 200 ") << "found done again after a kill";
  EXPECT_EQ(m_drive.node("O", id)->versions.size(), 2u);
}

TEST_F(ZovovuPresignedTest, AnExpiredReservationIsForgottenAndTheNextAttemptReservesAgain) {
  m_drive.set_upload_parts(kChunk, 0);
  const Op op = upload("Docs/a.bin", "alpha");
  const queue::Action sending = in_docs(op);
  m_drive.fault("GET", uploads_pattern("/parts"), FakeDrive::Fault::refuse(503));
  EXPECT_EQ(send(sending, op), "answer 503 {}");
  const std::string first = state(sending).upload_id;
  m_drive.expire_upload(first);
  // An expired reservation gives a wait, not a failure, and its saved state is removed; otherwise
  // the next attempt would resume the same dead upload.
  EXPECT_EQ(send(sending, op), "wait UPLOAD_EXPIRED");
  EXPECT_EQ(m_uploads.load(sending.key).value(), std::nullopt);
  EXPECT_EQ(send(sending, op).substr(0, 11), "answer 200 ");
  EXPECT_EQ(requests("POST", "/uploads").size(), 2u);
  EXPECT_NE(state(sending).upload_id, first);
  EXPECT_EQ(m_drive.org_tree("O").at("/Docs/a.bin"), "alpha");

  // Refused at completion as unknown, with no file of that version there: the same.
  const Op late = upload("Docs/b.bin", "beta");
  const queue::Action late_sending = in_docs(late);
  m_drive.fault("POST", uploads_pattern("/complete"), FakeDrive::Fault::refuse(404, "UPLOAD_NOT_FOUND"));
  EXPECT_EQ(send(late_sending, late), "wait UPLOAD_EXPIRED");
  EXPECT_EQ(m_uploads.load(late_sending.key).value(), std::nullopt);
}

TEST_F(ZovovuPresignedTest, AFileChangedOrGoneBeforeCompletionAbandonsTheReservation) {
  struct Case {
    std::string name;
    bool changed;  // another version lands while the content goes; else the completion says "FILE_GONE"
  };
  for (const Case& c : {Case{"changed", true}, Case{"gone", false}}) {
    SCOPED_TRACE(c.name);
    // Deletions add up over both cases, so the check below looks for one more than before.
    const std::size_t deletions = targets("DELETE", std::string(kDrive) + "/uploads/").size();
    const std::string id = m_drive.add_file("O", m_docs, c.name, "old");
    const std::string base = m_drive.node("O", id)->versions.back().id;
    const Op op = upload("Docs/" + c.name, "new", base, id);
    const queue::Action sending = in_docs(op);
    if (c.changed) {
      test::FakeDrive* drive = &m_drive;
      // The other version lands when the PUT arrives, after the base check has passed and before
      // the completion. The 200 with an ETag lets the upload go on, so the conflict is met at the
      // completion.
      m_world.service.enqueue("PUT", Match::prefix("/store/"), [drive, id](const test::RecordedRequest&) {
        drive->put_version("O", id, "theirs");
        return Response::empty(200).with_header("ETag", "\"e\"");
      });
    } else {
      m_drive.fault("POST", uploads_pattern("/complete"), FakeDrive::Fault::refuse(404, "FILE_GONE"));
    }
    EXPECT_EQ(send(sending, op), R"(answer 409 {"error":"VERSION_CONFLICT"})");
    const auto deleted = targets("DELETE", std::string(kDrive) + "/uploads/");
    EXPECT_EQ(deleted.size(), deletions + 1);
    EXPECT_TRUE(m_drive.uploads().empty()) << "the reservation was abandoned";
    EXPECT_EQ(m_uploads.load(sending.key).value(), std::nullopt);
    // The count runs over both cases: one reservation after "changed", two after "gone".
    EXPECT_EQ(requests("POST", "/uploads").size(), c.changed ? 1u : 2u);
    // The action has ended; were it tried again, it would not reserve again.
    if (!c.changed) m_drive.remove("O", id);
    // In the "gone" case the refusal was set by the test and the file was still at its base, so it
    // is removed first; otherwise the check of the base would pass and a new reservation would be
    // made.
    EXPECT_EQ(send(sending, op), R"(answer 409 {"error":"VERSION_CONFLICT"})");
    EXPECT_EQ(requests("POST", "/uploads").size(), c.changed ? 1u : 2u);
  }
}

// ---- Reservations the client cannot follow ----

TEST_F(ZovovuPresignedTest, AReservationWithoutPrefixFailsEveryAttemptAfterItWasSaved) {
  const Op op = upload("Docs/a.bin", "alpha");
  const queue::Action sending = in_docs(op);
  // The two ids are enough for the plan, so the reservation is saved; the missing prefix is
  // noticed afterwards, before any content is sent.
  const json reserved = {{"upload", {{"id", "u-np"}, {"versionId", "v-np"}}},
                         {"putUrl", store_url("127.0.0.1")}};
  m_drive.fault("POST", std::string(kDrive) + "/uploads",
                FakeDrive::Fault::answer_with(Response::json(201, reserved.dump())));
  EXPECT_EQ(send(sending, op), "InvalidResponse:réservation sans préfixe");
  EXPECT_EQ(state(sending).upload_id, "u-np");
  // The second attempt resumes the saved reservation and meets the same error, so the count of
  // reservations stays at one.
  EXPECT_EQ(send(sending, op), "InvalidResponse:réservation sans préfixe");
  EXPECT_EQ(requests("POST", "/uploads").size(), 1u);
  EXPECT_TRUE(store_puts().empty());
}

TEST_F(ZovovuPresignedTest, AStoreAddressOffThisMachineInPlainHttpIsRefusedBeforeAnyRequest) {
  const std::string prefix = "AQEBAQEBAQE=";
  struct Case {
    std::string name;
    json reserved;
  };
  const std::vector<Case> cases = {
      {"one PUT",
       {{"upload", {{"id", "u1"}, {"versionId", "v1"}, {"noncePrefix", prefix}}},
        {"putUrl", store_url("127.0.0.2")}}},
      {"parts",
       {{"upload", {{"id", "u2"}, {"versionId", "v2"}, {"noncePrefix", prefix}}},
        {"parts", json::array({{{"partNumber", 1}, {"url", store_url("127.0.0.2")}}})}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Op op = upload("Docs/" + c.name, "alpha");
    const queue::Action sending = in_docs(op);
    m_drive.fault("POST", std::string(kDrive) + "/uploads",
                  FakeDrive::Fault::answer_with(Response::json(201, c.reserved.dump())));
    EXPECT_EQ(send(sending, op), "InvalidResponse:URL de dépôt hors https");
    // In the "parts" case the refused address is not kept in the saved state either.
    EXPECT_TRUE(state(sending).part_urls.empty());
  }
  EXPECT_TRUE(store_puts().empty());
}

TEST_F(ZovovuPresignedTest, NoPartsAndNoAddressCompletesWithAnEmptyList) {
  const Op op = upload("Docs/a.bin", "");
  const queue::Action sending = in_docs(op);
  // No parts and no single address leave nothing to send, so the attempt goes straight to the
  // completion.
  const json reserved = {{"upload", {{"id", "u0"}, {"versionId", "v0"}, {"noncePrefix", "AQEBAQEBAQE="}}},
                         {"partCount", 0}};
  m_drive.fault("POST", std::string(kDrive) + "/uploads",
                FakeDrive::Fault::answer_with(Response::json(201, reserved.dump())));
  // The fake drive knows no such reservation: refused as unknown, which ends in a wait.
  EXPECT_EQ(send(sending, op), "wait UPLOAD_EXPIRED");
  EXPECT_TRUE(store_puts().empty());
  // The member is there with an empty list, which sets it apart from the completion of a single
  // PUT, where it is absent.
  EXPECT_EQ(json::parse(requests("POST", "/uploads/u0/complete").at(0).body)["parts"], json::array());
}

}  // namespace
}  // namespace quelt::drive::remote
