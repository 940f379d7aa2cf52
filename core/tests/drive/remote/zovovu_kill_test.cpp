// test-label: net
// test-timeout: 600
// An encrypted upload in parts that survives its process being killed: a child process sends one
// new 40 MiB file to an organisation drive attempt after attempt and is killed with SIGKILL at
// random moments, 20 times; a last child finishes. The drive then holds one version whose
// decryption is the file, and no part the store had confirmed (and the server still listed) was
// sent again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "datadir.hpp"
#include "drive/remote/helpers.hpp"
#include "drive/remote/zovovu.hpp"
#include "support/fake_drive.hpp"
#include "support/kill_child.hpp"
#include "support/session_world.hpp"
#include "util/read_file.hpp"
#include "util/sha256.hpp"

namespace quelt::drive::remote {
namespace {

using namespace std::chrono_literals;

constexpr const char* kChildBase = "QUELT_ZOVOVU_KILL_CHILD_BASE";
constexpr const char* kChildDir = "QUELT_ZOVOVU_KILL_CHILD_DIR";
constexpr std::uint64_t kChunk = 16'777'216;

// The child: attempts of the action whose files the parent wrote in the directory, until the
// queue would complete it. Exit 0 when done, 2 on an answer that is not a success.
TEST(ZovovuKillChild, Run) {
  const char* base = std::getenv(kChildBase);
  const char* dir_text = std::getenv(kChildDir);
  if (base == nullptr || dir_text == nullptr) GTEST_SKIP() << "run by ZovovuKillTest only";
  const std::filesystem::path dir(dir_text);
  const std::string key = util::read_file(dir / "key").value();
  const Op op = Op::deserialize(util::read_file(dir / "op").value()).value();

  auto runtime = test::make_runtime();
  auto store = std::make_shared<keychain::MemoryKeychain>();
  net::Settings settings;
  settings.proxy = net::ProxyMode::None{};
  // Paced, so that the kills fall during the parts and not only after them.
  settings.upload_limit = 8 * 1024 * 1024;
  auto network = net::Network::with(std::nullopt, settings, store);
  auto session =
      session::Session::open(base, *keychain::entry_for(base), {"u1", "Ana", "Lopez", "ana@example.org"},
                             dir / "account", {"2f1c6a9e-3b4d-4c5e-8f70-123456789abc", std::string("Poste")},
                             test::tokens_of("a0", "r0", 1h), store, network);
  ASSERT_TRUE(session);
  api::Api api(*session);
  UploadStore uploads(std::make_shared<LockedConnection>(datadir::open_state(dir / "account").value()));
  auto drive = ZovovuRazed::create("O", "S", "root", "/");
  queue::Action action = drive->action(op, Target{}).value();
  action.key = key;
  test::send_until_done(*runtime, *drive, api, action, op, uploads, *network);
}

pid_t spawn_child(const std::string& base, const std::filesystem::path& dir) {
  return test::spawn_self("ZovovuKillChild.Run", {{kChildBase, base}, {kChildDir, dir.string()}});
}

TEST(ZovovuKillTest, AnEncryptedUploadInPartsSurvivesKills) {
  test::World world;
  test::FakeDrive drive(world.service);
  drive.add_org("O", test::FakeDrive::Key::Yes);
  drive.set_upload_parts(kChunk);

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
  const auto action = ZovovuRazed::create("O", "S", "root", "/")->action(op, Target{}).value();
  std::ofstream(dir / "key") << action.key;
  std::ofstream(dir / "op") << op.serialize();

  // A part a killed child had wholly sent may still be on its way into the store: the next child
  // starts once the service has handled it, as a real store would have long before.
  auto next_child = [&] {
    EXPECT_TRUE(world.service.wait_until_connections_ended(120s)) << "a killed child's request still open";
    return spawn_child(world.service.base_url(), dir);
  };
  // Wide enough that kills land in every part, in the completion and after it.
  ASSERT_TRUE(test::kill_then_finish(next_child, random, std::chrono::milliseconds(4000), 20));

  // The completion decrypted the parts and checked the digest; one version of them.
  const auto id = drive.id_at("O", "/big.bin");
  ASSERT_TRUE(id);
  const auto node = drive.node("O", *id);
  ASSERT_EQ(node->versions.size(), 1u);
  EXPECT_TRUE(node->versions[0].bytes == content) << "the file on the drive differs";
  // The store always lists what it confirmed: once an object is stored, it is never sent again.
  std::set<std::string> stored;
  std::size_t confirmed = 0;
  for (const auto& put : drive.store().puts()) {
    EXPECT_FALSE(stored.contains(put.key)) << put.key << " sent again after the store confirmed it";
    if (put.status == 200) {
      stored.insert(put.key);
      ++confirmed;
    }
  }
  EXPECT_GE(confirmed, 3u);  // 40 MiB is three parts
}

}  // namespace
}  // namespace quelt::drive::remote
