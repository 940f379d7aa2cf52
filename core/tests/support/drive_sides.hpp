// The two sides of a linked folder as the kill tests compare them: every file by relative path.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "drive/root.hpp"
#include "support/fake_drive.hpp"
#include "support/files.hpp"

namespace quelt::test {

// Every file under a linked folder, its root marker left out; download temporaries go to
// `temporaries` instead.
inline std::map<std::string, std::string> linked_files(const std::filesystem::path& root,
                                                       std::vector<std::string>& temporaries) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  for (auto at = fs::recursive_directory_iterator(root); at != fs::recursive_directory_iterator(); ++at) {
    // Lexically: a running child may remove a download temporary between listing and reading.
    const std::string rel = at->path().lexically_relative(root).string();
    const std::string leaf = at->path().filename().string();
    if (leaf == drive::root::kMarkerName) continue;
    if (leaf.starts_with(".quelt-dl-")) {
      temporaries.push_back(rel);
      continue;
    }
    if (at->is_regular_file()) out[rel] = read_bytes(at->path());
  }
  return out;
}

// Every file of the organisation's drive under `folder` ("/Compta/"), by path relative to it.
inline std::map<std::string, std::string> remote_files(const FakeDrive& drive, std::string_view org,
                                                       const std::string& folder) {
  std::map<std::string, std::string> out;
  for (const auto& [path, bytes] : drive.org_tree(org)) {
    if (bytes == "/" || !path.starts_with(folder)) continue;
    out[path.substr(folder.size())] = bytes;
  }
  return out;
}

}  // namespace quelt::test
