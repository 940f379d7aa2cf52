// The cloud-files back-end of this platform: it registers nothing, lists nothing, sees every path
// as a plain file and declines every change ("réservé à Windows", kind Unsupported). Stateless.
#pragma once

#include "drive/cfapi/cloud_files.hpp"

namespace quelt::drive::cfapi {

class Unsupported final : public CloudFiles {
 public:
  std::string user() override;
  std::optional<Refusal> check(const std::filesystem::path& folder) override;
  IoResult<void> register_(const std::filesystem::path& folder, const std::string& root_id,
                           const std::string& display_name) override;
  IoResult<void> unregister(const std::string& root_id) override;
  IoResult<std::vector<RootInfo>> roots() override;
  std::optional<std::string> root_of(const std::filesystem::path& path) override;
  IoResult<std::unique_ptr<Connected>> connect(const std::filesystem::path& folder) override;
  Placeholder state(const std::filesystem::path& path) override;
  IoResult<void> convert(const std::filesystem::path& path, bool is_folder, bool in_sync) override;
  IoResult<void> set_in_sync(const std::filesystem::path& path, bool is_folder, bool in_sync) override;
  IoResult<void> set_note(const std::filesystem::path& path, std::optional<std::uint8_t> note) override;
  IoResult<void> revert(const std::filesystem::path& path, bool is_folder) override;
  bool fetches_refused() override;
  std::vector<std::string> describe() override;
};

}  // namespace quelt::drive::cfapi
