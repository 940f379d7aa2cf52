// The drive engine's file copies, each beside its reference in the same run, runs interleaved and
// medians compared (the machine is shared):
// - Engine::send of a 1 GiB cached file (the private snapshot, hashed while copied, flushed)
//   against a loop that reads the file 64 KiB at a time, feeds OpenSSL EVP SHA-256, writes a new
//   file in the same folder and flushes it;
// - Engine::download of 512 MiB from the fake service on loopback (hashed, written beside the
//   destination, flushed, checked, renamed into place and recorded) against
//   `curl -s -o FILE` into the same folder followed by `openssl dgst -sha256 FILE`, and for
//   information against the same followed by `sync FILE` (the download's flush has a cost the
//   plain reference does not pay).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "drive/engine.hpp"
#include "drive/remote/zovovu.hpp"
#include "measure.hpp"
#include "queue.hpp"
#include "support/fake_remote_drive.hpp"
#include "support/files.hpp"
#include "support/session_world.hpp"
#include "util/read_file.hpp"
#include "util/sha256.hpp"

namespace {

using namespace quelt;
using namespace quelt::drive::engine;
namespace local = quelt::drive::local;
namespace remote = quelt::drive::remote;
using quelt::bench::median;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::size_t kSnapshotSize = 1u << 30;
constexpr std::size_t kDownloadSize = 512u << 20;
constexpr int kRounds = 5;

template <class F>
double seconds_of(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// `size` bytes: a random mebibyte repeated.
std::string pattern(std::size_t size) {
  std::string block(1u << 20, '\0');
  std::mt19937_64 random(20261214);
  for (std::size_t i = 0; i < block.size(); i += 8) {
    const std::uint64_t value = random();
    std::memcpy(block.data() + i, &value, 8);
  }
  std::string out;
  out.reserve(size);
  while (out.size() < size) out += block;
  out.resize(size);
  return out;
}

// One account's engine and one link on a folder of its own.
struct Account {
  test::World world;
  session::Session session = world.open(test::tokens_of("a0", "r0", 3600s));
  std::shared_ptr<Engine> engine =
      Engine::create(session, queue::Queue::open(world.dir).value(), EngineConfig::create("Poste")).value();
  fs::path root = world.temp.path() / "Compta";
  drive::link::Link link = make_link();

  drive::link::Link make_link() {
    fs::create_directories(root);
    auto guard = engine->state();
    return drive::link::Link::create(*guard, drive::link::NewLink{"O", "S", root, drive::link::Zadedo{"root"}}, "/").value();
  }
};

// The reference: read 64 KiB, hash, write, until the end; then flush. The digest, or empty.
std::string reference_copy(const fs::path& from, const fs::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open(to.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::array<char, 65'536> buffer;
  bool ok = in >= 0 && out >= 0;
  while (ok) {
    const ssize_t got = ::read(in, buffer.data(), buffer.size());
    if (got <= 0) {
      ok = got == 0;
      break;
    }
    EVP_DigestUpdate(ctx, buffer.data(), static_cast<std::size_t>(got));
    ok = ::write(out, buffer.data(), static_cast<std::size_t>(got)) == got;
  }
  ok = ok && ::fsync(out) == 0;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx, digest, &length);
  EVP_MD_CTX_free(ctx);
  if (in >= 0) ::close(in);
  if (out >= 0) ::close(out);
  if (!ok) return {};
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

void Send1GiBCachedFile(benchmark::State& state) {
  Account account;
  auto remote = test::FakeRemoteDrive::zadedo("O", "S", "root", "/");
  const fs::path file = account.root / "archive.bin";
  std::string sha;
  {
    const std::string content = pattern(kSnapshotSize);
    sha = util::sha256_hex(content);
    test::write_bytes(file, content);
  }
  fs::last_write_time(file, fs::file_time_type::clock::now() - 60s);
  // Written out and read once: in the page cache, as a file just scanned would be.
  const fs::path warm = account.engine->spool() / "warm";
  if (reference_copy(file, warm) != sha) return state.SkipWithError("the file was not written");
  fs::remove(warm);
  auto scanned = local::LocalEntry::file_at(account.root, "archive.bin");
  if (!scanned || !*scanned) return state.SkipWithError("the file was not scanned");

  for (auto _ : state) {
    std::vector<double> ours, reference;
    const auto run_ours = [&] {
      PlannedFolders planned;
      std::vector<std::pair<queue::Action, remote::Op>> ops;
      SyncReport report;
      Result<void> sent = std::unexpected(error::Error::io("not run"));
      ours.push_back(seconds_of([&] {
        sent = account.engine->send(account.link, *remote, **scanned, std::nullopt, {}, planned, ops, report);
      }));
      const auto* upload = ops.empty() ? nullptr : ops[0].second.get<remote::Op::Upload>();
      if (!sent || upload == nullptr || upload->sha256 != sha) return false;
      fs::remove(upload->spool);
      return true;
    };
    const auto run_reference = [&] {
      const fs::path copy = account.engine->spool() / "reference";
      std::string digest;
      reference.push_back(seconds_of([&] { digest = reference_copy(file, copy); }));
      fs::remove(copy);
      return digest == sha;
    };
    for (int round = 0; round < kRounds; ++round) {
      // Each goes first every other round, so neither always follows the other's deletion.
      const bool done = round % 2 ? run_reference() && run_ours() : run_ours() && run_reference();
      if (!done) return state.SkipWithError("a copy failed");
    }
    const double mib = double(kSnapshotSize) / (1 << 20);
    const double send_rate = mib / median(ours), loop_rate = mib / median(reference);
    state.counters["send_MiBps"] = send_rate;
    state.counters["loop_MiBps"] = loop_rate;
    state.counters["ratio"] = send_rate / loop_rate;
    std::printf(
        "send of a 1 GiB cached file: %.0f MiB/s, read+SHA-256+write+fsync loop %.0f MiB/s; ratio %.2f "
        "(medians of %d interleaved runs)\n",
        send_rate, loop_rate, send_rate / loop_rate, kRounds);
  }
}
BENCHMARK(Send1GiBCachedFile)->Iterations(1)->Unit(benchmark::kMillisecond);

asio::awaitable<Result<bool>> download(std::shared_ptr<Engine> engine, drive::link::Link link,
                                       std::shared_ptr<Runtime> runtime, remote::RemoteEntry entry) {
  co_return co_await engine->download(std::move(link), std::move(runtime), std::move(entry), std::nullopt,
                                      std::nullopt);
}

void Download512MiB(benchmark::State& state) {
  Account account;
  const auto content = std::make_shared<const std::string>(pattern(kDownloadSize));
  const std::string sha = util::sha256_hex(*content);
  const std::string path = "/v1/organisations/O/drive/files/F/content";
  account.world.service.route("GET", path, test::Response::shared(200, content));
  auto runtime = account.engine->attach_with(account.link, drive::remote::ZovovuRazed::create("O", "S", "root", "/"));
  const remote::RemoteEntry entry{"grand.bin", "F", false, kDownloadSize, sha, std::nullopt};
  const fs::path theirs = account.root / "curl.bin";
  const std::string command =
      fmt::format("curl -s -o '{}' '{}' && openssl dgst -sha256 '{}' > '{}'", theirs.string(),
                  account.world.service.url(path), theirs.string(), (account.world.temp.path() / "dgst").string());
  // The same, the file then flushed to disk as the download does (for information).
  const std::string durable = command + fmt::format(" && sync '{}'", theirs.string());

  for (auto _ : state) {
    std::vector<double> ours, reference, flushed;
    const auto run_ours = [&] {
      Result<bool> placed = std::unexpected(error::Error::io("not run"));
      ours.push_back(seconds_of(
          [&] { placed = test::run(*account.world.runtime, download(account.engine, account.link, runtime, entry)); }));
      const bool whole = placed && *placed && fs::file_size(account.root / "grand.bin") == kDownloadSize;
      fs::remove(account.root / "grand.bin");
      return whole;
    };
    const auto run_reference = [&](const std::string& shell, std::vector<double>& times) {
      int status = -1;
      times.push_back(seconds_of([&] { status = std::system(shell.c_str()); }));
      const auto said = util::read_file(account.world.temp.path() / "dgst");
      fs::remove(theirs);
      return status == 0 && said && said->find(sha) != std::string::npos;
    };
    const auto plain = [&] { return run_reference(command, reference); };
    const auto synced = [&] { return run_reference(durable, flushed); };
    for (int round = 0; round < kRounds; ++round) {
      // The first place goes round.
      const bool done = round % 3 == 0   ? run_ours() && plain() && synced()
                        : round % 3 == 1 ? plain() && synced() && run_ours()
                                         : synced() && run_ours() && plain();
      if (!done) return state.SkipWithError("a download failed");
    }
    const double mib = double(kDownloadSize) / (1 << 20);
    const double ours_s = median(ours), theirs_s = median(reference), synced_s = median(flushed);
    state.counters["download_s"] = ours_s;
    state.counters["curl_openssl_s"] = theirs_s;
    state.counters["curl_openssl_sync_s"] = synced_s;
    state.counters["ratio"] = ours_s / theirs_s;
    std::printf(
        "512 MiB downloaded and placed: %.2f s (%.0f MiB/s), curl -o + openssl dgst %.2f s (%.0f MiB/s), "
        "the same + sync of the file %.2f s; time ratio %.2f, to the synced one %.2f (medians of %d interleaved "
        "runs)\n",
        ours_s, mib / ours_s, theirs_s, mib / theirs_s, synced_s, ours_s / theirs_s, ours_s / synced_s, kRounds);
  }
}
BENCHMARK(Download512MiB)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
