/*
 * Registers canned answers for the steps of a sign-in, so that a client can go from the metadata
 * to the list of organisations.
 */
#include "support/sign_in_routes.hpp"

#include "support/sign_in.hpp"

namespace quelt::test {

void route_sign_in(FakeService& service, const std::string& organisations) {
  service.route("GET", "/.well-known/oauth-authorization-server",
                Response::json(200, R"({"issuer":")" + service.base_url() + R"(","authorization_endpoint":")" +
                                        service.url("/authorize") + R"("})"));
  // The caller's state is sent back unchanged, since an OAuth client compares it with the one it
  // sent.
  service.route("GET", "/authorize", [](const RecordedRequest& r) {
    return Response::empty(302).with_header("Location", r.param("redirect_uri").value_or("") +
                                                            "?code=c1&state=" + r.param("state").value_or(""));
  });
  service.route("POST", "/oauth/token", Response::json(200, token_json(jwt_for("u1"), "r2")));
  service.route("GET", "/v1/users/u1/organisations", Response::json(200, organisations));
}

}  // namespace quelt::test
