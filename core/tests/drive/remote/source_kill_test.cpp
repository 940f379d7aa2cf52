// test-label: net
// test-timeout: 600
// A resumable upload that survives its process being killed: a child process sends one new 40 MiB
// file attempt after attempt and is killed with SIGKILL at random moments, 20 times; a last child
// finishes. The source then holds the file byte for byte, and every range sent again carried the
// key of its first sending.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>

#include "datadir.hpp"
#include "drive/remote/helpers.hpp"
#include "drive/remote/source.hpp"
#include "support/fake_drive.hpp"
#include "support/kill_child.hpp"
#include "support/session_world.hpp"
#include "util/read_file.hpp"
#include "util/sha256.hpp"

namespace quelt::drive::remote {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSourceChildBase = "QUELT_KILL_CHILD_BASE";
constexpr const char* kSourceChildDir = "QUELT_KILL_CHILD_DIR";

// The child: attempts of the action whose files the parent wrote in the directory, until the
// queue would complete it. Exit 0 when done, 2 on an answer that is not a success.
TEST(SourceKillChild, Run) {
  const char* base = std::getenv(kSourceChildBase);
  const char* dir_text = std::getenv(kSourceChildDir);
  if (base == nullptr || dir_text == nullptr) GTEST_SKIP() << "run by SourceKillTest only";
  const std::filesystem::path dir(dir_text);
  const std::string key = util::read_file(dir / "key").value();
  const std::string path = util::read_file(dir / "path").value();
  const Op op = Op::deserialize(util::read_file(dir / "op").value()).value();

  auto runtime = test::make_runtime();
  auto store = std::make_shared<keychain::MemoryKeychain>();
  net::Settings settings;
  settings.proxy = net::ProxyMode::None{};
  // Paced, so that the kills fall during the ranges and not only after them.
  settings.upload_limit = 16 * 1024 * 1024;
  auto network = net::Network::with(std::nullopt, settings, store);
  auto session = session::Session::open(base, *keychain::entry_for(base), {"u1", "Ana", "Lopez", "ana@example.org"},
                                        dir / "account", {"2f1c6a9e-3b4d-4c5e-8f70-123456789abc", std::string("Poste")},
                                        test::tokens_of("a0", "r0", 1h), store, network);
  ASSERT_TRUE(session);
  api::Api api(*session);
  UploadStore uploads(std::make_shared<LockedConnection>(datadir::open_state(dir / "account").value()));
  auto source = SourceDrive::create("S", "/Docs");
  queue::Action action = queue::Action::make(queue::Method::put(), path, queue::Payload::none());
  action.key = key;
  test::send_until_done(*runtime, *source, api, action, op, uploads, *network);
}

pid_t spawn_source_child(const std::string& base, const std::filesystem::path& dir) {
  return test::spawn_self("SourceKillChild.Run", {{kSourceChildBase, base}, {kSourceChildDir, dir.string()}});
}

TEST(SourceKillTest, AResumableUploadSurvivesKills) {
  test::World world;
  test::FakeDrive drive(world.service);
  drive.add_source("S");
  drive.source_mkdir("S", "/Docs");

  std::string content(40 * 1024 * 1024, '\0');
  std::mt19937_64 random(20261214);
  for (std::size_t i = 0; i < content.size(); i += 8) {
    const std::uint64_t value = random();
    std::memcpy(content.data() + i, &value, 8);
  }
  const auto dir = world.temp.path() / "child";
  std::filesystem::create_directories(dir / "account");
  const auto spool = dir / "spool";
  std::ofstream(spool, std::ios::binary) << content;
  const Op op{Op::Upload{"big.bin", spool.string(), util::sha256_hex(content), content.size(), std::nullopt,
                         std::nullopt, std::nullopt, std::nullopt, std::nullopt}};
  const auto action = SourceDrive::create("S", "/Docs")->action(op, Target{}).value();
  std::ofstream(dir / "key") << action.key;
  std::ofstream(dir / "path") << action.path;
  std::ofstream(dir / "op") << op.serialize();

  ASSERT_TRUE(test::kill_then_finish([&] { return spawn_source_child(world.service.base_url(), dir); }, random,
                                     std::chrono::milliseconds(2000), 20));

  EXPECT_TRUE(drive.source_content("S", "/Docs/big.bin") == content) << "the file on the source differs";
  std::size_t ranges = 0;
  for (const auto& request : world.service.requests()) {
    if (request.method != "PUT") continue;
    ++ranges;
    const std::string offset = request.path.substr(request.path.rfind('/') + 1);
    EXPECT_EQ(request.headers.get("idempotency-key"), action.key + ":range-" + offset);
  }
  EXPECT_GE(ranges, 5u);  // 40 MiB is five ranges at least
}

}  // namespace
}  // namespace quelt::drive::remote
