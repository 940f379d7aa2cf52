// test-label: net
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "ffi/update.hpp"
#include "support/eventually.hpp"
#include "support/facade_world.hpp"
#include "support/files.hpp"
#include "update/updater.hpp"
#include "util/sha256.hpp"

namespace quelt::ffi {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quelt::test::Response;
using test_world::World;

constexpr const char* kFeed = "/linux/stable/manifest.json";
constexpr const char* kAppImage = "/linux/stable/Quelt-0.2.0.AppImage";

// The url is relative, so it resolves next to the feed and lands on kAppImage. Size and digest are
// computed from the bytes the route serves; change one side alone and the download no longer
// matches its manifest.
std::string manifest(const std::string& bytes) {
  return R"({"schema":1,"version":"0.2.0","appimage":{"url":"Quelt-0.2.0.AppImage","size":)" +
         std::to_string(bytes.size()) + R"(,"sha256":")" + util::sha256_hex(bytes) + "\"}}";
}

// A reply awaited from the test, checked to run on the main loop.
struct PendingCheck {
  // Shared with the reply callback, so a reply that comes after this struct is gone still has a
  // promise to fulfil. It must be declared before the future taken from it.
  std::shared_ptr<std::promise<UpdateCheck>> promise = std::make_shared<std::promise<UpdateCheck>>();
  std::future<UpdateCheck> future = promise->get_future();

  UpdateReply reply(const quelt::test::MainLoop& loop) {
    return [p = promise, id = loop.id()](UpdateCheck out) {
      EXPECT_EQ(std::this_thread::get_id(), id);
      p->set_value(std::move(out));
    };
  }
  UpdateCheck get() {
    // Blocks the test thread while the main loop runs on its own; the bound turns a lost reply
    // into a failed test instead of a hang.
    if (future.wait_for(40s) != std::future_status::ready) throw std::runtime_error("no reply");
    return future.get();
  }
};

struct UpdateWorld : World {
  fs::path target = temp.path() / "app" / "Quelt_Desktop.AppImage";

  UpdateWorld() {
    fs::create_directories(target.parent_path());
    quelt::test::write_bytes(target, "running");
  }
  std::shared_ptr<update::Updater> updater() {
    // 0.1.3 is older than the manifest's 0.2.0, which gives the check something to download.
    return *update::Updater::create(target, service.url(kFeed), *update::Version::parse("0.1.3"));
  }
  // Staged and partial files sit beside the target under names that start with a dot, while the
  // target's own name does not, so one dotted entry means a leftover.
  bool clean() const {
    for (const auto& entry : fs::directory_iterator(target.parent_path()))
      if (entry.path().filename().string().starts_with(".")) return false;
    return true;
  }
};

TEST(FfiUpdateTest, ACheckStagesTheUpdateWithoutAnAccountAndAnswersOnTheMainThread) {
  UpdateWorld world;
  const std::string bytes(300'000, 'q');
  world.service.route("GET", kFeed, Response::json(200, manifest(bytes)));
  world.service.route("GET", kAppImage, Response::text(200, bytes, "application/octet-stream"));
  auto updater = world.updater();

  PendingCheck pending;
  update_check(*world.facade, updater, pending.reply(world.loop));
  auto out = pending.get();
  // There are two levels here: the outer one holds the error of a failed check, the inner one is
  // empty when there is no update.
  ASSERT_TRUE(out && *out) << (out ? "none" : out.error().display());
  EXPECT_EQ((*out)->path, world.target.parent_path() / ".Quelt_Desktop.AppImage.update-0.2.0");
  EXPECT_EQ(quelt::test::read_bytes((*out)->path), bytes);
  EXPECT_EQ(updater->ready(), **out);

  // A failure comes back as it is.
  world.service.route("GET", kFeed, Response::empty(503));
  PendingCheck failed;
  update_check(*world.facade, updater, failed.reply(world.loop));
  auto refused = failed.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "serveur des mises à jour : HTTP 503");
}

TEST(FfiUpdateTest, ACheckCutShortByTheFacadeGoingAnswersInterruptedAndLeavesNoPartialFile) {
  UpdateWorld world;
  const std::string bytes(4 << 20, 'q');
  world.service.route("GET", kFeed, Response::json(200, manifest(bytes)));
  auto stream = std::make_shared<quelt::test::BodyStream>();
  world.service.route("GET", kAppImage, Response::streaming(200, "application/octet-stream", stream));
  auto updater = world.updater();

  PendingCheck pending;
  update_check(*world.facade, updater, pending.reply(world.loop));
  // Wait for the download to open, then for 2 of its 4 MiB to be counted, so that the facade goes
  // in the middle of a transfer. Cut earlier, the checks below could pass with no partial file
  // ever written.
  ASSERT_TRUE(stream->wait_until_open(20s));
  stream->send(bytes.substr(0, 2 << 20));
  ASSERT_TRUE(quelt::test::eventually([&] {
    auto progress = updater->progress();
    return progress && progress->received == (2u << 20);
  }));
  // The test's own pointer keeps the updater alive, so ready() can still be asked afterwards.
  world.facade.reset();
  auto out = pending.get();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(), "fichier : interrompu");
  // Polled, as the reply may arrive before the partial file is removed.
  EXPECT_TRUE(quelt::test::eventually([&] { return world.clean(); }));
  EXPECT_EQ(updater->ready(), std::nullopt);
}

}  // namespace
}  // namespace quelt::ffi
