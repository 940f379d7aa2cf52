/*
 * Checks that an update offer is accepted only with the publisher's Ed25519 signature over one
 * line of text that joins version, size and digest. Signers made on the spot sign that line, and
 * the public key goes through SigningKey::parse before check_signature compares key, signature and
 * manifest. A refusal is judged by its exact display text, so a missing signature stays distinct
 * from a wrong one.
 */
#include "update/signature.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "support/ed25519_signer.hpp"
#include "util/base64.hpp"

namespace quelt::update {
namespace {

using test::Ed25519Signer;

const std::string kSignedDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

Manifest offered(const std::string& version = "0.2.0") {
  Manifest m;
  m.version = *Version::parse(version);
  m.url = "https://download.quelt.fr/linux/stable/Q.AppImage";
  m.sha256 = kSignedDigest;
  m.size = 1234;
  return m;
}

TEST(UpdateSignatureTest, TheSignedTextBindsVersionSizeAndDigest) {
  EXPECT_EQ(signed_text(*Version::parse("0.2.0-rc.1"), 1234, kSignedDigest),
            "Quelt Desktop AppImage 0.2.0-rc.1 1234 " + kSignedDigest);
}

TEST(UpdateSignatureTest, OnlyTheKeysSignatureOfThisOfferPasses) {
  Ed25519Signer publisher;
  Ed25519Signer other;
  const auto key = *SigningKey::parse(publisher.public_key_base64());
  Manifest m = offered();
  const std::string good = publisher.sign_base64(signed_text(m.version, m.size, m.sha256));

  struct Case {
    std::string name;
    std::optional<std::string> signature;
    Manifest manifest;
    std::string text;  // empty: accepted
  };
  Manifest older = offered("0.1.0");
  Manifest bigger = offered();
  // One byte more than the signed 1234, so the otherwise genuine signature covers a different text
  // and must fail.
  bigger.size = 1235;
  const Case cases[] = {
      {"signed", good, m, ""},
      {"absent", std::nullopt, m, "manifeste refusé : signature absente"},
      {"another key", other.sign_base64(signed_text(m.version, m.size, m.sha256)), m,
       "manifeste refusé : signature invalide"},
      {"another version", good, older, "manifeste refusé : signature invalide"},
      {"another size", good, bigger, "manifeste refusé : signature invalide"},
      {"not base64", "not base64!", m, "manifeste refusé : signature invalide"},
      {"empty", "", m, "manifeste refusé : signature invalide"},
      {"truncated", good.substr(0, 40), m, "manifeste refusé : signature invalide"},
  };
  // Copied by value because the table is const and each round writes the row's signature into its
  // manifest.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    c.manifest.signature = c.signature;
    auto checked = check_signature(c.manifest, key);
    if (c.text.empty()) {
      EXPECT_TRUE(checked);
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().display(), c.text);
    }
  }
}

TEST(UpdateSignatureTest, AKeyIsTheBase64OfThirtyTwoBytes) {
  EXPECT_TRUE(SigningKey::parse(util::base64_encode(std::string(32, 'k'))));
  EXPECT_FALSE(SigningKey::parse(util::base64_encode(std::string(31, 'k'))));
  EXPECT_FALSE(SigningKey::parse(util::base64_encode(std::string(33, 'k'))));
  EXPECT_FALSE(SigningKey::parse(""));
  // The encoded key itself is valid here; the leading space alone must make parse refuse it, so
  // callers cannot count on trimming.
  EXPECT_FALSE(SigningKey::parse(" " + util::base64_encode(std::string(32, 'k'))));
}

}  // namespace
}  // namespace quelt::update
