// An object store as the client meets one: presigned PUT addresses on the fake service, checked the
// way a real store checks them, and the objects they stored. No store protocol beyond that: the
// client only PUTs bytes to the addresses and headers the service handed out and reads the status
// and the ETag.
//
//   FakeService service;
//   FakeStore store(service);                              // PUT routes under "/store/"
//   std::string url = store.presign("u1/1", {{"x-quelt-meta", "v1"}});
//   ... the client PUTs to url with that header ...
//   EXPECT_EQ(store.object("u1/1")->bytes, record);
//
// A PUT is refused as a store refuses it: without a Content-Length (a chunked body) 411; with an
// Authorization header 400; with a target that differs in any byte from an address handed out (a
// re-encoded query breaks the signature) 403; past the address's expiry 403; without one of the
// signed headers, or with another value, 403. Otherwise the object is stored, replacing an earlier
// one of that key, and answered 200 with an ETag: the quoted hexadecimal MD5 of the body.
//
// Threads: the store sits behind one mutex; its route runs on the service's connection threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_service.hpp"

namespace quelt::test {

class FakeStore {
 public:
  struct Object {
    std::string bytes;
    std::string etag;  // with its quotes, as answered
  };
  // One PUT the store answered, in the order they came.
  struct Put {
    std::string key;  // empty when the target matched no address
    int status = 0;
    std::size_t bytes = 0;
  };

  // Installs the route "PUT /store/..." on the service.
  explicit FakeStore(FakeService& service);
  ~FakeStore();
  FakeStore(const FakeStore&) = delete;
  FakeStore& operator=(const FakeStore&) = delete;

  // A fresh presigned address of the object `key` ("/"-separated segments), on the service's
  // base address, valid for `valid_for` (a negative time: already expired), requiring `signed_headers`
  // with their values. Its query holds percent-encoded bytes, as a real signature does.
  std::string presign(std::string_view key, Headers signed_headers = {},
                      std::chrono::seconds valid_for = std::chrono::hours(1));

  std::optional<Object> object(std::string_view key) const;
  std::vector<std::string> keys() const;
  std::vector<Put> puts() const;
  // PUTs the store accepted.
  std::size_t stored_count() const;

  // The quoted lowercase hexadecimal MD5 of `bytes`, as the store answers it.
  static std::string etag_of(std::string_view bytes);

 private:
  struct Impl;
  std::shared_ptr<Impl> m_impl;
};

}  // namespace quelt::test
