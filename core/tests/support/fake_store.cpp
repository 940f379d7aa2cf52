/*
 * Plays the server side of presigned uploads in memory. Presigning builds a complete request
 * target and files it in a map, and the PUT route looks the incoming target up in that map, so a
 * signature is matched as text and never computed. The route and the store object share one state,
 * whose mutex guards the addresses, the objects and the log of answered PUTs. Readers hand back
 * copies made under that mutex.
 */
#include "support/fake_store.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <map>
#include <mutex>
#include <stdexcept>

namespace quelt::test {
namespace {

using Clock = std::chrono::system_clock;

// Padding to two digits keeps the length fixed at 2n: the byte 0x0a gives "0a", and a 32-byte
// signature gives 64 digits.
std::string hex(const unsigned char* bytes, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", bytes[i]);
  return out;
}

// Each byte outside the unreserved set and "/" as %XX.
std::string encode_key(std::string_view key) {
  std::string out;
  // Unsigned, so that bytes above 0x7F stay in 128..255 and give two hex digits: "é" in UTF-8
  // becomes "%C3%A9".
  for (unsigned char c : key) {
    const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    out += plain ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
  }
  return out;
}

Response store_error(int status, std::string_view code) {
  return Response::text(
      status, fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>{}</Code></Error>", code),
      "application/xml");
}

}  // namespace

struct FakeStore::Impl {
  struct Address {
    std::string key;
    Headers signed_headers;
    Clock::time_point expires;
  };

  std::string base_url;
  mutable std::mutex mutex;
  // Goes into the query raised by one each time, so two addresses of one key differ even within
  // the same second.
  std::uint64_t issued = 0;
  std::map<std::string, Address, std::less<>> addresses;  // by request target, byte for byte
  std::map<std::string, Object, std::less<>> objects;
  std::vector<Put> puts;

  Response put(const RecordedRequest& r) {
    // Held over both the check and the log entry, so the order of puts is the order in which
    // objects were replaced.
    std::lock_guard lock(mutex);
    Put seen{{}, 0, r.body.size()};
    const Response answer = check_and_store(r, seen);
    seen.status = answer.status;
    puts.push_back(std::move(seen));
    return answer;
  }

  // Call with the mutex held. The order of the checks decides the answer when several fail: a
  // chunked PUT to an unknown target gets 411, not 403. A PUT refused before the lookup is logged
  // with an empty key, an expired one with its key.
  Response check_and_store(const RecordedRequest& r, Put& seen) {
    if (!r.headers.contains("content-length") || r.headers.contains("transfer-encoding"))
      return store_error(411, "MissingContentLength");
    if (r.headers.contains("authorization")) return store_error(400, "InvalidArgument");
    const auto found = addresses.find(r.target);
    if (found == addresses.end()) return store_error(403, "SignatureDoesNotMatch");
    const Address& address = found->second;
    seen.key = address.key;
    if (Clock::now() >= address.expires) return store_error(403, "AccessDenied");
    // Only the signed headers are compared, so extra ones pass. A missing header gives an empty
    // optional, which equals no value.
    for (const auto& [name, value] : address.signed_headers.fields())
      if (r.headers.get(name) != value) return store_error(403, "SignatureDoesNotMatch");
    const std::string etag = etag_of(r.body);
    objects[address.key] = Object{r.body, etag};
    return Response::empty(200).with_header("ETag", etag);
  }
};

FakeStore::FakeStore(FakeService& service) : m_impl(std::make_shared<Impl>()) {
  m_impl->base_url = service.base_url();
  // The route captures the state itself rather than the store object, so it stays valid if the
  // service outlives the store.
  auto impl = m_impl;
  service.route("PUT", Match::prefix("/store/"), [impl](const RecordedRequest& r) { return impl->put(r); });
}

FakeStore::~FakeStore() = default;

std::string FakeStore::presign(std::string_view key, Headers signed_headers, std::chrono::seconds valid_for) {
  unsigned char signature[32];
  if (RAND_bytes(signature, sizeof signature) != 1) throw std::runtime_error("no random bytes");
  std::lock_guard lock(m_impl->mutex);
  const Clock::time_point expires = Clock::now() + valid_for;
  const auto expires_s = std::chrono::duration_cast<std::chrono::seconds>(expires.time_since_epoch()).count();
  // The credential's "%2F" are the bytes a client that decodes or re-encodes the query changes.
  const std::string target = fmt::format(
      "/store/{}?X-Store-Credential=quelt%2Ftests%2Fstore&X-Store-Expires={}&X-Store-Nonce={}"
      "&X-Store-Signature={}",
      encode_key(key), expires_s, ++m_impl->issued, hex(signature, sizeof signature));
  // The key is kept unencoded: a PUT to "/store/u1/part%201?..." is stored under "u1/part 1".
  m_impl->addresses[target] = Impl::Address{std::string(key), std::move(signed_headers), expires};
  return m_impl->base_url + target;
}

std::optional<FakeStore::Object> FakeStore::object(std::string_view key) const {
  std::lock_guard lock(m_impl->mutex);
  const auto found = m_impl->objects.find(key);
  if (found == m_impl->objects.end()) return std::nullopt;
  return found->second;
}

std::vector<std::string> FakeStore::keys() const {
  std::lock_guard lock(m_impl->mutex);
  std::vector<std::string> out;
  for (const auto& [key, object] : m_impl->objects) out.push_back(key);
  return out;
}

std::vector<FakeStore::Put> FakeStore::puts() const {
  std::lock_guard lock(m_impl->mutex);
  return m_impl->puts;
}

std::size_t FakeStore::stored_count() const {
  std::lock_guard lock(m_impl->mutex);
  std::size_t n = 0;
  // Counts uploads, not objects: two accepted PUTs to one key give 2, while keys() lists that key
  // once.
  for (const Put& put : m_impl->puts) n += put.status == 200 ? 1 : 0;
  return n;
}

std::string FakeStore::etag_of(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr) != 1)
    throw std::runtime_error("no MD5");
  return fmt::format("\"{}\"", hex(digest, length));
}

}  // namespace quelt::test
