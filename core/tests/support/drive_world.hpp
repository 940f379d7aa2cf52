// A signed-in facade with real linked folders on a source space "S" of the fake service: the real
// follow tasks, rounds, queue and drive lanes, no folder watching, a follow interval of an hour (a
// round runs when woken), an engine that sees a roomy disk and holds no file back as too fresh.
// Rounds are counted by the remote reads each round begins with.
//
//   class MyTest : public quelt::drive::runtime::DriveWorld {};
//   TEST_F(MyTest, X) { const Link l = link("Partage", "/Partage"); ASSERT_TRUE(reaches<Synced>(l)); }
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "drive/runtime/runtime.hpp"
#include "support/engine_config.hpp"
#include "support/eventually.hpp"
#include "support/facade_world.hpp"
#include "support/fake_drive.hpp"
#include "support/files.hpp"

namespace quelt::drive::runtime {

inline constexpr std::string_view kSourceBase = "/v1/drive/spaces/S/source/";
inline const std::string kUploads = "/v1/drive/spaces/S/source/uploads";

// A file written an hour ago: the round sends it at once.
inline void write_settled(const std::filesystem::path& path, std::string_view bytes) {
  quelt::test::write_bytes(path, bytes);
  std::filesystem::last_write_time(path,
                                   std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
}

// A link row over the source's folder `remote`, its local folder `local` made; not followed yet.
inline quelt::drive::link::Link source_link(Shared& shared, const std::filesystem::path& local,
                                            const std::string& remote) {
  std::filesystem::create_directories(local);
  auto created = [&] {
    auto guard = shared.engine()->state();
    return quelt::drive::link::Link::create(
        *guard, quelt::drive::link::NewLink{"O", "S", local, quelt::drive::link::Source{"src", remote}}, remote);
  }();
  if (!created) throw std::runtime_error(created.error().debug());
  return *created;
}

// The rounds begun so far over the source "S": each reads its changes, or lists one of `tops`, first.
inline int rounds_begun(const quelt::test::FakeService& service, const std::vector<std::string>& tops) {
  const auto requests = service.requests();
  return static_cast<int>(std::count_if(requests.begin(), requests.end(), [&](const auto& r) {
    if (r.method != "GET") return false;
    if (r.path.starts_with(std::string(kSourceBase) + "changes")) return true;
    return r.path.starts_with(std::string(kSourceBase) + "list?") &&
           std::count(tops.begin(), tops.end(), r.param("path").value_or("")) > 0;
  }));
}

class DriveWorld : public ::testing::Test {
 protected:
  using Link = quelt::drive::link::Link;
  using IssueKind = quelt::drive::engine::IssueKind;
  using DriveIssueKind = quelt::ffi::drive::DriveIssueKind;
  template <class T>
  using Outcome = quelt::ffi::Outcome<T>;

  DriveWorld() {
    drive.add_source("S");
    world.drive_options.follow_interval = std::chrono::hours(1);
    world.drive_options.watch = false;
    world.drive_options.engine_hook =
        std::make_shared<const EngineHook>([](quelt::drive::engine::EngineConfig& config) {
          config.gate = quelt::test::engine_config().gate;
          config.settle = std::chrono::seconds(0);
        });
    world.open_facade(false);
    auto account = world.login();
    if (!account) throw std::runtime_error(ffi::test_world::describe(account));
  }

  std::shared_ptr<Shared> shared() { return (*signed_in(*world.facade))->drive().shared(); }

  // `name` linked to the source's folder `remote`; followed unless asked otherwise.
  Link link(const std::string& name, const std::string& remote, bool followed = true) {
    drive.source_mkdir("S", remote);
    tops.push_back(remote);
    const Link created = source_link(*shared(), world.temp.path() / "disk" / name, remote);
    if (followed) start_following(shared(), created);
    return created;
  }

  int pulls() { return rounds_begun(world.service, tops); }
  bool pulls_reach(int n) {
    return quelt::test::eventually([&] { return pulls() >= n; });
  }
  ffi::drive::DriveLinkState state(const Link& l) {
    auto s = shared()->status(l.id);
    return s ? s->state : ffi::drive::DriveLinkState{};
  }
  // The link's round is over with this state.
  template <class State>
  bool reaches(const Link& l) {
    return quelt::test::eventually([&] { return std::holds_alternative<State>(state(l).value); },
                                   std::chrono::seconds(40));
  }

  ffi::Outcome<std::vector<ffi::drive::DriveLinkInfo>> links() {
    return world.call<std::vector<ffi::drive::DriveLinkInfo>>(
        [&](auto reply) { world.facade->drive_links(std::move(reply)); });
  }
  ffi::Outcome<std::vector<ffi::drive::DriveIssueInfo>> issues(std::optional<std::string> id) {
    return world.call<std::vector<ffi::drive::DriveIssueInfo>>(
        [&](auto reply) { world.facade->drive_issues(std::move(id), std::move(reply)); });
  }
  using Action = void (ffi::QueltDesktop::*)(std::string, ffi::Reply<void>) const;
  ffi::Outcome<void> act(Action action, const Link& l) {
    return world.call<void>([&](auto reply) { ((*world.facade).*action)(l.id, std::move(reply)); });
  }
  std::vector<ffi::drive::DriveIssueKind> kinds(const std::vector<ffi::drive::DriveIssueInfo>& list) {
    std::vector<ffi::drive::DriveIssueKind> out;
    for (const auto& each : list) out.push_back(each.kind);
    return out;
  }

  ffi::test_world::World world;
  quelt::test::FakeDrive drive{world.service};
  std::vector<std::string> tops;
};

}  // namespace quelt::drive::runtime
