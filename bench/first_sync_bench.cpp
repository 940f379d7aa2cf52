// The first sync of a linked folder beside its reference, in the same run: one round of a new link to
// an organisation folder of 10,000 files of 4 KiB in 100 folders, served by the fake service on
// loopback (the walk, then each file fetched, hashed, written to a temporary beside its place,
// flushed, renamed into place, its folder flushed, and recorded), against a bare loop taking the
// same durable steps for the same files with their bytes at hand: the folder made, each file written
// to a temporary, fsync, rename, fsync of the folder. Runs alternate (reference, ours, reference,
// ours), each in a fresh folder of the same file system; medians compared. The machine is shared
// and its disk's flushes dominate both sides, so they are taken close together.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "drive/engine.hpp"
#include "measure.hpp"
#include "queue.hpp"
#include "support/engine_config.hpp"
#include "support/fake_drive.hpp"
#include "support/session_world.hpp"

namespace {

using namespace quelt;
using namespace std::chrono_literals;
using bench::median;
using bench::seconds_of;
namespace fs = std::filesystem;

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 100;
constexpr std::size_t kFileSize = 4096;
constexpr int kRounds = 2;

std::string folder_name(int d) { return fmt::format("dossier-{:03}", d); }
std::string file_name(int f) { return fmt::format("facture-{:05}.pdf", f); }

// 4 KiB that differ from file to file.
std::string content_of(int n) {
  std::string bytes = fmt::format("facture {} ", n);
  bytes.resize(kFileSize, static_cast<char>('a' + n % 26));
  return bytes;
}

// One account whose organisation drive holds the files, and its engine.
struct Account {
  test::World world;
  test::FakeDrive drive{world.service};
  std::string compta;
  std::shared_ptr<drive::engine::Engine> engine;

  Account() {
    drive.add_org("O");
    compta = drive.add_folder("O", "root", "Compta");
    for (int d = 0; d < kFolders; ++d) {
      const std::string folder = drive.add_folder("O", compta, folder_name(d));
      for (int f = 0; f < kFilesPerFolder; ++f) {
        drive.add_file("O", folder, file_name(f), content_of(d * kFilesPerFolder + f));
      }
    }
    engine = drive::engine::Engine::create(world.open(test::tokens_of("a0", "r0", 1h)),
                                           queue::Queue::open(world.dir).value(), test::engine_config())
                 .value();
  }

  // A new link of an empty folder to "/Compta"; the link before it removed.
  drive::link::Link fresh_link(const fs::path& root) {
    if (auto links = engine->links(); links) {
      for (const auto& link : *links) (void)engine->remove_link(link.id);
    }
    fs::create_directories(root);
    auto guard = engine->state();
    return drive::link::Link::create(*guard, drive::link::NewLink{"O", "S", root, drive::link::Zadedo{compta}},
                                     "/Compta")
        .value();
  }
};

// The reference: each file's durable steps, the bytes already at hand.
void bare_loop(const fs::path& root) {
  for (int d = 0; d < kFolders; ++d) {
    const fs::path folder = root / folder_name(d);
    if (::mkdir(folder.c_str(), 0777) != 0) throw std::runtime_error("mkdir");
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) throw std::runtime_error("open folder");
    for (int f = 0; f < kFilesPerFolder; ++f) {
      const std::string bytes = content_of(d * kFilesPerFolder + f);
      const std::string temp = fmt::format(".quelt-dl-{}.tmp", f);
      const int fd = ::openat(dir, temp.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0666);
      bool ok = fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
                ::fsync(fd) == 0;
      if (fd >= 0) ok = ::close(fd) == 0 && ok;
      ok = ok && ::renameat(dir, temp.c_str(), dir, file_name(f).c_str()) == 0 && ::fsync(dir) == 0;
      if (!ok) throw std::runtime_error("a durable step failed");
    }
    ::close(dir);
  }
}

void FirstSyncOf10kFilesAgainstBareLoop(benchmark::State& state) {
  Account account;
  const fs::path disk = account.world.temp.path() / "disk";
  const int files = kFolders * kFilesPerFolder;
  for (auto _ : state) {
    std::vector<double> ours, bare;
    int run = 0;
    const auto run_bare = [&] {
      const fs::path root = disk / fmt::format("bare-{}", ++run);
      fs::create_directories(root);
      bare.push_back(seconds_of([&] { bare_loop(root); }));
      fs::remove_all(root);
    };
    const auto run_ours = [&] {
      const drive::link::Link link = account.fresh_link(disk / fmt::format("lien-{}", ++run));
      Result<drive::engine::SyncReport> report = std::unexpected(error::Error::io("not run"));
      ours.push_back(seconds_of([&] { report = test::run(*account.world.runtime, account.engine->round(link)); }));
      if (!report) throw std::runtime_error("round failed: " + report.error().debug());
      if (report->downloaded != static_cast<std::uint64_t>(files))
        throw std::runtime_error(fmt::format("{} files placed", report->downloaded));
      fs::remove_all(link.local_root);
    };
    for (int round = 0; round < kRounds; ++round) {
      run_bare();
      run_ours();
    }
    const double took = median(ours), reference = median(bare);
    state.counters["files"] = files;
    state.counters["first_sync_files_per_s"] = files / took;
    state.counters["bare_files_per_s"] = files / reference;
    state.counters["ratio"] = reference / took;
    std::printf(
        "first sync of %d files of 4 KiB: %.1f s (%.0f files/s); bare durable loop %.1f s (%.0f files/s); "
        "%.2f of the loop's rate (medians of %d interleaved runs)\n",
        files, took, files / took, reference, files / reference, reference / took, kRounds);
  }
}
BENCHMARK(FirstSyncOf10kFilesAgainstBareLoop)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
