// test-label: unit
#include "model/network.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace quelt::model::network {
namespace {

constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();

TEST(NetworkModelTest, ProxyIndexFollowsTheRowsOrderNotTheChoicesOrder) {
  EXPECT_EQ(proxy_index(ffi::ProxyChoice{ffi::ProxyChoice::System{}}), 0u);
  EXPECT_EQ(proxy_index(ffi::ProxyChoice{ffi::ProxyChoice::None{}}), 1u);
  EXPECT_EQ(proxy_index(ffi::ProxyChoice{ffi::ProxyChoice::Manual{"http://p:3128", "ana"}}), 2u);
  EXPECT_EQ(kProxyOptions[proxy_index(ffi::ProxyChoice{ffi::ProxyChoice::None{}})].title, "Aucun");
  EXPECT_EQ(proxy_subtitle(0), "Celui de votre système (HTTPS_PROXY, HTTP_PROXY, NO_PROXY)");
  EXPECT_EQ(proxy_subtitle(1), "Connexion directe, sans proxy");
  EXPECT_EQ(proxy_subtitle(2), "Un proxy http(s) ou socks5 que vous indiquez");
  EXPECT_EQ(immediate_choice(0), ffi::ProxyChoice{ffi::ProxyChoice::System{}});
  EXPECT_EQ(immediate_choice(1), ffi::ProxyChoice{ffi::ProxyChoice::None{}});
  EXPECT_EQ(immediate_choice(2), std::nullopt) << "manual waits for its fields";
}

TEST(NetworkModelTest, AStoredLimitShowsInTenthsOfAMegabyteRoundedHalfAway) {
  struct Case {
    std::optional<std::uint64_t> limit;
    double shown;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 2.0},     {1'250'000, 1.3},        {1'249'999, 1.2}, {1'150'000, 1.2},
      {1'050'000, 1.1},        {10'000, 0.0},           {50'000, 0.1},    {2'000'000, 2.0},
      {1'000'000'000, 1000.0}, {5'000'000'000, 5000.0},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(limit_value(c.limit), c.shown) << (c.limit ? std::to_string(*c.limit) : "none");
  }
}

TEST(NetworkModelTest, AShownValueSendsWholeTenthsOfAMegabyteSaturating) {
  struct Case {
    double value;
    std::uint64_t bytes;
  };
  const std::vector<Case> cases = {
      {2.0, 2'000'000},
      {1.3, 1'300'000},
      {1.25, 1'300'000},  // half-way rounds up
      {0.1, 100'000},
      {0.0, 100'000},  // below the floor
      {-4.0, 100'000},
      {1000.0, 1'000'000'000},
      {1e13, 10'000'000'000'000'000'000u},
      {1e14, kMax},  // the product overflows
      {1e30, kMax},  // the count itself overflows
      {std::numeric_limits<double>::infinity(), kMax},
      {std::nan(""), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(limit_bytes(c.value), c.bytes) << c.value;
  EXPECT_EQ(limit_of(true, 2.0), 2'000'000u);
  EXPECT_EQ(limit_of(false, 2.0), std::nullopt);
}

TEST(NetworkModelTest, AManualProxyKeepsWhatWasTypedOrGivesTheCoresSentence) {
  for (const char* address :
       {"", "   ", "http://ana:secret@proxy.local:3128", "proxy.local:3128", "http://proxy.local:3128/chemin",
        "http://proxy local:3128", "ftp://proxy.local"}) {
    auto manual = manual_proxy(address, "ana", "pw");
    ASSERT_FALSE(manual.has_value()) << address;
    const auto sentence = ffi::proxy_url_problem(address);
    ASSERT_TRUE(sentence.has_value()) << address;
    EXPECT_EQ(manual.error(), *sentence) << address;
    EXPECT_FALSE(manual.error().empty());
  }

  struct Case {
    const char* user;
    const char* password;
    std::optional<std::string> sent_user;
    std::optional<std::string> sent_password;
  };
  const std::vector<Case> cases = {
      {"", "", std::nullopt, std::nullopt},
      {" \t ", "", std::nullopt, std::nullopt},      // a blank user name is none
      {" ana ", " s3 cret ", " ana ", " s3 cret "},  // both as typed
      {"ana", "", "ana", std::nullopt},              // an empty password keeps the stored one
  };
  for (const auto& c : cases) {
    auto manual = manual_proxy("http://proxy.local:3128", c.user, c.password);
    ASSERT_TRUE(manual.has_value()) << c.user;
    EXPECT_EQ(manual->choice,
              (ffi::ProxyChoice{ffi::ProxyChoice::Manual{"http://proxy.local:3128", c.sent_user}}));
    EXPECT_EQ(manual->password, c.sent_password);
  }
}

TEST(NetworkModelTest, OnlyANonEmptyAddressIsCheckedWhileTyped) {
  EXPECT_EQ(typing_problem(""), std::nullopt);
  EXPECT_EQ(typing_problem("socks5://proxy.local:1080"), std::nullopt);
  EXPECT_EQ(typing_problem(" "), ffi::proxy_url_problem(" "));
  EXPECT_TRUE(typing_problem("http://a:b@proxy.local").has_value());
}

TEST(NetworkModelTest, TheSessionGroupShowsForMemoryOrFileOnly) {
  using P = ffi::SessionPersistence;
  struct Case {
    bool signed_in;
    bool offered;
    P persistence;
    bool shown;
  };
  const std::vector<Case> cases = {
      {true, true, P::Memory, true},   {true, true, P::File, true},     {true, true, P::Keychain, false},
      {false, true, P::Memory, false}, {true, false, P::Memory, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(session_group_shown(c.signed_in, c.offered, c.persistence), c.shown)
        << c.signed_in << c.offered << static_cast<int>(c.persistence);

  EXPECT_EQ(session_row(P::Memory).title, "Session non mémorisée");
  EXPECT_EQ(session_row(P::File).title, "Session gardée dans un fichier");
  EXPECT_EQ(session_row_after(true), session_row(P::File));
  EXPECT_EQ(session_row_after(false).title, "Session non mémorisée");
  EXPECT_EQ(session_row_after(false).subtitle,
            "Le fichier est supprimé : vous resterez connecté jusqu'à la fermeture de Quelt Desktop.");
}

}  // namespace
}  // namespace quelt::model::network
