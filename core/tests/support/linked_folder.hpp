// A linked folder for the drive engine's tests: a signed-in account against the fake service, its
// queue and engine, one organisation-drive link on a real folder (with its root marker) and the
// in-process remote drive attached as the link's store.
//
//   test::LinkedFolder folder;                        // "Compta" linked to "/Compta" (folder "f1")
//   folder.write("a.txt", "facture");                // written an hour ago: settled
//   folder.remote->set_tree({...});
//   Result<drive::engine::SyncReport> report = folder.round();
//
// The engine's clock is the system's until `freeze` sets it; the stabilizer's quiet delay is 0
// unless given, so an absence is confirmed by the round that sees it.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "drive/engine.hpp"
#include "queue.hpp"
#include "support/engine_config.hpp"
#include "support/fake_remote_drive.hpp"
#include "support/files.hpp"
#include "support/session_world.hpp"
#include "support/temp_dir.hpp"
#include "util/sha256.hpp"

namespace quelt::test {

struct LinkedFolder {
  using Engine = drive::engine::Engine;

  explicit LinkedFolder(std::chrono::seconds settle = std::chrono::seconds(0), std::string name = "Compta")
      : engine(make_engine(settle)), link(add_link(name)), root(link.local_root) {
    remote = FakeRemoteDrive::zadedo("org1", "space1", "f1", "/" + name);
    runtime = engine->attach_with(link, remote);
  }

  World world;
  session::Session session = world.open(tokens_of("a0", "r0", std::chrono::hours(1)));
  queue::Queue queue = queue::Queue::open(world.dir).value();
  TempDir disk;
  // Milliseconds of the engine's clock; 0: the system's clock.
  std::shared_ptr<std::atomic<std::int64_t>> frozen = std::make_shared<std::atomic<std::int64_t>>(0);
  std::shared_ptr<Engine> engine;
  drive::link::Link link;
  std::filesystem::path root;
  std::shared_ptr<FakeRemoteDrive> remote;
  std::shared_ptr<drive::engine::Runtime> runtime;

  void freeze(std::chrono::system_clock::time_point at) { frozen->store(queue::millis(at)); }

  // A file written `ago` (an hour by default: settled for the scan, the stabilizer and snapshots).
  void write(const std::string& rel, const std::string& bytes,
             std::chrono::seconds ago = std::chrono::seconds(3600)) const {
    std::filesystem::create_directories((root / rel).parent_path());
    write_bytes(root / rel, bytes);
    std::filesystem::last_write_time(root / rel, std::filesystem::file_time_type::clock::now() - ago);
  }

  // A file written as `write` leaves it and recorded as synchronised with version "v1" of the
  // remote file `id`, whose content the remote serves.
  void synced(const std::string& rel, const std::string& id, const std::string& bytes) {
    write(rel, bytes);
    const drive::local::LocalEntry entry = drive::local::LocalEntry::file_at(root, rel).value().value();
    drive::engine::Item item;
    item.rel_path = rel;
    item.remote_id = id;
    item.version = "v1";
    item.sha256 = util::sha256_hex(bytes);
    item.size = bytes.size();
    item.mtime_ms = queue::millis(*entry.mtime());
    item.checked_at = *item.mtime_ms + 5000;
    item.file_id = entry.file_id();
    if (auto put = engine->put_item(link.id, item); !put) throw std::runtime_error("item: " + put.error().debug());
    remote->set_content(id, bytes);
  }

  Result<drive::engine::SyncReport> round() { return run(*world.runtime, engine->round(link)); }

  template <class... A>
  void sql(const std::string& text, const A&... args) {
    auto guard = engine->state();
    auto done = guard->execute(text, args...);
    if (!done) throw std::runtime_error("sql: " + done.error().debug());
  }
  // The link's issues of one kind as "path: detail".
  std::vector<std::string> issues(drive::engine::IssueKind kind) const {
    std::vector<std::string> out;
    const std::vector<drive::engine::Issue> all = engine->issues(link.id).value();
    for (const drive::engine::Issue& issue : all) {
      if (issue.kind == kind) out.push_back(issue.rel_path + ": " + issue.detail);
    }
    return out;
  }

 private:
  std::shared_ptr<Engine> make_engine(std::chrono::seconds settle) {
    drive::engine::EngineConfig config = engine_config();
    config.settle = settle;
    config.clock = [at = frozen] {
      const std::int64_t ms = at->load();
      return ms == 0 ? std::chrono::system_clock::now() : queue::from_millis(ms);
    };
    auto created = Engine::create(session, queue, std::move(config));
    if (!created) throw std::runtime_error(created.error().debug());
    return *created;
  }
  drive::link::Link add_link(const std::string& name) {
    std::filesystem::create_directories(disk / name);
    auto guard = engine->state();
    return drive::link::Link::create(*guard,
                                     drive::link::NewLink{"org1", "space1", disk / name, drive::link::Zadedo{"f1"}},
                                     "/" + name)
        .value();
  }
};

}  // namespace quelt::test
