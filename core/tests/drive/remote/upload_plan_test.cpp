// The plan of an encrypted upload read from the reservation answer, the reading of one part's
// plain bytes from the spool file, and the record size each stored part must have.
#include "drive/remote/upload_plan.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/session_world.hpp"
#include "support/temp_dir.hpp"

namespace quelt::drive::remote {
namespace {

using nlohmann::json;

TEST(UploadPlan, MinimalReservationTakesTheDefaults) {
  auto plan = plan_state(json::parse(R"({"upload":{"id":"u","versionId":"v"}})"));
  ASSERT_TRUE(plan) << plan.error().debug();
  UploadState expected;
  expected.upload_id = "u";
  expected.version_id = "v";
  expected.part_count = 1;
  expected.part_plain_bytes = 16'777'216;
  // Comparing the whole state covers the members left unset too: with just the two ids, the plan
  // is one part of 16 MiB (16 × 1024 × 1024 = 16,777,216 bytes).
  EXPECT_EQ(*plan, expected);
}

TEST(UploadPlan, FullReservation) {
  auto plan = plan_state(json::parse(R"({
    "upload": {"id": "up-1", "versionId": "ver-2", "noncePrefix": "AQEBAQEBAQE=", "extra": 1},
    "putUrl": "https://store.example/o?sig=a%2Fb",
    "partCount": 3, "partPlainBytes": 5242880,
    "parts": [{"partNumber": 1, "url": "https://s/1"}, {"partNumber": 2}, {"url": "https://s/x"},
              {"partNumber": 3, "url": 7}, {"partNumber": -1, "url": "https://s/neg"}, 5,
              {"partNumber": 2, "url": "https://s/2a"}, {"partNumber": 2, "url": "https://s/2b"},
              {"partNumber": 1.5, "url": "https://s/frac"}],
    "headers": {"x-a": "1", "x-n": 5, "x-null": null, "x-b": ""}
  })"));
  ASSERT_TRUE(plan) << plan.error().debug();
  EXPECT_EQ(plan->upload_id, "up-1");
  EXPECT_EQ(plan->version_id, "ver-2");
  EXPECT_EQ(plan->nonce_prefix, "AQEBAQEBAQE=");
  EXPECT_EQ(plan->put_url, "https://store.example/o?sig=a%2Fb");
  EXPECT_EQ(plan->part_count, 3u);
  EXPECT_EQ(plan->part_plain_bytes, 5'242'880u);
  // Part 2 occurs three times: without an address, then with 2a, then with 2b, and the last
  // address wins. Part 3 gave a number as its address, so it stays out of the map although the
  // part count is still 3.
  EXPECT_EQ(plan->part_urls, (std::map<std::uint64_t, std::string>{{1, "https://s/1"}, {2, "https://s/2b"}}));
  // A header is kept when its value is text, even empty text; 5 and null are dropped rather than
  // converted.
  EXPECT_EQ(plan->headers, (std::map<std::string, std::string>{{"x-a", "1"}, {"x-b", ""}}));
  EXPECT_TRUE(plan->parts.empty());
  EXPECT_FALSE(plan->sent);
  EXPECT_FALSE(plan->attempted);
  EXPECT_FALSE(plan->job_id);
  EXPECT_EQ(plan->locked, 0u);
  EXPECT_EQ(plan->failed, 0u);
}

TEST(UploadPlan, CountsOfAnotherKindTakeTheirDefaults) {
  // The JSON kind decides, not the value: 2.0 parses as a floating-point number and so takes the
  // default just as 2.5 does.
  for (const char* value : {"-2", "2.5", "\"4\"", "null", "true", "2.0"}) {
    const std::string text = std::string(R"({"upload":{"id":"u","versionId":"v"},"partCount":)") + value +
                             R"(,"partPlainBytes":)" + value + "}";
    auto plan = plan_state(json::parse(text));
    ASSERT_TRUE(plan) << value;
    EXPECT_EQ(plan->part_count, 1u) << value;
    EXPECT_EQ(plan->part_plain_bytes, 16'777'216u) << value;
  }
  // Zero is of the right kind and is kept, so a plan may have no parts or a part size of 0.
  auto zero =
      plan_state(json::parse(R"({"upload":{"id":"u","versionId":"v"},"partCount":0,"partPlainBytes":0})"));
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->part_count, 0u);
  EXPECT_EQ(zero->part_plain_bytes, 0u);
}

TEST(UploadPlan, ReservationsWithoutIdOrVersionAreRefused) {
  struct Case {
    const char* answer;
    const char* expected;
  };
  // The id is checked before the version, so an empty object, which lacks both, reports the id. An
  // id outside "upload" does not count, and one that is not text is treated as missing.
  const std::vector<Case> cases = {
      {R"({})", "InvalidResponse:réservation sans id"},
      {R"([1,2])", "InvalidResponse:réservation sans id"},
      {R"({"upload":"u"})", "InvalidResponse:réservation sans id"},
      {R"({"upload":{"id":5,"versionId":"v"}})", "InvalidResponse:réservation sans id"},
      {R"({"upload":{"versionId":"v"},"id":"u"})", "InvalidResponse:réservation sans id"},
      {R"({"upload":{"id":"u"}})", "InvalidResponse:réservation sans version"},
      {R"({"upload":{"id":"u","versionId":null}})", "InvalidResponse:réservation sans version"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(test::describe(plan_state(json::parse(c.answer))), c.expected) << c.answer;
}

class ReadBlock : public ::testing::Test {
 protected:
  util::Fd open(std::string_view bytes) {
    test::write_bytes(dir / "spool", bytes);
    return util::Fd(::open((dir / "spool").c_str(), O_RDONLY | O_CLOEXEC));
  }
  test::TempDir dir;
};

TEST_F(ReadBlock, PartsOfAFile) {
  const util::Fd file = open("abcdefghijklmnopqrstuvwxy");  // 25 bytes
  struct Case {
    std::uint64_t index;
    std::uint64_t size;
    std::string expected;
  };
  // A part starts at index × size and is cut at the end of the file: index 7 of size 3 covers
  // bytes 21 to 23, index 8 has byte 24 alone. In the last case 2^40 × 2^40 = 2^80 would wrap to 0
  // in 64 bits and return the start of the file instead of nothing.
  const std::vector<Case> cases = {
      {0, 10, "abcdefghij"},
      {1, 10, "klmnopqrst"},
      {2, 10, "uvwxy"},
      {3, 10, ""},
      {0, 25, "abcdefghijklmnopqrstuvwxy"},
      {1, 25, ""},
      {0, 0, ""},
      {7, 3, "vwx"},
      {8, 3, "y"},
      // A server's absurd part size: the buffer is what the file holds, not what was asked.
      {0, std::uint64_t{1} << 50, "abcdefghijklmnopqrstuvwxy"},
      {1, std::uint64_t{1} << 50, ""},
      {std::uint64_t{1} << 40, std::uint64_t{1} << 40, ""},  // the offset overflows: past any end
  };
  for (const Case& c : cases) {
    auto block = read_block(file, c.index, c.size);
    ASSERT_TRUE(block) << c.index << " " << c.size;
    EXPECT_EQ(*block, c.expected) << c.index << " " << c.size;
    // The floor of 15 leaves room for the capacity a string has even when empty. For the 25-byte
    // file the limit is 50, so a buffer reserved at the requested 2^50 bytes would fail here.
    EXPECT_LE(block->capacity(), 2 * std::max<std::size_t>(c.expected.size(), 15))
        << c.index << " " << c.size;
  }
}

TEST_F(ReadBlock, AnEmptyFileHasOneEmptyPart) {
  const util::Fd file = open("");
  auto block = read_block(file, 0, 16'777'216);
  ASSERT_TRUE(block);
  EXPECT_EQ(*block, "");
}

TEST_F(ReadBlock, FileErrorsAreIo) {
  // A directory opens for reading but cannot be read as a file, so the failure arises inside
  // read_block and not in the open.
  util::Fd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto block = read_block(folder, 0, 10);
  ASSERT_FALSE(block);
  EXPECT_TRUE(block.error().is<error::Io>()) << block.error().debug();

  util::Fd closed;
  auto none = read_block(closed, 0, 10);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is<error::Io>());
}

// An upload reads every part into one buffer: the parts come out as read_block gives them, in the
// memory of the first.
TEST_F(ReadBlock, PartsReadIntoOneKeptBuffer) {
  const util::Fd file = open("abcdefghijklmnopqrstuvwxy");
  std::string kept;
  ASSERT_TRUE(read_block_into(kept, file, 0, 10));
  EXPECT_EQ(kept, "abcdefghij");
  const char* memory = kept.data();
  // Index 3 lies past the end and empties the buffer; going back to index 0 shows that the memory
  // outlived that empty read.
  for (const std::uint64_t index : {1, 2, 3, 0}) {
    ASSERT_TRUE(read_block_into(kept, file, index, 10));
    EXPECT_EQ(kept, read_block(file, index, 10).value()) << index;
    EXPECT_EQ(kept.data(), memory) << index;
  }
  util::Fd closed;
  EXPECT_FALSE(read_block_into(kept, closed, 0, 10));
  EXPECT_EQ(kept, "");  // nothing of an earlier part is left to send
}

TEST(PartBuffers, KeptOnlyWhileNothingElseHoldsThem) {
  std::shared_ptr<PartBuffers> kept = reusable(nullptr);
  ASSERT_TRUE(kept);
  const PartBuffers* const at = kept.get();
  kept = reusable(std::move(kept));
  EXPECT_EQ(kept.get(), at);  // alone: the same buffers
  // A request still reads the last record: the next part takes new buffers, the request its own.
  const std::shared_ptr<const std::string> sending(kept, &kept->record);
  // The record pointer shares ownership of the whole PartBuffers, so there are two owners here and
  // reusable must not hand the same buffers back.
  kept = reusable(std::move(kept));
  // Comparing addresses is sound because the request still holds the old buffers, so new ones
  // cannot land in the same place.
  EXPECT_NE(kept.get(), at);
  EXPECT_EQ(sending.use_count(), 1);
}

TEST(ExpectedPartSize, CountsSixteenMebibyteChunks) {
  constexpr std::uint64_t M = 16'777'216;
  struct Case {
    std::uint64_t size;
    std::uint64_t part;
    std::uint64_t expected;
  };
  // A stored part is its plain bytes plus 28. For 20 MiB, part 1 holds 16,777,216 and part 2 the
  // remaining 4,194,304, which gives 4,194,332 stored. A part with no plain bytes still counts 28,
  // so an empty file has a part of 28 bytes and a part past the end gives the same.
  const std::vector<Case> cases = {
      {0, 1, 28},
      {0, 2, 28},
      {5, 1, 33},
      {5, 2, 28},
      {M, 1, M + 28},
      {M, 2, 28},
      {M + 1, 1, M + 28},
      {M + 1, 2, 29},
      {20 * 1024 * 1024, 1, 16'777'244},
      {20 * 1024 * 1024, 2, 4'194'332},
      {20 * 1024 * 1024, 3, 28},
      {3 * M, 3, M + 28},
      {3 * M, 0, 28},  // no such part
  };
  for (const Case& c : cases)
    EXPECT_EQ(expected_part_size(c.size, c.part), c.expected) << c.size << " " << c.part;
}

}  // namespace
}  // namespace quelt::drive::remote
