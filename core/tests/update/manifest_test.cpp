/*
 * Checks how an update manifest is read, which addresses it may name and how update errors are
 * worded. A JSON body and the address of its feed go into parse_manifest(), which gives either the
 * fields with the AppImage address resolved, or a refusal with a precise text. The helpers build a
 * valid document that a test can alter in one place, and refusal() reduces a result to its text so
 * that tables can compare it. The last tests cover the error type and the hex form of digests.
 */
#include "update/manifest.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "update/update_error.hpp"

namespace quelt::update {
namespace {

// 64 lower-case hex digits, the form in which a parsed digest is expected.
const std::string kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kFeed = "https://download.quelt.fr/linux/stable/manifest.json";

// The text must be a valid address, since the result of the parse is dereferenced without a check.
url::Url feed(const std::string& text = kFeed) {
  return *url::Url::parse(text);
}

std::string document(const std::string& version = "0.2.0", const std::string& appimage_extra = "",
                     const std::string& top_extra = "") {
  return R"({"schema":1,"version":")" + version + R"(",)" + top_extra +
         R"("appimage":{"url":"Quelt.AppImage","size":10,"sha256":")" + kDigest + "\"" + appimage_extra +
         "}}";
}

// Returns the text of the refusal without its display prefix, or "accepted", which matches none of
// the expected texts and so fails the comparison in the caller.
std::string refusal(const std::string& body, const std::string& feed_text = kFeed) {
  auto parsed = parse_manifest(body, feed(feed_text));
  if (parsed) return "accepted";
  EXPECT_TRUE(parsed.error().is<UpdateError::Manifest>());
  return parsed.error().get<UpdateError::Manifest>()->text;
}

TEST(UpdateManifestTest, ReadsAMinimalDocumentAndResolvesTheAddressBesideTheFeed) {
  auto parsed = parse_manifest(document(), feed());
  ASSERT_TRUE(parsed) << parsed.error().display();
  EXPECT_EQ(parsed->version, *Version::parse("0.2.0"));
  // The relative name replaces the last segment of the feed's path, manifest.json.
  EXPECT_EQ(parsed->url, "https://download.quelt.fr/linux/stable/Quelt.AppImage");
  EXPECT_EQ(parsed->size, 10u);
  EXPECT_EQ(parsed->sha256, kDigest);
  // The informational texts may be absent and are then empty.
  EXPECT_EQ(parsed->build, "");
  EXPECT_EQ(parsed->published_at, "");
}

// Also shows that the order of keys is free and that unknown keys are ignored at both levels.
TEST(UpdateManifestTest, CarriesTheInformationalTextsAndLowersTheDigest) {
  std::string upper = kDigest;
  // The cast to unsigned char is required, as toupper is undefined for negative values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string body = R"({"published_at":"2026-12-01","build":"412","schema":1,"extra":{"x":[1]},)"
                           R"("version":"1.0.0-rc.1","appimage":{"sha256":")" +
                           upper + R"(","size":18446744073709551615,"url":"/other/Q.AppImage","more":true}})";
  auto parsed = parse_manifest(body, feed());
  ASSERT_TRUE(parsed) << parsed.error().display();
  EXPECT_EQ(parsed->sha256, kDigest);
  EXPECT_EQ(parsed->build, "412");
  EXPECT_EQ(parsed->published_at, "2026-12-01");
  // The largest unsigned 64-bit number, which would lose digits if it were read as a
  // floating-point value.
  EXPECT_EQ(parsed->size, 18446744073709551615u);
  // A path that starts with a slash replaces the feed's whole path and keeps its host.
  EXPECT_EQ(parsed->url, "https://download.quelt.fr/other/Q.AppImage");
  EXPECT_EQ(parsed->version.pre, "rc.1");
}

// When a body has several faults, the text tells which rule was checked first.
TEST(UpdateManifestTest, RefusesEachFaultWithItsTextInTheCheckingOrder) {
  struct Case {
    std::string body;
    std::string text;  // "json : " alone: any reading error
  };
  const std::string d = kDigest;
  // The order is reading, schema, version, size, digest, address. The rows with several faults
  // prove it: schema 2 with a bad version, size and digest reports the schema, and the same body
  // with schema 1 reports the version. The reading errors include a repeated key, a number beyond
  // 32 bits for the schema (4294967296 is 2^32) and a size written 1.0. The digest rows have 63
  // digits, 65 digits, and 64 characters with a g.
  const std::vector<Case> cases = {
      {"", "json : "},
      {"[]", "json : "},
      {R"({"schema":1,"schema":1,"version":"0.2.0","appimage":{"url":"a","size":1,"sha256":")" + d + "\"}}",
       "json : "},
      {R"({"version":"0.2.0","appimage":{"url":"a","size":1,"sha256":")" + d + "\"}}", "json : "},
      {R"({"schema":"1","version":"0.2.0","appimage":{"url":"a","size":1,"sha256":")" + d + "\"}}",
       "json : "},
      {R"({"schema":-1,"version":"0.2.0","appimage":{"url":"a","size":1,"sha256":")" + d + "\"}}", "json : "},
      {R"({"schema":4294967296,"version":"0.2.0","appimage":{"url":"a","size":1,"sha256":")" + d + "\"}}",
       "json : "},
      {document("0.2.0", "", R"("build":412,)"), "json : "},
      {document("0.2.0", "", R"("published_at":null,)"), "json : "},
      {R"({"schema":1,"version":"0.2.0","appimage":{"url":"a","size":1.0,"sha256":")" + d + "\"}}",
       "json : "},
      {R"({"schema":1,"version":"0.2.0","appimage":{"url":"a","size":1}})", "json : "},
      {R"({"schema":1,"version":2,"appimage":{"url":"a","size":1,"sha256":")" + d + "\"}}", "json : "},
      {R"({"schema":1,"version":"0.2.0","appimage":[]})", "json : "},
      // A reading error comes before any rule: schema 2 with a missing key is a reading error.
      {R"({"schema":2,"version":"0.2.0","appimage":{"url":"a","size":1}})", "json : "},
      {R"({"schema":2,"version":"x","appimage":{"url":"a","size":0,"sha256":"z"}})", "schema 2 inconnu"},
      {R"({"schema":1,"version":"x","appimage":{"url":"a","size":0,"sha256":"z"}})",
       "version qui n'est pas X.Y.Z"},
      {R"({"schema":1,"version":"1.2.3","appimage":{"url":"::","size":0,"sha256":"z"}})", "taille nulle"},
      {R"({"schema":1,"version":"1.2.3","appimage":{"url":"::","size":1,"sha256":")" + d.substr(1) + "\"}}",
       "sha256 qui n'est pas 64 hex"},
      {R"({"schema":1,"version":"1.2.3","appimage":{"url":"a","size":1,"sha256":")" + d + "0\"}}",
       "sha256 qui n'est pas 64 hex"},
      {R"({"schema":1,"version":"1.2.3","appimage":{"url":"a","size":1,"sha256":")" + d.substr(1) + "g\"}}",
       "sha256 qui n'est pas 64 hex"},
      {R"({"schema":1,"version":"1.2.3","appimage":{"url":"http://[::1","size":1,"sha256":")" + d + "\"}}",
       "adresse de l'AppImage"},
      {R"({"schema":1,"version":"1.2.3","appimage":{"url":"http://example.org/a","size":1,"sha256":")" + d +
           "\"}}",
       "adresse qui n'est pas https://"},
      {R"({"schema":1,"version":"1.2.3","appimage":{"url":"ftp://example.org/a","size":1,"sha256":")" + d +
           "\"}}",
       "adresse qui n'est pas https://"},
      // The staged file is named after the version: a label that leaves the folder is no version.
      {document("1.2.3-x/../../evil"), "version qui n'est pas X.Y.Z"},
      {document(R"(1.2.3-a\u0000b)"), "version qui n'est pas X.Y.Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string got = refusal(c.body);
    // The prefix is 7 characters long, so a longer text is required to prove that a reason follows
    // it.
    if (c.text == "json : ")
      EXPECT_TRUE(got.starts_with("json : ") && got.size() > 7) << got;
    else
      EXPECT_EQ(got, c.text);
  }
}

// The message gives the key and the expected type but does not repeat the value found, here 412.
TEST(UpdateManifestTest, ReadingErrorsNameThePlaceNotTheContent) {
  EXPECT_EQ(refusal(document("0.2.0", "", R"("build":412,)")),
            "json : invalid type for \"build\": expected a string");
  EXPECT_EQ(refusal(R"({"schema":1,"version":"0.2.0"})"), "json : missing field \"appimage\"");
}

TEST(UpdateManifestTest, AcceptsHttpsAndPlainHttpOnlyToTheLoopbackNames) {
  struct Case {
    const char* address;
    bool accepted;
  };
  const Case cases[] = {
      {"https://download.quelt.fr/x", true},
      {"https://10.0.0.1:8443/x", true},
      {"http://localhost:8080/m.json", true},
      {"http://127.0.0.1:1/m", true},
      {"http://[::1]:9/m", true},
      {"http://LOCALHOST/m", true},
      {"http://example.org/m", false},
      {"http://192.168.1.2/m", false},
      {"http://10.0.0.1/m", false},
      {"http://127.0.0.2/m", false},
      {"http://localhost.example.org/m", false},
      {"ftp://localhost/m", false},
      {"file:///tmp/m.json", false},
      {"ws://localhost/m", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto address = url::Url::parse(c.address);
    // The refused addresses are well formed, so the refusal below comes from the rule and not from
    // the parser.
    ASSERT_TRUE(address);
    auto checked = check_url(*address);
    EXPECT_EQ(checked.has_value(), c.accepted);
    if (!checked) {
      EXPECT_EQ(checked.error().display(), "manifeste refusé : adresse qui n'est pas https://");
    }
  }
  // The AppImage address follows the same rule after resolution.
  auto local = parse_manifest(document(), feed("http://localhost:4000/feed/manifest.json"));
  ASSERT_TRUE(local);
  EXPECT_EQ(local->url, "http://localhost:4000/feed/Quelt.AppImage");
}

TEST(UpdateManifestTest, TheAppImageAddressFollowsTheFeedRule) {
  const std::string body =
      R"({"schema":1,"version":"0.2.0","appimage":{"url":"http://10.1.2.3/Q","size":1,"sha256":")" + kDigest +
      "\"}}";
  EXPECT_EQ(refusal(body, "http://127.0.0.1:8000/m.json"), "adresse qui n'est pas https://");
}

// Each kind of error has its own French prefix, and the text it carries follows unchanged.
TEST(UpdateErrorTest, TextForms) {
  struct Case {
    UpdateError error;
    std::string text;
  };
  const std::vector<Case> cases = {
      {UpdateError::Network{error::TransportError::make(error::TransportError::Kind::Connect, "refused")},
       "réseau : refused"},
      {UpdateError::Http{301}, "serveur des mises à jour : HTTP 301"},
      {UpdateError::manifest("trop long"), "manifeste refusé : trop long"},
      {UpdateError::rejected("sha256 différent"), "fichier de mise à jour refusé : sha256 différent"},
      {UpdateError::NotWritable{},
       "Mise à jour impossible : le dossier de l'application n'est pas modifiable"},
      {UpdateError::file("interrompu"), "fichier : interrompu"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

// These three codes mean that the folder cannot be changed by this user, which has its own
// message. Another failure, such as a full disk, stays a file error.
TEST(UpdateErrorTest, NotWritableOnlyForPermissionAndReadOnlyFileSystems) {
  EXPECT_TRUE(not_writable(error::IoError::from_errno(EACCES)).is<UpdateError::NotWritable>());
  EXPECT_TRUE(not_writable(error::IoError::from_errno(EPERM)).is<UpdateError::NotWritable>());
  EXPECT_TRUE(not_writable(error::IoError::from_errno(EROFS)).is<UpdateError::NotWritable>());
  auto other = not_writable(error::IoError::from_errno(ENOSPC));
  ASSERT_TRUE(other.is<UpdateError::File>());
  // The original code is kept, so a caller can still tell a full disk from other causes.
  EXPECT_EQ(other.get<UpdateError::File>()->error.raw_os_error(), ENOSPC);
}

TEST(UpdateErrorTest, HexIsTwoLowerCaseDigitsPerByte) {
  EXPECT_EQ(hex(""), "");
  // The length keeps the leading zero byte in the string. 0x0f must keep its leading zero, and
  // 0xff must not be extended as a negative char.
  EXPECT_EQ(hex(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
  EXPECT_EQ(hex("Az"), "417a");
}

}  // namespace
}  // namespace quelt::update
