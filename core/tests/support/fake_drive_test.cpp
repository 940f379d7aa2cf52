// test-label: net
#include "support/fake_drive.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "drive/remote/helpers.hpp"
#include "drive/remote/presigned.hpp"
#include "drive/remote/steps.hpp"
#include "support/session_world.hpp"
#include "util/base64.hpp"
#include "util/sha256.hpp"

namespace quelt::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// One record as the client writes it: the 12-byte nonce (prefix, big-endian index), the
// AES-256-GCM ciphertext and its tag, "{version}:{index}" as associated data.
std::string seal(const std::string& key, const std::string& prefix, const std::string& version, std::uint32_t index,
                 std::string_view plain) {
  // The prefix has to be 8 bytes so that prefix and index together fill the 12-byte IV that GCM
  // takes by default. Index 1 appends 00 00 00 01, most significant byte first.
  std::string nonce = prefix;
  for (int shift = 24; shift >= 0; shift -= 8) nonce += static_cast<char>((index >> shift) & 0xff);
  // The associated data isn't part of the output, so the reader has to rebuild it from the version
  // id and the chunk's position. A record sealed for another version or index then fails its tag
  // check even under the right key.
  const std::string aad = version + ":" + std::to_string(index);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // GCM ciphertext is exactly as long as its plaintext, so the buffer needs no room for padding.
  std::string out(plain.size(), '\0');
  int length = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                               reinterpret_cast<const unsigned char*>(nonce.data())),
            1);
  // A null output pointer tells OpenSSL that these bytes are associated data, authenticated but
  // not encrypted. They have to go in before the plaintext.
  EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(aad.data()),
                              static_cast<int>(aad.size())),
            1);
  // An empty chunk still yields a valid record: the nonce followed directly by the tag, 28 bytes
  // in all.
  if (!plain.empty()) {
    EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &length,
                                reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size())),
              1);
  }
  // In GCM the final call writes no bytes, which is why it can do without an output pointer. It
  // computes the tag, so the tag can be read only after it.
  int final_length = 0;
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx.get(), nullptr, &final_length), 1);
  std::string tag(16, '\0');
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, tag.data()), 1);
  return nonce + out + tag;
}

// Turns the drive key and the nonce prefixes, which travel as base64 in JSON, into the raw bytes
// that seal() works on.
std::string decoded(const std::string& base64) {
  return util::base64_decode(base64, util::Base64Alphabet::Standard).value();
}

// Runs each test against a fresh fake service. Tests change the model directly through m_drive,
// send requests through m_api as the product does, then compare the answers with the state m_drive
// reports. The helpers reduce an exchange to a status and a body, and use status -1 when no
// complete answer arrived, so a broken connection can't pass for an HTTP refusal.
class FakeDriveTest : public ::testing::Test {
 protected:
  // One request through the real API client; the answer's status and body.
  std::pair<int, std::string> call(std::string method, std::string path, std::optional<std::string> body = {},
                                   net::Headers headers = {}, std::string content_type = "application/json") {
    // Without a body argument the request keeps the default, empty api::Body; an empty string
    // passed as an argument would still be sent as a typed body.
    api::Body sent;
    if (body) sent = api::Body::Bytes{std::move(content_type), std::make_shared<const std::string>(std::move(*body))};
    auto answer = run(*m_world.runtime, m_api.send(std::move(method), std::move(path), std::move(sent), std::move(headers)));
    if (!answer) return {-1, describe(answer.error())};
    return {answer->status, std::string(answer->text())};
  }
  // One PUT of the product's to a presigned storage address; the store's status.
  int store_put(std::string url, std::string bytes, std::map<std::string, std::string> headers = {}) {
    auto answer = run(*m_world.runtime, drive::remote::presigned_put(m_api.session().http(), std::move(url),
                                                                      std::move(headers), std::move(bytes), {}));
    return answer ? answer->status : -1;
  }
  // The status check doesn't stop the test, and parsing is asked not to throw: an answer that
  // isn't JSON comes back as a discarded value, and the message above it shows the raw text.
  // Bodies go out with call()'s default JSON content type.
  json call_json(std::string method, std::string path, std::optional<std::string> body = {}, int want = 200) {
    auto [status, text] = call(method, path, std::move(body));
    EXPECT_EQ(status, want) << method << " " << path << ": " << text;
    return json::parse(text, nullptr, false);
  }

  // The order of these members matters: the session and the drive are both built from m_world, so
  // it has to be constructed first and is destroyed last.
  World m_world;
  api::Api m_api{m_world.open(tokens_of("a0", "r0", 1h))};
  FakeDrive m_drive{m_world.service};
};

TEST_F(FakeDriveTest, OrganisationDriveReads) {
  m_drive.add_org("O");
  const std::string compta = m_drive.add_folder("O", "root", "Compta");
  const std::string year = m_drive.add_folder("O", compta, "2024");
  m_drive.add_folder("O", year, "Q1");
  // At 100 files per page, 250 files need three pages, the last one only half full.
  for (int i = 0; i < 250; ++i) m_drive.add_file("O", year, "f" + std::to_string(i) + ".txt", std::to_string(i));
  // The name mixes both spellings of the same letter: first "e" with a combining accent (CC 81),
  // then the precomposed form (C3 A9). The lookup by path further down finds it only if the bytes
  // were kept as given.
  const std::string file = m_drive.add_file("O", compta, "e\xCC\x81t\xC3\xA9.txt", "one");
  // The current version is the last in the list, so this id has to be taken before put_version
  // adds the next one.
  const std::string first_version = m_drive.node("O", file)->versions.back().id;
  m_drive.put_version("O", file, "two");

  const std::string base = "/v1/organisations/O/drive";
  // Offset 200 of 250 leaves 50 files on the page, while "fileCount" still gives the folder's
  // total. The first is "f200.txt", in the order of adding; sorting the names as text would put
  // that file at index 114.
  json page = call_json("GET", base + "/folders/" + year + "?offset=200&limit=100");
  EXPECT_EQ(page["fileCount"], 250);
  EXPECT_EQ(page["files"].size(), 50u);
  EXPECT_EQ(page["files"][0]["name"], "f200.txt");
  EXPECT_EQ(page["folder"], (json{{"id", year}, {"name", "2024"}}));
  // The breadcrumb holds the ancestors only: neither the top folder nor the folder being listed
  // appears in it.
  EXPECT_EQ(page["breadcrumb"], json::array({json{{"id", compta}, {"name", "Compta"}}}));
  EXPECT_EQ(page["folders"].size(), 1u);
  EXPECT_EQ(page["files"][0]["sha256"], util::sha256_hex("200"));

  json record = call_json("GET", base + "/files/" + file);
  EXPECT_EQ(record["file"]["currentVersionId"], m_drive.node("O", file)->versions.back().id);
  EXPECT_TRUE(record["file"]["deletedAt"].is_null());
  EXPECT_EQ(call("GET", base + "/files/" + file + "/content").second, "two");
  // Naming a version reads older bytes; without the query the same route answers the current ones.
  EXPECT_EQ(call("GET", base + "/files/" + file + "/content?version=" + first_version).second, "one");
  EXPECT_EQ(m_drive.id_at("O", "/Compta/e\xCC\x81t\xC3\xA9.txt"), file);

  // A deleted file keeps its record, now with a deletion date, but its content is answered 404. A
  // client can thus tell a deleted file from an id that never existed.
  m_drive.remove("O", file);
  m_drive.set_bare_records(true);
  record = call_json("GET", base + "/files/" + file);
  EXPECT_FALSE(record["deletedAt"].is_null());  // bare, with its deletion date
  EXPECT_EQ(call("GET", base + "/files/" + file + "/content").first, 404);
  EXPECT_EQ(call("GET", base + "/folders/nothing?offset=0&limit=100").first, 404);
  EXPECT_EQ(call("GET", base + "/key").first, 404);  // no drive key

  // The space: 403 until folder access is asked, then its roots.
  m_drive.set_space("S1", json{{"rights", {{"view", true}}}, {"scope", {{"roots", {{{"id", year}, {"path", "/Compta/2024"},
                                                                                     {"rights", {{"upload", true}}}}}}}}},
                    true);
  // The first request is refused with 403 and space_rights asks again with folder access, hence
  // the two recorded requests checked below. The callback picks the root that stands for the
  // folder; the space grants "view", that root grants "upload", and the expected rights hold both
  // but not the third.
  auto access = run(*m_world.runtime, drive::remote::space_rights(m_api, "S1", false, [&](const json& element) {
    return drive::remote::zadedo_root_matches(element, year, "/Compta/2024");
  }));
  ASSERT_TRUE(access);
  EXPECT_EQ(access->rights, (drive::remote::Rights{true, true, false}));
  EXPECT_TRUE(access->roots_listed);
  EXPECT_EQ(m_world.service.requests_to("GET", "/v1/drive/spaces/S1").size(), 2u);
}

TEST_F(FakeDriveTest, OrganisationDriveWritesAreLoggedInTheFeed) {
  m_drive.add_org("O");
  const std::string base = "/v1/organisations/O/drive";
  const std::string a = call_json("POST", base + "/folders", R"({"parentId":null,"name":"A"})", 201)["id"];
  // A null parent means the top folder, where "A" now exists. The refused requests here must leave
  // no trace in the feed, or the counts below would shift.
  EXPECT_EQ(call("POST", base + "/folders", R"({"parentId":null,"name":"A"})").second, R"({"error":"NAME_TAKEN"})");
  EXPECT_EQ(call("POST", base + "/folders", R"({"parentId":"zz","name":"B"})").second,
            R"({"error":"FOLDER_NOT_FOUND"})");
  const std::string file = m_drive.add_file("O", "root", "x.txt", "x");
  // One PATCH changes both name and folder, and is logged as a single MOVE with the old and the
  // new path.
  json moved = call_json("PATCH", base + "/files/" + file, R"({"name":"y.txt","folderId":")" + a + R"("})");
  EXPECT_EQ(moved["file"]["folderId"], a);

  // A move through a job: applied, the job running once, then succeeded.
  m_drive.set_moves_through_jobs(true, 1);
  json started = call_json("PATCH", base + "/folders/" + a, R"({"name":"A2","parentId":null})", 202);
  const std::string job = base + "/jobs/" + started["job"]["id"].get<std::string>();
  // With one running poll the first question is answered "RUNNING" and the second "SUCCEEDED".
  // Each poll uses up a step, so an extra request here would change what the next line sees.
  EXPECT_EQ(call_json("GET", job)["job"]["status"], "RUNNING");
  EXPECT_EQ(call_json("GET", job)["job"]["status"], "SUCCEEDED");
  EXPECT_EQ(call("GET", base + "/jobs/nope").first, 404);
  // Deletions are still answered directly with 200 while moves go through jobs. The second
  // deletion finds nothing live and gets 404.
  EXPECT_EQ(call("DELETE", base + "/files/" + file).first, 200);
  EXPECT_EQ(call("DELETE", base + "/files/" + file).first, 404);
  EXPECT_EQ(m_drive.org_tree("O"), (FakeDrive::Tree{{"/A2", "/"}}));

  // Five changes are logged by now: folder A made, x.txt added, x.txt moved, A renamed, the file
  // deleted. A limit of 3 returns the first three and sets "more"; the cursor resumes at the
  // fourth.
  json feed = call_json("GET", base + "/changes?limit=3");
  ASSERT_EQ(feed["changes"].size(), 3u);
  EXPECT_EQ(feed["more"], true);
  EXPECT_EQ(feed["changes"][2]["kind"], "MOVE");
  EXPECT_EQ(feed["changes"][2]["path"], "/A/y.txt");
  EXPECT_EQ(feed["changes"][2]["oldPath"], "/x.txt");
  // The walk becomes the sixth change, so the second page holds exactly three and ends the feed.
  m_drive.push_walk("O", "/A2");
  m_drive.set_feed_scope("O", "drive");
  json rest = call_json("GET", base + "/changes?cursor=" + feed["cursor"].get<std::string>() + "&limit=500");
  ASSERT_EQ(rest["changes"].size(), 3u);  // the folder's move, the deletion, the walk
  EXPECT_EQ(rest["changes"][1]["kind"], "DELETE");
  EXPECT_EQ(rest["changes"][2]["walk"], true);
  EXPECT_EQ(rest["more"], false);
  EXPECT_EQ(rest["scope"], "drive");
  m_drive.forget_cursors("O");
  // The cursor from the end of the feed is still answered after the forgetting. The earlier one,
  // with three changes behind it that can no longer be replayed, gets 410, which tells a client to
  // start over.
  EXPECT_EQ(call("GET", base + "/changes?cursor=" + rest["cursor"].get<std::string>()).first, 200);
  EXPECT_EQ(call("GET", base + "/changes?cursor=" + feed["cursor"].get<std::string>()).first, 410);
  m_drive.set_feed_untracked("O", true);
  EXPECT_EQ(call("GET", base + "/changes").second, R"({"error":"CHANGES_NOT_TRACKED"})");
}

TEST_F(FakeDriveTest, ALostAnswerIsRecognisedThroughItsKey) {
  m_drive.add_org("O");
  const std::string path = "/v1/organisations/O/drive/folders";
  const std::string key = "3f6e1c2a-9b4d-4e7f-8a1b-2c3d4e5f6a7b";
  // The folder is made, then its answer is lost.
  m_drive.fault("POST", path, FakeDrive::Fault::lose_answer());
  auto body = drive::remote::json_body(json{{"parentId", nullptr}, {"name", "A"}});
  ASSERT_TRUE(body);
  // The client sees only a network error and can't know that the folder exists. Sending the same
  // step with the same key is the way to find out.
  auto lost = run(*m_world.runtime, drive::remote::send_step(m_api, "POST", path, *body, key, "mkdir"));
  EXPECT_EQ(describe(lost), "Network");
  // The repeated key brings back the first answer, 201 with the id of the folder already made.
  // Without that replay the request would meet its own folder and be refused as a taken name.
  auto again = run(*m_world.runtime, drive::remote::send_step(m_api, "POST", path, *body, key, "mkdir"));
  ASSERT_TRUE(again) << describe(again.error());
  EXPECT_EQ(again->status, 201);
  EXPECT_EQ(json::parse(again->text())["id"], m_drive.id_at("O", "/A"));
  EXPECT_EQ(m_drive.org_tree("O").size(), 1u);
  // Another step of the action is another request.
  auto other = run(*m_world.runtime, drive::remote::send_step(m_api, "POST", path, *body, key, "move"));
  // The step's name is part of the key that is sent, so "move" counts as new. The same body now
  // reaches the model and conflicts with the existing "A".
  EXPECT_EQ(other->status, 409);

  // Refusals asked for a route: 503 with Retry-After, then the route answers again.
  m_drive.fault("GET", Match::prefix("/v1/organisations/O/drive/changes"), FakeDrive::Fault::refuse(503, "", "7"));
  // The 503 reaches the caller as an ordinary answer with its headers, not as an error. The client
  // doesn't retry by itself here: a retry would have used up the single fault and returned 200.
  auto busy = run(*m_world.runtime, m_api.get("/v1/organisations/O/drive/changes?limit=500"));
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->headers.get("retry-after"), "7");
  EXPECT_EQ(call("GET", "/v1/organisations/O/drive/changes?limit=500").first, 200);
  const auto recorded = m_world.service.requests_to("POST", path);
  // The request whose answer was lost is recorded too, so two sends of "mkdir" and one of "move"
  // make three.
  ASSERT_EQ(recorded.size(), 3u);
  EXPECT_EQ(recorded[0].headers.get("idempotency-key"), key + ":mkdir");
  EXPECT_EQ(recorded[1].headers.get("idempotency-key"), key + ":mkdir");
  EXPECT_EQ(recorded[2].headers.get("idempotency-key"), key + ":move");
}

TEST_F(FakeDriveTest, ACutBodyFailsTheDownload) {
  m_drive.add_org("O");
  const std::string file = m_drive.add_file("O", "root", "a.txt", std::string(4096, 'a'));
  const std::string content = "/v1/organisations/O/drive/files/" + file + "/content";
  m_drive.fault("GET", content, FakeDrive::Fault::cut(100));
  // Only 100 of the 4096 bytes arrive. The download has to end in an error, because a short body
  // accepted as complete would be saved as a damaged file. The fault is spent by this request, so
  // the next one gets everything.
  auto cut = run(*m_world.runtime, m_api.get(content));
  EXPECT_FALSE(cut) << cut->status;
  EXPECT_EQ(call("GET", content).second, std::string(4096, 'a'));
}

TEST_F(FakeDriveTest, MultipartFormUpload) {
  m_drive.add_org("O");
  const std::string folder = m_drive.add_folder("O", "root", "Docs");
  const auto form = [&](std::string_view name, std::string_view on_conflict, std::string_view bytes) {
    // This boundary has to match the one in the content type below, or the body can't be split
    // into its parts.
    const std::string b = "quelt-0123";
    std::string out;
    // The first element spells out its pair type so that the list's type can be deduced; the
    // braced ones after it convert to it.
    for (const auto& [field, value] : {std::pair<std::string_view, std::string_view>{"folderId", folder},
                                       {"filename", name},
                                       {"onConflict", on_conflict}})
      out += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + std::string(field) + "\"\r\n\r\n" +
             std::string(value) + "\r\n";
    // The part's own filename is the fixed "upload"; the stored name comes from the "filename"
    // field, as the final tree with "a.bin" shows.
    out += "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"upload\"\r\n" +
           "Content-Type: application/octet-stream\r\n\r\n" + std::string(bytes) + "\r\n--" + b + "--\r\n";
    return out;
  };
  const std::string path = "/v1/organisations/O/drive/files/upload";
  const std::string type = "multipart/form-data; boundary=quelt-0123";
  // The content holds a line break and two dashes, the start of a delimiter but not the whole
  // boundary. A parser that cut there would truncate the file or refuse the form.
  auto made = call("POST", path, form("a.bin", "fail", "hello\r\n--not-a-boundary"), {}, type);
  EXPECT_EQ(made.first, 201) << made.second;
  EXPECT_EQ(call("POST", path, form("a.bin", "fail", "again"), {}, type).second, R"({"error":"NAME_TAKEN"})");
  // Replacing answers 200 where creating answered 201, and leaves one file with the new bytes, not
  // a second one beside it.
  EXPECT_EQ(call("POST", path, form("a.bin", "replace", "again"), {}, type).first, 200);
  EXPECT_EQ(call("POST", path, "not a form", {}, type).first, 400);
  EXPECT_EQ(m_drive.org_tree("O"), (FakeDrive::Tree{{"/Docs", "/"}, {"/Docs/a.bin", "again"}}));
}

TEST_F(FakeDriveTest, EncryptedUploadIsCheckedAgainstTheKey) {
  m_drive.add_org("O", FakeDrive::Key::Yes);
  const std::string key = decoded(call_json("GET", "/v1/organisations/O/drive/key")["key"]);
  ASSERT_EQ(key.size(), 32u);
  const std::string base = "/v1/organisations/O/drive";
  const std::string content = "twenty-five bytes of text";

  // One PUT of the whole file.
  json reserved = call_json("POST", base + "/uploads", R"({"folderId":null,"name":"one.txt","size":25})", 201);
  const std::string id = reserved["upload"]["id"];
  const std::string version = reserved["upload"]["versionId"];
  const std::string prefix = decoded(reserved["upload"]["noncePrefix"]);
  const std::string put = reserved["putUrl"];
  EXPECT_EQ(reserved["headers"], (json{{"x-quelt-storage", "1"}}));
  EXPECT_EQ(store_put(put, seal(key, prefix, version, 0, content)), 403) << "the reservation's headers are required";
  const std::map<std::string, std::string> storage{{"x-quelt-storage", "1"}};
  // The store accepts whatever bytes it is sent, so a record sealed with the wrong index is
  // uploaded without complaint. The mistake shows only at completion, when the service decrypts
  // with index 0.
  EXPECT_EQ(store_put(put, seal(key, prefix, version, 1, content), storage), 200);
  const std::string complete = base + "/uploads/" + id + "/complete";
  const std::string done = json{{"sha256", util::sha256_hex(content)}, {"onConflict", "fail"}}.dump();
  EXPECT_EQ(call("POST", complete, done).second, R"({"error":"DECRYPTION_FAILED"})");  // index 1 for chunk 0
  // The failed completion left the reservation open and its address usable, so a second PUT
  // overwrites the bad object and the same completion then succeeds.
  EXPECT_EQ(store_put(put, seal(key, prefix, version, 0, content), storage), 200);
  // Sealing again gives identical bytes, since key, nonce, associated data and plaintext are all
  // the same; that is what makes this comparison possible.
  EXPECT_EQ(m_drive.store().object(id + "/whole")->bytes, seal(key, prefix, version, 0, content));
  // The version id handed out at reservation becomes the file's current version. It has to be
  // fixed that early because it is sealed into the records before the file exists.
  EXPECT_EQ(call_json("POST", complete, done)["file"]["currentVersionId"], version);

  // Parts of 10 plain bytes, only the first address listed.
  m_drive.set_upload_parts(10, 1);
  reserved = call_json("POST", base + "/uploads", R"({"folderId":null,"name":"two.txt","size":25})", 201);
  const std::string parts_id = reserved["upload"]["id"];
  const std::string v2 = reserved["upload"]["versionId"];
  const std::string p2 = decoded(reserved["upload"]["noncePrefix"]);
  // 25 bytes in parts of 10 make three parts of 10, 10 and 5 plain bytes.
  EXPECT_EQ(reserved["partCount"], 3);
  EXPECT_EQ(reserved["parts"].size(), 1u);
  // Part numbers start at 1 and both ends of the range are included, so this returns the two
  // addresses the reservation left out.
  json addresses = call_json("GET", base + "/uploads/" + parts_id + "/parts?from=2&to=3");
  ASSERT_EQ(addresses.size(), 2u);
  std::vector<std::string> urls = {reserved["parts"][0]["url"], addresses[0]["url"], addresses[1]["url"]};
  json parts = json::array();
  for (std::uint32_t i = 0; i < 3; ++i) {
    // Chunk indexes start at 0 while part numbers start at 1: index i is sealed into part i + 1.
    // substr stops at the end of the text, so the last chunk is 5 bytes.
    EXPECT_EQ(store_put(urls[i], seal(key, p2, v2, i, std::string_view(content).substr(i * 10, 10)), storage), 200);
  }
  json received = call_json("GET", base + "/uploads/" + parts_id + "/received");
  ASSERT_EQ(received.size(), 3u);
  // Sizes are those of the stored objects: 5 plain bytes plus 12 of nonce and 16 of tag, 33 in
  // all.
  EXPECT_EQ(received[2]["size"], 5 + 28);
  EXPECT_EQ(received[2]["etag"], m_drive.store().object(parts_id + "/3")->etag);
  for (const auto& part : received) parts.push_back({{"partNumber", part["partNumber"]}, {"etag", part["etag"]}});
  const std::string complete2 = base + "/uploads/" + parts_id + "/complete";
  // Neither refusal closes the upload: a wrong checksum and then an empty parts list are both
  // turned down, and the third attempt completes with the same parts.
  EXPECT_EQ(call("POST", complete2, json{{"sha256", util::sha256_hex("other")}, {"parts", parts}}.dump()).second,
            R"({"error":"CHECKSUM_MISMATCH"})");
  EXPECT_EQ(call("POST", complete2, json{{"sha256", util::sha256_hex(content)}, {"parts", json::array()}}.dump()).second,
            R"({"error":"PARTS_MISSING"})");
  EXPECT_EQ(call("POST", complete2, json{{"sha256", util::sha256_hex(content)}, {"parts", parts}}.dump()).first, 200);
  EXPECT_EQ(m_drive.org_tree("O"), (FakeDrive::Tree{{"/one.txt", content}, {"/two.txt", content}}));

  // An expired reservation is unknown everywhere.
  reserved = call_json("POST", base + "/uploads", R"({"folderId":null,"name":"three.txt","size":1})", 201);
  const std::string gone = reserved["upload"]["id"];
  // Completed uploads have left the list, so only the new reservation remains.
  EXPECT_EQ(m_drive.uploads(), std::vector<std::string>{gone});
  m_drive.expire_upload(gone);
  EXPECT_EQ(call("GET", base + "/uploads/" + gone + "/received").first, 404);
  EXPECT_EQ(call("POST", base + "/uploads/" + gone + "/complete", "{}").first, 404);
  EXPECT_TRUE(m_drive.uploads().empty());
}

TEST_F(FakeDriveTest, SourceReadsAndOperations) {
  m_drive.add_source("S");
  const std::string etag = m_drive.source_put("S", "/a/b.txt", "hello");
  m_drive.source_mkdir("S", "/a/c");
  const std::string base = "/v1/drive/spaces/S/source";
  json stat = call_json("GET", base + "/stat?path=%2Fa%2Fb.txt");
  EXPECT_EQ(stat["etag"], etag);
  EXPECT_EQ(stat["size"], 5);
  json list = call_json("GET", base + "/list?path=%2Fa");
  // A listing holds direct children only, here the file first and then the folder.
  ASSERT_EQ(list["entries"].size(), 2u);
  EXPECT_EQ(list["entries"][1]["isFolder"], true);
  EXPECT_EQ(call("GET", base + "/content?path=%2Fa%2Fb.txt").second, "hello");
  EXPECT_EQ(call("GET", base + "/stat?path=%2Fnone").first, 404);

  const std::string bytes = "application/octet-stream";
  EXPECT_EQ(call("PUT", base + "/files?path=%2Fa%2Fb.txt&onConflict=fail", "x", {}, bytes).second,
            R"({"error":"NAME_TAKEN"})");
  // A replacement that names an etag goes through only if the file still has it. "old" doesn't
  // match, so the content stays as it was; the next request names the current etag and gets a new
  // one back.
  EXPECT_EQ(call("PUT", base + "/files?path=%2Fa%2Fb.txt&onConflict=replace&etag=old", "x", {}, bytes).second,
            R"({"error":"SOURCE_CHANGED"})");
  json put = call_json("PUT", base + "/files?path=%2Fa%2Fb.txt&onConflict=replace&etag=" + etag, "new");
  EXPECT_EQ(put["etag"], m_drive.source_etag("S", "/a/b.txt"));
  // Unlike source_put, the HTTP route doesn't create missing parents.
  EXPECT_EQ(call("PUT", base + "/files?path=%2Fz%2Fq&onConflict=fail", "x", {}, bytes).second,
            R"({"error":"SOURCE_PARENT_NOT_FOUND"})");
  EXPECT_EQ(call("POST", base + "/mkdir", R"({"path":"/a/d"})").first, 201);
  EXPECT_EQ(call("POST", base + "/rename", R"({"path":"/a/b.txt","name":"r.txt"})").first, 200);
  // "to" is the full destination path including the item's name, not the folder to put it in. The
  // second move fails because "/a/c" is no longer there.
  EXPECT_EQ(call("POST", base + "/move", R"({"from":"/a/c","to":"/a/d/c"})").first, 200);
  EXPECT_EQ(call("POST", base + "/move", R"({"from":"/a/c","to":"/a/e"})").first, 404);
  // Each path has its own result, in the order asked, and one missing path doesn't fail the
  // request. Deleting "/a/d" takes "/a/d/c" with it.
  json deleted = call_json("POST", base + "/delete", R"({"paths":["/a/d","/nothing"]})");
  EXPECT_EQ(deleted["results"][0]["ok"], true);
  EXPECT_EQ(deleted["results"][1]["error"], "SOURCE_PATH_NOT_FOUND");
  EXPECT_EQ(m_drive.source_tree("S"), (FakeDrive::Tree{{"/a", "/"}, {"/a/r.txt", "new"}}));

  json feed = call_json("GET", base + "/changes?limit=500");
  const auto& changes = feed["changes"];
  ASSERT_FALSE(changes.empty());
  // Nothing follows this entry, so the path that wasn't found left no change in the feed.
  EXPECT_EQ(changes.back()["kind"], "DELETE");
  EXPECT_EQ(changes.back()["path"], "/a/d");
}

TEST_F(FakeDriveTest, SourceResumableUpload) {
  m_drive.add_source("S");
  const std::string base = "/v1/drive/spaces/S/source";
  const std::string content = "0123456789abcdefghij";
  json record = call_json("POST", base + "/uploads",
                          json{{"path", "/big.bin"}, {"size", 20}, {"onConflict", "fail"},
                               {"fingerprint", util::sha256_hex(content)}, {"contentType", "application/octet-stream"}}
                              .dump(),
                          201);
  EXPECT_EQ(record["status"], "UPLOADING");
  const std::string upload = base + "/uploads/" + record["id"].get<std::string>();
  const std::string bytes = "application/octet-stream";
  // The number in the route is the byte offset of the range, not its rank. Sending 0 to 8 and 16
  // to 20 leaves a gap from 8 to 16, which completion refuses and the received list shows as two
  // separate ranges.
  EXPECT_EQ(call("PUT", upload + "/ranges/0", content.substr(0, 8), {}, bytes).first, 200);
  EXPECT_EQ(call("PUT", upload + "/ranges/16", content.substr(16), {}, bytes).first, 200);
  EXPECT_EQ(call("POST", upload + "/complete", R"({"onConflict":"fail"})").second, R"({"error":"PARTS_MISSING"})");
  EXPECT_EQ(call_json("GET", upload + "/received?shape=ranges").size(), 2u);
  EXPECT_EQ(call("PUT", upload + "/ranges/8", content.substr(8, 8), {}, bytes).first, 200);
  json job = call_json("POST", upload + "/complete", R"({"onConflict":"fail"})", 202);
  // From completion on the record says "COPYING" and further ranges are refused, so the bytes
  // can't change under the job.
  EXPECT_EQ(call_json("GET", upload)["status"], "COPYING");
  EXPECT_EQ(call("PUT", upload + "/ranges/0", "x", {}, bytes).second, R"({"error":"UPLOAD_COPYING"})");
  const std::string poll = base + "/upload-jobs/" + job["job"]["id"].get<std::string>();
  EXPECT_EQ(call_json("GET", poll)["job"]["status"], "RUNNING");
  // The file doesn't appear until the job has succeeded. The poll that reports success is also
  // where it becomes visible, and the upload record is gone after it.
  EXPECT_TRUE(m_drive.source_tree("S").empty());
  EXPECT_EQ(call_json("GET", poll)["job"]["status"], "SUCCEEDED");
  EXPECT_EQ(m_drive.source_tree("S"), (FakeDrive::Tree{{"/big.bin", content}}));
  EXPECT_EQ(call("GET", upload).first, 404);
  // The name is checked when the upload is opened, before any bytes are sent; without "onConflict"
  // a taken name is refused.
  EXPECT_EQ(call("POST", base + "/uploads", R"({"path":"/big.bin","size":1})").second, R"({"error":"NAME_TAKEN"})");

  // A job that fails leaves the upload "FAILED", completed again; the record says what the test sets.
  m_drive.set_upload_jobs(0, "FAILED");
  record = call_json("POST", base + "/uploads", R"({"path":"/small.bin","size":1})", 201);
  const std::string small = base + "/uploads/" + record["id"].get<std::string>();
  EXPECT_EQ(call("PUT", small + "/ranges/0", "s", {}, bytes).first, 200);
  job = call_json("POST", small + "/complete", R"({"onConflict":"fail"})", 202);
  EXPECT_EQ(call_json("GET", base + "/upload-jobs/" + job["job"]["id"].get<std::string>())["job"]["status"], "FAILED");
  EXPECT_EQ(call_json("GET", small)["status"], "FAILED");
  m_drive.set_upload_jobs(0);
  // The range isn't sent again: the failed job kept the received byte, and completing once more
  // starts a new job from it.
  job = call_json("POST", small + "/complete", R"({"onConflict":"fail"})", 202);
  m_drive.set_upload_status(record["id"].get<std::string>(), "REAPING");
  EXPECT_EQ(call_json("GET", small)["status"], "REAPING");
  // The status set by the test changes only what the record says; the job still finishes and
  // writes the file.
  EXPECT_EQ(call_json("GET", base + "/upload-jobs/" + job["job"]["id"].get<std::string>())["job"]["status"], "SUCCEEDED");
  EXPECT_EQ(m_drive.source_content("S", "/small.bin"), "s");
}

}  // namespace
}  // namespace quelt::test
