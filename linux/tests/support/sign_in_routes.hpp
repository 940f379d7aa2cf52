// The fake service as the authorization server and API of a sign-in: its metadata, an authorization
// page that sends the browser straight back to the loopback callback, a token endpoint giving user
// u1's tokens, and u1's organisations. Shared by the session tests and benches of the shell and of
// the real program.
#pragma once

#include <string>

#include "support/fake_service.hpp"

namespace quelt::test {

inline constexpr const char* kOneOrganisation = R"([{"id":"o1","label":"Ferme des Saules"}])";

void route_sign_in(FakeService& service, const std::string& organisations = kOneOrganisation);

}  // namespace quelt::test
