// A linked folder of 100,000 small files in 1,000 folders, each stored as synchronised and checked
// well after its last write, so that a round over it finds nothing to do; and the process's CPU.
#pragma once

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "drive/engine/store.hpp"
#include "drive/link.hpp"
#include "drive/local/file_id.hpp"
#include "measure.hpp"
#include "sqlite.hpp"

namespace quelt::bench {

constexpr int kTrackedFolders = 1000;
constexpr int kTrackedFilesPerFolder = 100;

// The files written under the link's folder and their rows stored in one transaction; the feed's
// position is "c0" (an empty page at the fake stores) and no walk is wanted.
inline void fill_tracked_tree(sqlite::Connection& db, const drive::link::Link& link) {
  namespace engine = drive::engine;
  auto tx = db.begin(sqlite::Begin::Immediate).value();
  std::uint64_t n = 0;
  for (int f = 0; f < kTrackedFolders; ++f) {
    const std::string folder = fmt::format("Clients {:04d}", f);
    std::filesystem::create_directories(link.local_root / folder);
    engine::Item dir;
    dir.rel_path = folder;
    dir.is_folder = true;
    dir.remote_id = fmt::format("fld_{:08d}", f);
    (void)engine::put_item(db, link.id, dir).value();
    for (int i = 0; i < kTrackedFilesPerFolder; ++i) {
      const std::string rel = fmt::format("{}/facture-{:06d}.pdf", folder, i);
      const std::filesystem::path path = link.local_root / rel;
      const std::string bytes = fmt::format("facture {}", ++n);
      FILE* file = std::fopen(path.c_str(), "wb");
      std::fwrite(bytes.data(), 1, bytes.size(), file);
      std::fclose(file);
      struct stat meta {};
      ::stat(path.c_str(), &meta);
      engine::Item item;
      item.rel_path = rel;
      item.remote_id = fmt::format("fil_{:020d}", n);
      item.version = "v1";
      item.sha256 = std::string(64, 'a');
      item.size = bytes.size();
      item.mtime_ms = std::int64_t(meta.st_mtim.tv_sec) * 1000 + meta.st_mtim.tv_nsec / 1'000'000;
      item.checked_at = *item.mtime_ms + 10'000;
      item.file_id = drive::local::FileId{meta.st_dev, meta.st_ino};
      (void)engine::put_item(db, link.id, item).value();
    }
  }
  (void)db.execute("UPDATE drive_link SET cursor = 'c0', scope = '', walk_wanted = 0 WHERE id = ?1", link.id)
      .value();
  (void)tx.commit().value();
}

}  // namespace quelt::bench
