// The cloud-files back-end that file-manager badges go through: a linked folder is registered as a
// sync root under an id of ours, connected, and each file under it becomes a placeholder whose
// in-sync mark and note the back-end sets. The badge keeper and the explorer's jobs call nothing
// else; on this platform the only back-end is `Unsupported` (unsupported.hpp).
//
//   std::shared_ptr<CloudFiles> cf = std::make_shared<Unsupported>();
//   if (auto refusal = cf->check(root)) show(refusal_text(*refusal));
//   if (auto done = cf->revert(path, false); !done) warn(code_of(done.error()));
//
// Threads. One instance serves the whole drive runtime and every blocking job at once: every
// operation must be safe to call from several threads. Operations block; they are only called on
// the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace quelt::drive::cfapi {

// A back-end failure: an operating-system error number or an I/O error kind, with a message.
template <class T>
using IoResult = std::expected<T, error::IoError>;

// Why `check` refuses a folder as a sync root; the value is the code.
enum class Refusal : std::uint8_t {
  NotWindows = 0,
  OldWindows = 1,
  NotNtfs = 2,
  DriveRoot = 3,
  OtherProvider = 4,
  HoldsOtherProvider = 5,
  NestedLink = 6,
  Hidden = 7,
  Missing = 8,
};

// What the user is shown for a refusal.
std::string_view refusal_text(Refusal refusal);

// A placeholder's state as `state` reports it.
enum class Placeholder : std::uint8_t {
  Plain = 0,   // a plain file or folder
  InSync = 1,  // a placeholder marked in sync
  OutOfSync = 2,
  Unknown = 3,  // the back-end cannot tell: the path is left alone
};

// One sync root registered on the machine, by any provider.
struct RootInfo {
  std::string id;
  std::optional<std::filesystem::path> path;
  bool operator==(const RootInfo&) const = default;
};

// An open connection to one registered root; releasing it disconnects.
class Connected {
 public:
  virtual ~Connected() = default;
};

// The back-end. Operations in the order of its table of operations.
class CloudFiles {
 public:
  virtual ~CloudFiles() = default;

  // The signed-in operating-system user: the middle part of every root id of ours.
  virtual std::string user() = 0;
  // Whether the folder can be a sync root: none, or why not.
  virtual std::optional<Refusal> check(const std::filesystem::path& folder) = 0;
  virtual IoResult<void> register_(const std::filesystem::path& folder, const std::string& root_id,
                                   const std::string& display_name) = 0;
  virtual IoResult<void> unregister(const std::string& root_id) = 0;
  // Every sync root of the machine, all providers.
  virtual IoResult<std::vector<RootInfo>> roots() = 0;
  // The id of the registered root that holds `path`, if any.
  virtual std::optional<std::string> root_of(const std::filesystem::path& path) = 0;
  virtual IoResult<std::unique_ptr<Connected>> connect(const std::filesystem::path& folder) = 0;
  virtual Placeholder state(const std::filesystem::path& path) = 0;
  // A plain file or folder made a placeholder with that mark.
  virtual IoResult<void> convert(const std::filesystem::path& path, bool is_folder, bool in_sync) = 0;
  virtual IoResult<void> set_in_sync(const std::filesystem::path& path, bool is_folder, bool in_sync) = 0;
  // Attaches note kind 0, 1 or 2; none clears the note.
  virtual IoResult<void> set_note(const std::filesystem::path& path, std::optional<std::uint8_t> note) = 0;
  // A placeholder made a plain file or folder again.
  virtual IoResult<void> revert(const std::filesystem::path& path, bool is_folder) = 0;
  // Nothing here calls the last two.
  virtual bool fetches_refused() = 0;
  virtual std::vector<std::string> describe() = 0;
};

// Every root id of ours begins with this, then the back-end's user, then "!".
inline constexpr std::string_view kRootIdPrefix = "QueltDesktop!";

// Whether `id` is a root id of ours for `user`: the prefix, the user, "!" and at least one more
// character.
bool is_our_root(std::string_view id, std::string_view user);

// The short code a failure is reported by: an error number as the result code "0x8007xxxx" (a
// negative one as it is), in eight upper-case hexadecimal digits; else the name of its kind.
std::string code_of(const error::IoError& error);

}  // namespace quelt::drive::cfapi
