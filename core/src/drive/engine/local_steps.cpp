#include "drive/engine/local_steps.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "drive/engine/conflict_names.hpp"
#include "drive/local/write.hpp"

namespace quelt::drive::engine {
namespace {

// `to`, then its variants " 2", " 3", …, until `step` does not find the place taken.
template <class Step>
Result<std::string> at_first_free(std::string_view to, Step&& step) {
  // The checks come first, so that a bad target is refused as such and not as taken.
  TRY_VOID(local::name_pieces(to));
  for (std::uint64_t n = 1;; ++n) {
    std::string candidate = n == 1 ? std::string(to) : suffixed(to, fmt::format(" {}", n));
    auto done = step(std::string_view(candidate));
    if (done) return candidate;
    if (!local::is_taken(done.error())) return std::unexpected(std::move(done).error());
  }
}

}  // namespace

Result<std::string> rename_free(const local::Beneath& root, std::string_view from, std::string_view to) {
  TRY_VOID(local::name_pieces(from));
  return at_first_free(to,
                       [&](std::string_view candidate) { return local::rename_new(root, from, candidate); });
}

Result<std::string> copy_free(const local::Beneath& root, const std::filesystem::path& source,
                              std::string_view to) {
  return at_first_free(to,
                       [&](std::string_view candidate) { return local::copy_new(root, source, candidate); });
}

Result<void> trash_beneath(const local::Beneath& root, std::string_view rel, LocalTrash& trash) {
  const std::filesystem::path path = TRY(local::checked_path(root, rel));
  return trash.trash(path);
}

}  // namespace quelt::drive::engine
