/*
 * Checks that an upload's state survives the trip to JSON text in the drive_upload table and back,
 * and what happens when that text or the table is not as expected. The fixture opens a fresh state
 * database for each test and shares its one locked connection between the store and the helpers,
 * which read and write rows behind the store's back. Saving replaces the row of a key, and loading
 * tells three outcomes apart: a state, none, and a database error. Text that cannot be read counts
 * as none, not as an error.
 */
#include "drive/remote/upload_store.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "datadir.hpp"
#include "support/temp_dir.hpp"

namespace quelt::drive::remote {
namespace {

constexpr std::string_view kKey = "0b0a3f4e-63a1-4c53-9b7d-2f54a0f3c001";
// The exact text, member order included, is compared with what serialize gives, so renaming or
// reordering a member shows up here.
constexpr std::string_view kDefaultText =
    R"({"uploadId":"","versionId":"","noncePrefix":null,"putUrl":null,"partCount":0,"partPlainBytes":0,)"
    R"("headers":{},"partUrls":{},"parts":{},"sent":false,"attempted":false,"nasUpload":null,"jobId":null,)"
    R"("locked":0,"failed":0})";

class UploadStoreTest : public ::testing::Test {
 protected:
  UploadStoreTest()
      : m_state(std::make_shared<LockedConnection>(datadir::open_state(m_dir.path()).value())), m_store(m_state) {}

  // Writes a row as another version of the program could have.
  void put_text(std::string_view key, std::string_view text) {
    // The lock ends with the helper, so the store can take the shared connection again in the next
    // statement of a test.
    auto conn = m_state->lock();
    ASSERT_TRUE(conn->execute("INSERT OR REPLACE INTO drive_upload (key, state) VALUES (?1, ?2)", key, text));
  }
  std::optional<std::string> stored_text(std::string_view key) {
    auto conn = m_state->lock();
    return conn->query_optional<std::string>("SELECT state FROM drive_upload WHERE key = ?1", key).value();
  }
  std::int64_t rows() {
    auto conn = m_state->lock();
    return conn->query_one<std::int64_t>("SELECT count(*) FROM drive_upload").value();
  }

  // Declaration order matters: the directory must exist before the database is opened in it, and
  // members are destroyed in reverse, so the connection goes before its folder.
  test::TempDir m_dir;
  std::shared_ptr<LockedConnection> m_state;
  UploadStore m_store;
};

TEST_F(UploadStoreTest, DefaultStateText) {
  EXPECT_EQ(UploadState{}.serialize(), kDefaultText);
  ASSERT_TRUE(m_store.save(kKey, UploadState{}));
  EXPECT_EQ(stored_text(kKey), std::string(kDefaultText));
}

TEST_F(UploadStoreTest, SaveLoadReplaceForget) {
  EXPECT_EQ(m_store.load(kKey).value(), std::nullopt);

  UploadState state;
  state.upload_id = "up-1";
  state.version_id = "ver-1";
  state.nonce_prefix = "AAECAwQFBgc=";
  state.put_url = "https://storage.test/put?sig=x";
  state.part_count = 3;
  state.part_plain_bytes = 16777216;
  state.headers = {{"x-amz-meta-a", "1"}, {"content-type", "application/octet-stream"}};
  state.part_urls = {{1, "https://storage.test/1"}, {2, "https://storage.test/2"}, {10, "https://storage.test/10"}};
  state.parts = {{1, "\"etag-1\""}};
  state.sent = true;
  state.attempted = true;
  state.nas_upload = "nas-7";
  state.job_id = "job-9";
  state.locked = 47;
  state.failed = std::numeric_limits<std::uint32_t>::max();
  ASSERT_TRUE(m_store.save(kKey, state));
  EXPECT_EQ(m_store.load(kKey).value(), state);
  // Part numbers are written in numeric order, 10 after 2, where sorting them as text would put 10
  // first. Headers are sorted by name.
  EXPECT_EQ(stored_text(kKey),
            std::string(R"({"uploadId":"up-1","versionId":"ver-1","noncePrefix":"AAECAwQFBgc=",)"
                        R"("putUrl":"https://storage.test/put?sig=x","partCount":3,"partPlainBytes":16777216,)"
                        R"("headers":{"content-type":"application/octet-stream","x-amz-meta-a":"1"},)"
                        R"("partUrls":{"1":"https://storage.test/1","2":"https://storage.test/2","10":"https://storage.test/10"},)"
                        R"("parts":{"1":"\"etag-1\""},"sent":true,"attempted":true,"nasUpload":"nas-7","jobId":"job-9",)"
                        R"("locked":47,"failed":4294967295})"));

  UploadState second;
  second.job_id = "job-10";
  // The second state sets nothing but the job, so loading it back equal proves that a save
  // replaces the old state rather than merging into it.
  ASSERT_TRUE(m_store.save(kKey, second));
  EXPECT_EQ(rows(), 1);
  EXPECT_EQ(m_store.load(kKey).value(), second);

  ASSERT_TRUE(m_store.forget(kKey));
  // Forgetting a key that has no row succeeds, so forgetting may be repeated.
  ASSERT_TRUE(m_store.forget(kKey));
  EXPECT_EQ(rows(), 0);
  EXPECT_EQ(m_store.load(kKey).value(), std::nullopt);
}

TEST_F(UploadStoreTest, StoredTextsAsTheyRead) {
  UploadState with_parts;
  with_parts.parts = {{1, "a"}, {2, "b"}};
  UploadState with_job;
  with_job.job_id = "j";
  struct Case {
    std::string text;
    std::optional<UploadState> want;
  };
  // Absent members take their defaults and unknown ones are ignored, but null is accepted just for
  // the four optional texts. 4294967296 is one more than a 32-bit count can hold, and "1" and "01"
  // are the same part number, refused as a duplicate.
  const Case cases[] = {
      {"{}", UploadState{}},
      {R"( {"extra":{"x":[1,{"y":null}]},"jobId":"j"} )", with_job},
      {R"({"parts":{"1":"a","2":"b"}})", with_parts},
      {R"({"noncePrefix":null,"jobId":null,"putUrl":null,"nasUpload":null})", UploadState{}},
      {std::string(kDefaultText), UploadState{}},
      // Unreadable texts load as none: the action starts over.
      {"not json", std::nullopt},
      {"", std::nullopt},
      {"[]", std::nullopt},
      {R"({"sent":null})", std::nullopt},
      {R"({"sent":"true"})", std::nullopt},
      {R"({"uploadId":null})", std::nullopt},
      {R"({"partCount":1.5})", std::nullopt},
      {R"({"partCount":-1})", std::nullopt},
      {R"({"locked":4294967296})", std::nullopt},
      {R"({"jobId":"a","jobId":"b"})", std::nullopt},
      {R"({"parts":{"one":"a"}})", std::nullopt},
      {R"({"parts":{"-1":"a"}})", std::nullopt},
      {R"({"parts":{"1":"a","01":"b"}})", std::nullopt},
      {R"({"parts":{"1":2}})", std::nullopt},
      {R"({"headers":{"a":null}})", std::nullopt},
      {R"({"headers":[]})", std::nullopt},
  };
  for (const auto& c : cases) {
    put_text(kKey, c.text);
    auto loaded = m_store.load(kKey);
    ASSERT_TRUE(loaded) << c.text;
    EXPECT_EQ(*loaded, c.want) << c.text;
  }
}

TEST_F(UploadStoreTest, DatabaseFailureIsAnError) {
  {
    // The inner block gives the connection back before the store needs it.
    auto conn = m_state->lock();
    ASSERT_TRUE(conn->exec("DROP TABLE drive_upload"));
  }
  auto loaded = m_store.load(kKey);
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().is<error::Sqlite>());
  EXPECT_FALSE(m_store.save(kKey, UploadState{}));
  EXPECT_FALSE(m_store.forget(kKey));
}

}  // namespace
}  // namespace quelt::drive::remote
