// test-label: net
// The waiting operations of the organisation drive's store before its back-end: they fail at once
// and send nothing. (The source's back-end has landed: core/tests/drive/remote/source_test.cpp.)
#include <gtest/gtest.h>

#include "datadir.hpp"
#include "drive/remote/zovovu.hpp"
#include "support/session_world.hpp"

namespace quelt::drive::remote {
namespace {

using namespace std::chrono_literals;

// Awaits the operations one after another and records one text for each, in the order the expected
// vector uses. The parameters are taken by value so that the coroutine frame owns them across
// every suspension.
asio::awaitable<std::vector<std::string>> every_waiting_operation(std::shared_ptr<RemoteDrive> store, api::Api api,
                                                                   UploadStore uploads) {
  std::vector<std::string> out;
  const Op op{Op::Mkdir{"a", std::nullopt}};
  // Building the action is not one of the waiting operations: it must succeed, because send needs
  // its result. A failure returns a single element, which cannot equal the seven expected.
  auto action = store->action(op, {});
  if (!action) co_return std::vector<std::string>{"action failed"};
  const RemoteEntry entry{"a", "f1", false, 1, std::nullopt, "v"};
  const api::Transfer transfer;
  const ListedReporter listed;
  auto resolved = co_await store->resolve_root_path(api);
  out.push_back(test::describe(resolved));
  auto rights = co_await store->rights(api, false);
  out.push_back(test::describe(rights));
  const std::string under;
  auto walked = co_await store->walk(api, under, listed);
  out.push_back(test::describe(walked));
  const std::optional<std::string> cursor;
  auto feed = co_await store->changes(api, cursor);
  out.push_back(test::describe(feed));
  // Accepts every chunk, so a failed fetch cannot be blamed on the sink.
  Sink sink = [](std::string_view) -> Result<void> { return {}; };
  auto fetched = co_await store->fetch_to(api, entry, sink, transfer);
  out.push_back(test::describe(fetched));
  auto sent = co_await store->send(api, *action, op, uploads, transfer);
  out.push_back(test::describe(sent));
  auto route = co_await store->upload_route(api);
  // Having no upload route is a normal answer here, not an error, so it is recorded as "none".
  out.push_back(route.value_or("none"));
  co_return out;
}

TEST(RemoteStoresTest, WaitingOperationsFailAtOnceBeforeTheirBackEnds) {
  test::World world;
  // Any request would be answered with a 200, so an operation that did send one would show up in
  // the request count instead of failing for lack of a route.
  world.service.set_fallback(test::Response::json(200, "{}"));
  api::Api api(world.open(test::tokens_of("a0", "r0", 1h)));
  UploadStore uploads(std::make_shared<LockedConnection>(datadir::open_state(world.dir).value()));

  const auto zadedo = test::run(*world.runtime, every_waiting_operation(ZovovuRazed::create("O", "S", "root", "/"),
                                                                        api, uploads));
  const std::string refused_zadedo = "InvalidInput:opération du Drive Zadedo pas encore disponible";
  // Six refusals with identical text, then the missing route. The message is compared whole, so
  // rewording it breaks this test.
  EXPECT_EQ(zadedo, (std::vector<std::string>{refused_zadedo, refused_zadedo, refused_zadedo, refused_zadedo,
                                              refused_zadedo, refused_zadedo, "none"}));
  EXPECT_EQ(world.service.request_count(), 0u);
}

}  // namespace
}  // namespace quelt::drive::remote
