// The local tree scan and hashing, each beside its reference in the same run:
// - a scan of an unchanged tree of 100,000 files in 1,000 folders (mixed name lengths, a few
//   decomposed names), given the previous scan's count as a sync round gives it, against
//   `find ROOT -printf '%s %T@ %p\n' > /dev/null` on the same warm tree, runs interleaved, medians
//   compared, with each side's minor page faults; and the tree's heap bytes per entry (malloc
//   statistics around the scan, the tree kept);
// - LocalEntry::sha256 of a 1 GiB cached file against an OpenSSL EVP SHA-256 loop reading the same
//   file with the same 64 KiB buffer.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "drive/local/tree.hpp"
#include "measure.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace quelt;
using bench::median;
using bench::seconds_of;
namespace fs = std::filesystem;

constexpr int kFolders = 1000;
constexpr int kFilesPerFolder = 100;
constexpr int kRounds = 7;

std::string name_of(int i) {
  static const std::string kPad = "facture-client-commande-reservation-document-partage-";
  std::string name = kPad.substr(0, static_cast<std::size_t>((i * 7) % 48)) + std::to_string(i);
  if (i % 997 == 0) name += "-e\xcc\x81te\xcc\x81";  // decomposed
  return name + ".pdf";
}

void make_tree(const fs::path& root) {
  for (int d = 0; d < kFolders; ++d) {
    const fs::path folder =
        root / fmt::format("dossier-{}{}", d, d % 13 == 0 ? "-Re\xcc\x81sume\xcc\x81" : "");
    fs::create_directories(folder);
    for (int f = 0; f < kFilesPerFolder; ++f) {
      const int fd =
          ::open((folder / name_of(d * kFilesPerFolder + f)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0) throw std::runtime_error("cannot create a file");
      if (f % 3 == 0 && ::write(fd, "quelques octets", 15) != 15) throw std::runtime_error("cannot write");
      ::close(fd);
    }
  }
}

void ScanOf100kFilesAgainstFind(benchmark::State& state) {
  test::TempDir dir;
  make_tree(dir.path());
  for (auto _ : state) {
    std::size_t previous = 0;  // what the last scan found, as a round hands it on
    const auto found = bench::beside_find(
        dir.path(), kRounds,
        [&] {
          auto tree = drive::local::LocalTree::scan(dir.path(), previous);
          if (!tree) throw std::runtime_error("scan failed");
          benchmark::DoNotOptimize(tree);
          previous = tree->entries.size();
          return previous;
        },
        "%s %T@ %p\\n");
    ::malloc_trim(0);
    const std::size_t before = ::mallinfo2().uordblks;
    auto tree = drive::local::LocalTree::scan(dir.path(), previous);
    const std::size_t after = ::mallinfo2().uordblks;
    const double per_entry = double(after - before) / double(tree->entries.size());
    const double scan = found.ours, reference = found.find;
    state.counters["entries"] = double(found.entries);
    state.counters["scan_ms"] = scan * 1000;
    state.counters["find_ms"] = reference * 1000;
    state.counters["ratio_to_find"] = scan / reference;
    state.counters["scan_faults"] = found.ours_faults;
    state.counters["find_faults"] = found.find_faults;
    state.counters["heap_B_per_entry"] = per_entry;
    fmt::print(
        "scan {:.1f} ms, find -printf '%s %T@ %p\\n' {:.1f} ms (median of {}), ratio {:.2f}; minor page faults "
        "{:.0f} against find's {:.0f}; heap {:.0f} B per entry ({} entries)\n",
        scan * 1000, reference * 1000, kRounds, scan / reference, found.ours_faults, found.find_faults, per_entry,
        tree->entries.size());
  }
}
BENCHMARK(ScanOf100kFilesAgainstFind)->Iterations(1)->Unit(benchmark::kMillisecond);

double evp_file_seconds(const fs::path& path) {
  return seconds_of([&] {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    auto buffer = std::make_unique<char[]>(64 * 1024);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    for (;;) {
      const ssize_t n = ::read(fd, buffer.get(), 64 * 1024);
      if (n <= 0) break;
      EVP_DigestUpdate(ctx, buffer.get(), static_cast<std::size_t>(n));
    }
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx, digest, &length);
    EVP_MD_CTX_free(ctx);
    ::close(fd);
    benchmark::DoNotOptimize(digest);
  });
}

void Sha256Of1GiBAgainstEvp(benchmark::State& state) {
  test::TempDir dir;
  {
    std::string chunk(1 << 20, '\0');
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>((i * 131) ^ (i >> 9));
    const int fd = ::open((dir / "big").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    for (int i = 0; i < 1024; ++i) {
      if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size()))
        throw std::runtime_error("write");
    }
    ::close(fd);
  }
  for (auto _ : state) {
    evp_file_seconds(dir / "big");  // warm the page cache
    std::vector<double> ours, theirs;
    for (int round = 0; round < 5; ++round) {
      theirs.push_back(evp_file_seconds(dir / "big"));
      ours.push_back(seconds_of([&] {
        auto entry = drive::local::LocalEntry::file_at(dir.path(), "big");
        if (!entry || !*entry || !(*entry)->sha256(dir.path())) throw std::runtime_error("hash failed");
      }));
    }
    const double gib = 1.0;
    const double ours_rate = gib / median(ours), evp_rate = gib / median(theirs);
    state.counters["sha256_GiBps"] = ours_rate;
    state.counters["evp_GiBps"] = evp_rate;
    state.counters["share_of_evp"] = ours_rate / evp_rate;
    fmt::print("sha256 {:.3f} GiB/s, EVP loop {:.3f} GiB/s (medians of 5), {:.1f} % of it\n", ours_rate,
               evp_rate, 100 * ours_rate / evp_rate);
  }
}
BENCHMARK(Sha256Of1GiBAgainstEvp)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
