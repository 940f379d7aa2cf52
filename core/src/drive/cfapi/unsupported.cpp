/*
 * Answers the cloud-files interface with fixed values: the queries return empty or neutral results
 * that count as success, while the operations that would change something, and `connect`, fail
 * through `declined()`. No argument is read, so the calls may come in any order.
 */
#include "drive/cfapi/unsupported.hpp"

namespace quelt::drive::cfapi {

namespace {

// `std::unexpected` carries the error alone and converts to an `IoResult` of any value type, which
// lets one helper serve both the void operations and `connect`.
std::unexpected<error::IoError> declined() {
  return std::unexpected(error::IoError::of_kind(error::IoKind::Unsupported, "réservé à Windows"));
}

}  // namespace

std::string Unsupported::user() {
  return {};
}

std::optional<Refusal> Unsupported::check(const std::filesystem::path&) {
  return Refusal::NotWindows;
}

IoResult<void> Unsupported::register_(const std::filesystem::path&, const std::string&, const std::string&) {
  return declined();
}

IoResult<void> Unsupported::unregister(const std::string&) {
  return declined();
}

// An empty list rather than an error: a caller looping over the roots has nothing to do and no
// failure to handle.
IoResult<std::vector<RootInfo>> Unsupported::roots() {
  return std::vector<RootInfo>{};
}

std::optional<std::string> Unsupported::root_of(const std::filesystem::path&) {
  return std::nullopt;
}

IoResult<std::unique_ptr<Connected>> Unsupported::connect(const std::filesystem::path&) {
  return declined();
}

Placeholder Unsupported::state(const std::filesystem::path&) {
  return Placeholder::Plain;
}

IoResult<void> Unsupported::convert(const std::filesystem::path&, bool, bool) {
  return declined();
}

IoResult<void> Unsupported::set_in_sync(const std::filesystem::path&, bool, bool) {
  return declined();
}

IoResult<void> Unsupported::set_note(const std::filesystem::path&, std::optional<std::uint8_t>) {
  return declined();
}

IoResult<void> Unsupported::revert(const std::filesystem::path&, bool) {
  return declined();
}

bool Unsupported::fetches_refused() {
  return false;
}

std::vector<std::string> Unsupported::describe() {
  return {};
}

}  // namespace quelt::drive::cfapi
