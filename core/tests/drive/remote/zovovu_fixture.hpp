// The organisation drive's store against the fake drive on loopback, through the real API client
// and the real upload store on SQLite: the fixture the store's tests share.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "datadir.hpp"
#include "drive/remote/helpers.hpp"
#include "drive/remote/zovovu.hpp"
#include "support/fake_drive.hpp"
#include "support/session_world.hpp"
#include "util/sha256.hpp"

namespace quelt::drive::remote {

// An outcome as the tests compare it: "done|answer STATUS BODY", "wait CODE", or the error.
inline std::string describe(const Result<queue::Prepared>& result) {
  if (!result) return test::describe(result.error());
  if (const auto* d = std::get_if<queue::Prepared::Done>(&result->value))
    return "done " + std::to_string(d->response.status) + " " + std::string(d->response.text());
  if (const auto* w = std::get_if<queue::Prepared::Wait>(&result->value)) return "wait " + w->code;
  if (const auto* s = std::get_if<queue::Prepared::Sent>(&result->value))
    return "answer " + std::to_string(s->response.status) + " " + std::string(s->response.text());
  return "send";
}

class ZovovuTest : public ::testing::Test {
 protected:
  ZovovuTest() { m_drive.add_org("O"); }

  template <class T>
  T run(asio::awaitable<T> body) {
    return test::run(*m_world.runtime, std::move(body));
  }

  // A store of the organisation "O", space "S", on the folder `folder` whose path is `path`.
  std::shared_ptr<ZovovuRazed> store(std::string folder = "root", std::string_view path = "/") {
    return ZovovuRazed::create("O", "S", std::move(folder), path);
  }

  std::string spool(const std::string& bytes) {
    const auto path = m_world.temp.path() / ("spool-" + std::to_string(++m_spools));
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }

  Op upload(std::string rel, const std::string& bytes, std::optional<std::string> base = std::nullopt,
            std::optional<std::string> remote_id = std::nullopt) {
    return Op{Op::Upload{std::move(rel), spool(bytes), util::sha256_hex(bytes), bytes.size(), std::nullopt,
                         std::nullopt, std::nullopt, std::move(base), std::move(remote_id)}};
  }

  // The targets ("/v1/…?query") of the requests so far whose path starts with `prefix`.
  std::vector<std::string> targets(std::string_view method, std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& r : m_world.service.requests())
      if (r.method == method && r.path.starts_with(prefix)) out.push_back(r.target);
    return out;
  }

  static constexpr std::string_view kDrive = "/v1/organisations/O/drive";

  test::World m_world;
  api::Api m_api{m_world.open(test::tokens_of("a0", "r0", std::chrono::hours(1)))};
  UploadStore m_uploads{std::make_shared<LockedConnection>(datadir::open_state(m_world.dir).value())};
  test::FakeDrive m_drive{m_world.service};
  int m_spools = 0;
};

}  // namespace quelt::drive::remote
