/*
 * Pins the JSON text of the operation, remote entry and rights records in both directions. Values
 * are serialized and compared with literal texts, so member names, their order and the explicit
 * nulls are all part of the contract, and the texts are then read back and compared as values.
 * Reading is looser than writing: members may come in another order and unknown ones are skipped,
 * but repeated, missing required or wrongly typed members are refused. Errors must describe the
 * problem without repeating the document's content. The tests share no state and can run in any
 * order.
 */
#include "drive/remote/records.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "util/json.hpp"

namespace quelt::drive::remote {
namespace {

// Reads a text and writes it again, which shows how it was understood in its normal form. A
// written record begins with a brace, so it cannot be mistaken for the "error" prefix.
std::string read_back(std::string_view text) {
  auto op = Op::deserialize(text);
  if (!op) return "error: " + op.error().debug();
  return op->serialize();
}

TEST(OpRecordTest, WritesEveryFieldInOrderWithNullForAbsent) {
  struct Case {
    Op op;
    std::string text;
  };
  // The cases go to the ends of the ranges: a size of 18446744073709551615 is the largest unsigned
  // 64-bit value, and a time of -1 shows that times are signed. The second part of a FileRef is
  // text, so an index of 30 digits survives although no 64-bit integer could hold it.
  const Case cases[] = {
      {Op{Op::Upload{"Docs/a.txt", "/data/spool/1", std::string(64, 'a'), 12, 1700000000123, 1700000000456,
                     FileRef{2049, "131"}, "v1", "f9"}},
       R"({"op":"upload","relPath":"Docs/a.txt","spool":"/data/spool/1","sha256":")" + std::string(64, 'a') +
           R"(","size":12,"mtimeMs":1700000000123,"checkedMs":1700000000456,"fileId":[2049,"131"],"base":"v1","remoteId":"f9"})"},
      {Op{Op::Upload{"new.txt", "/s", "00", 0, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
       R"({"op":"upload","relPath":"new.txt","spool":"/s","sha256":"00","size":0,"mtimeMs":null,"checkedMs":null,"fileId":null,"base":null,"remoteId":null})"},
      {Op{Op::Upload{"big", "/s", "00", std::numeric_limits<std::uint64_t>::max(), -1, std::nullopt, std::nullopt,
                     std::nullopt, std::nullopt}},
       R"({"op":"upload","relPath":"big","spool":"/s","sha256":"00","size":18446744073709551615,"mtimeMs":-1,"checkedMs":null,"fileId":null,"base":null,"remoteId":null})"},
      {Op{Op::Mkdir{"Docs/é", FileRef{1, "123456789012345678901234567890"}}},
       R"({"op":"mkdir","relPath":"Docs/é","fileId":[1,"123456789012345678901234567890"]})"},
      {Op{Op::Mkdir{"x", std::nullopt}}, R"({"op":"mkdir","relPath":"x","fileId":null})"},
      {Op{Op::Move{"a/b", "c/d", true}}, R"({"op":"move","from":"a/b","to":"c/d","isFolder":true})"},
      {Op{Op::Delete{"a \"q\"", false}}, R"({"op":"delete","relPath":"a \"q\"","isFolder":false})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.op.serialize(), c.text);
    auto back = Op::deserialize(c.text);
    ASSERT_TRUE(back) << c.text << " " << back.error().debug();
    // Comparing the values as well as the texts would catch a member that is written correctly but
    // dropped or misplaced on reading.
    EXPECT_EQ(*back, c.op) << c.text;
  }
}

TEST(OpRecordTest, ReadingRules) {
  struct Case {
    std::string text;
    std::string want;  // the text written back, or "error"
  };
  // An optional member that is missing reads like one that is null, while a required one is
  // refused in both cases. The number limits are tested one step too far: 18446744073709551616 is
  // 2^64, too large for the size, and 9223372036854775808 is 2^63, too large for a signed time.
  // "007" keeps its zeros because the index stays text, and blanks around the document are allowed
  // but further text after it is not.
  const Case cases[] = {
      // "op" anywhere, unknown members skipped.
      {R"({"relPath":"x","isFolder":true,"op":"delete"})", R"({"op":"delete","relPath":"x","isFolder":true})"},
      {R"({"relPath":"n","spool":"/s","sha256":"0","size":3,"op":"upload","extra":{"deep":[1,2]}})",
       R"({"op":"upload","relPath":"n","spool":"/s","sha256":"0","size":3,"mtimeMs":null,"checkedMs":null,"fileId":null,"base":null,"remoteId":null})"},
      {R"( {"op":"mkdir","relPath":"m"} )", R"({"op":"mkdir","relPath":"m","fileId":null})"},
      {R"({"op":"mkdir","relPath":"m","fileId":null})", R"({"op":"mkdir","relPath":"m","fileId":null})"},
      {R"({"op":"mkdir","relPath":"m","fileId":[0,"007"]})", R"({"op":"mkdir","relPath":"m","fileId":[0,"007"]})"},
      // Refused.
      {R"({"op":"mkdir","fileId":null})", "error"},                             // no relPath
      {R"({"op":"move","from":"a","to":"b"})", "error"},                         // no isFolder
      {R"({"op":"move","from":"a","to":"b","isFolder":null})", "error"},         // required, null
      {R"({"relPath":"x","isFolder":true})", "error"},                           // no op
      {R"({"op":"rename","relPath":"x"})", "error"},                             // unknown kind
      {R"({"op":7,"relPath":"x","isFolder":true})", "error"},                    // op not a string
      {R"({"op":"delete","relPath":"x","relPath":"y","isFolder":true})", "error"},  // repeated
      {R"({"op":"delete","op":"delete","relPath":"x","isFolder":true})", "error"},
      {R"({"op":"delete","relPath":true,"isFolder":true})", "error"},            // boolean relPath
      {R"({"op":"upload","relPath":"n","spool":"/s","sha256":"0","size":-1})", "error"},
      {R"({"op":"upload","relPath":"n","spool":"/s","sha256":"0","size":1.5})", "error"},
      {R"({"op":"upload","relPath":"n","spool":"/s","sha256":"0","size":18446744073709551616})", "error"},
      {R"({"op":"upload","relPath":"n","spool":"/s","sha256":"0","size":"3"})", "error"},
      {R"({"op":"upload","relPath":"n","spool":"/s","sha256":"0","size":3,"mtimeMs":9223372036854775808})", "error"},
      {R"({"op":"mkdir","relPath":"m","fileId":[1,123]})", "error"},             // index not text
      {R"({"op":"mkdir","relPath":"m","fileId":[-1,"1"]})", "error"},
      {R"({"op":"mkdir","relPath":"m","fileId":[1]})", "error"},
      {R"({"op":"mkdir","relPath":"m","fileId":"1:2"})", "error"},
      {R"(["op","mkdir"])", "error"},
      {"not json", "error"},
      {R"({"op":"mkdir","relPath":"m"} x)", "error"},
  };
  for (const auto& c : cases) {
    const std::string got = read_back(c.text);
    // For refused texts the wording is left open here; that they are refused is all that counts.
    if (c.want == "error") {
      EXPECT_TRUE(got.starts_with("error")) << c.text << " -> " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.text;
    }
  }
}

TEST(OpRecordTest, ErrorsNeverQuoteTheDocument) {
  const std::string secret = "s3cr3t-token-value";
  // The marker stands in four places: as an unknown kind, in a valid member ahead of a bad one, in
  // a valid member beside a bad flag, and as a whole text that is not JSON. Each takes a different
  // way to the error.
  const std::string texts[] = {
      R"({"op":")" + secret + R"(","relPath":"x"})",
      R"({"op":"move","from":")" + secret + R"(","to":1,"isFolder":true})",
      R"({"op":"delete","relPath":")" + secret + R"(","isFolder":"yes"})",
      secret,
  };
  for (const auto& text : texts) {
    auto op = Op::deserialize(text);
    ASSERT_FALSE(op);
    EXPECT_TRUE(op.error().is<error::Json>());
    EXPECT_EQ(op.error().debug().find(secret), std::string::npos) << op.error().debug();
    EXPECT_EQ(op.error().display().find(secret), std::string::npos);
  }
  // The message still helps, because it lists the accepted kinds instead of quoting the one it was
  // given.
  auto kind = Op::deserialize(R"({"op":"x"})");
  ASSERT_FALSE(kind);
  EXPECT_NE(kind.error().debug().find("upload, mkdir, move, delete"), std::string::npos) << kind.error().debug();
}

TEST(RemoteEntryRecordTest, BothWays) {
  // These member names use underscores, unlike those of Op, so the two formats must not be mixed
  // up. The size is again the largest unsigned 64-bit value and must not pass through a
  // floating-point number.
  const RemoteEntry file{"Docs/a.pdf", "f1", false, 18446744073709551615ULL, "ab", "v2"};
  EXPECT_EQ(file.serialize(),
            R"({"rel_path":"Docs/a.pdf","id":"f1","is_folder":false,"size":18446744073709551615,"sha256":"ab","version":"v2"})");
  const RemoteEntry folder{"Docs", std::nullopt, true, 0, std::nullopt, std::nullopt};
  EXPECT_EQ(folder.serialize(), R"({"rel_path":"Docs","id":null,"is_folder":true,"size":0,"sha256":null,"version":null})");
  // value() throws on an error, so a text that cannot be read back fails the test here too.
  for (const auto& entry : {file, folder}) EXPECT_EQ(RemoteEntry::deserialize(entry.serialize()).value(), entry);

  // Written directly, the same text as the document writer's, also for texts that need escaping or
  // repairing.
  for (const RemoteEntry& entry :
       {RemoteEntry{"Été/\"a\"\\b\n\x01.txt", "f\t1", false, 3, std::nullopt, "v\x7f"},
        RemoteEntry{"bad\xff/x", "f2", false, 1, "ab", std::nullopt},
        RemoteEntry{"a", "id\xc3", true, 0, std::nullopt, std::nullopt}}) {
    // The ordered variant keeps members in the order they are assigned; the plain json type sorts
    // them by name and would give a different text. The assignments below must therefore follow
    // the record's own order.
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    // An absent text has to become an explicit null, because leaving the member out would change
    // the expected text.
    auto text_or_null = [](const std::optional<std::string>& t) {
      return t ? nlohmann::ordered_json(*t) : nlohmann::ordered_json(nullptr);
    };
    o["rel_path"] = entry.rel_path;
    o["id"] = text_or_null(entry.id);
    o["is_folder"] = entry.is_folder;
    o["size"] = entry.size;
    o["sha256"] = text_or_null(entry.sha256);
    o["version"] = text_or_null(entry.version);
    // The entries hold quotes, a backslash, control characters, a byte that is invalid in UTF-8
    // and a sequence cut off at its end. Comparing with the general writer keeps both in step on
    // escapes and replacements.
    EXPECT_EQ(entry.serialize(), util::write_compact(o)) << entry.rel_path;
  }

  // Optional members may be missing; unknown ones are skipped.
  auto bare = RemoteEntry::deserialize(R"({"size":4,"is_folder":false,"rel_path":"x","more":null})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, (RemoteEntry{"x", std::nullopt, false, 4, std::nullopt, std::nullopt}));

  // In turn: no size, no is_folder, an id that is a number, and a size given twice with different
  // values, where accepting either one would be a guess.
  for (const char* bad : {R"({"rel_path":"x","is_folder":false})", R"({"rel_path":"x","size":1})",
                          R"({"rel_path":"x","is_folder":false,"size":1,"id":3})",
                          R"({"rel_path":"x","is_folder":false,"size":1,"size":2})"}) {
    EXPECT_FALSE(RemoteEntry::deserialize(bad)) << bad;
  }
}

TEST(RightsRecordTest, BothWays) {
  // The three flags are in the order view, upload, delete, which is easy to confuse in a
  // positional initializer: true, false, true grants view and delete.
  EXPECT_EQ((Rights{true, false, true}).serialize(), R"({"view":true,"upload":false,"delete":true})");
  EXPECT_EQ(Rights::deserialize(R"({"view":true,"upload":false,"delete":true,"x":1})").value(),
            (Rights{true, false, true}));
  EXPECT_EQ(Rights::deserialize(R"({"delete":false,"upload":true,"view":false})").value(), (Rights{false, true, false}));
  // A missing right is an error and does not count as false, so an incomplete answer cannot pass
  // for a refusal of that right.
  auto missing = Rights::deserialize(R"({"view":true,"upload":false})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().debug().find("missing field"), std::string::npos) << missing.error().debug();
  // The text "true" is not converted to a boolean.
  EXPECT_FALSE(Rights::deserialize(R"({"view":"true","upload":false,"delete":false})"));
  EXPECT_FALSE(Rights::deserialize(R"({"view":true,"view":true,"upload":false,"delete":false})"));
}

}  // namespace
}  // namespace quelt::drive::remote
