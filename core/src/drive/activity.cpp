// The transfer contexts: pacing and counting of bodies and received chunks, and listing reports.
#include "drive/activity.hpp"

#include <algorithm>

#include "drive/activity/shared_body.hpp"
#include "net/http.hpp"

namespace quelt::drive::activity {

namespace {

// Consecutive slices of one buffer, each handed out when the body asks for it.
class Slices {
 public:
  using Item = net::Chunk;

  explicit Slices(std::shared_ptr<const std::string> buffer) : m_buffer(std::move(buffer)) {}

  asio::awaitable<std::optional<Item>> next() {
    if (m_at >= m_buffer->size()) co_return std::nullopt;
    const std::size_t length = std::min(kSliceSize, m_buffer->size() - m_at);
    // The HTTP client takes whole shared buffers: one slice's copy is made only when it is due.
    auto slice = std::make_shared<const std::string>(*m_buffer, m_at, length);
    m_at += length;
    co_return Item(std::move(slice));
  }

 private:
  std::shared_ptr<const std::string> m_buffer;
  std::size_t m_at = 0;
};

}  // namespace

net::Body memory_body(std::string bytes, std::optional<Current> current) {
  if (!current) return net::Body::bytes(std::move(bytes));
  return shared_body(std::make_shared<const std::string>(std::move(bytes)), std::move(current));
}

net::Body shared_body(std::shared_ptr<const std::string> bytes, std::optional<Current> current) {
  if (!current) return net::Body::bytes(std::string(*bytes));
  const std::uint64_t length = bytes->size();
  return net::Body::stream(upload_body(Slices(std::move(bytes)), std::move(current)), length);
}

Reporter exploring(std::shared_ptr<Exploration> exploration) {
  if (!exploration) return {};
  return [exploration = std::move(exploration)](std::string_view path, std::uint64_t size,
                                                std::optional<std::string_view> version,
                                                std::optional<std::string_view> sha256) {
    exploration->listed(path, size, version, sha256);
  };
}

void listed(const Reporter& reporter, std::string_view path, std::uint64_t size,
            std::optional<std::string_view> version, std::optional<std::string_view> sha256) {
  if (reporter) reporter(path, size, version, sha256);
}

}  // namespace quelt::drive::activity
