/*
 * Checks the verifier, challenge and state values of a PKCE login: first a published example with
 * fixed octets, then repeated random generation, where form, decoded length and uniqueness are
 * tested.
 */
#include "pkce.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "util/base64.hpp"

namespace quelt::pkce {
namespace {

bool url_safe(const std::string& text) {
  return text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
         std::string::npos;
}

TEST(PkceTest, ChallengeMatchesTheRfcExample) {
  // RFC 7636, appendix B: the verifier is the encoding of these 32 octets.
  const std::vector<std::uint8_t> octets{116, 24,  223, 180, 151, 153, 224, 37,  79,  250, 96,
                                         125, 216, 173, 187, 186, 22,  212, 37,  77,  105, 214,
                                         191, 240, 91,  88,  5,   88,  83,  132, 141, 121};
  const std::string verifier = util::base64url_encode(octets);
  EXPECT_EQ(verifier, "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
  // The S256 challenge hashes the ASCII characters of the verifier, not the 32 octets behind it;
  // hashing the octets would give another value.
  EXPECT_EQ(Pkce::challenge(verifier), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(PkceTest, VerifiersAndStatesAreFreshUrlSafe32ByteValues) {
  // Verifiers and states share one set, so a state equal to some verifier would fail as well as a
  // repeat of its own kind.
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const auto pkce = Pkce::generate();
    const auto state = random_state();
    for (const auto& value : {pkce.verifier(), state, Pkce::challenge(pkce.verifier())}) {
      SCOPED_TRACE(value);
      // 32 bytes are 256 bits; at 6 bits a character that takes 43 characters, with no padding.
      EXPECT_EQ(value.size(), 43u);
      EXPECT_TRUE(url_safe(value));
      const auto bytes = util::base64_decode(value, util::Base64Alphabet::Url);
      ASSERT_TRUE(bytes.has_value());
      EXPECT_EQ(bytes->size(), 32u);
    }
    EXPECT_TRUE(seen.insert(pkce.verifier()).second);
    EXPECT_TRUE(seen.insert(state).second);
  }
}

}  // namespace
}  // namespace quelt::pkce
