// A desktop entry of the temporary home made the default application for folders and web
// addresses: every address the program opens is written, one a line, into a file the test reads.
//
//   test::LaunchRecord opened("drive");
//   ui::open_folder(window, folder);
//   ASSERT_TRUE(test::spin_until([&] { return opened.folders().size() == 1; }));
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace quelt::test {

class LaunchRecord {
 public:
  // Installs "quelt-<name>-open.desktop" in the home of support/gui.hpp (start_gui first) and makes
  // it the default for folders, http and https; the record starts empty.
  explicit LaunchRecord(const std::string& name);
  // The same in `home` (its ".config" and ".local/share" being the XDG folders of the program that
  // opens). With `follow`, every address is also requested with curl, redirects followed, as a
  // browser would: a sign-in's authorization page leads it to the program's loopback callback.
  LaunchRecord(const std::filesystem::path& home, const std::string& name, bool follow);

  // What was opened, in order, as given.
  std::vector<std::string> lines() const;
  // The same, file:// addresses turned back into paths.
  std::vector<std::filesystem::path> folders() const;

 private:
  std::filesystem::path m_record;
};

}  // namespace quelt::test
