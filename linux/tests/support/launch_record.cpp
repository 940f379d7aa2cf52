/*
 * Builds a small shell script, a desktop entry that runs it and a mimeapps.list that makes the
 * entry the default handler, so that an opened address ends as a line in a text file. The reading
 * side parses that file afresh on each call, so a test can poll it while launches are still
 * arriving.
 */
#include "support/launch_record.hpp"

#include <glib.h>

#include "support/files.hpp"
#include "support/gui.hpp"

namespace quelt::test {

namespace fs = std::filesystem;

LaunchRecord::LaunchRecord(const std::string& name) : LaunchRecord(gui_home(), name, false) {}

LaunchRecord::LaunchRecord(const fs::path& home, const std::string& name, bool follow)
    : m_record(home / ("opened-" + name + ".txt")) {
  // A record left by an earlier run under the same name would count as fresh launches.
  fs::remove(m_record);
  const fs::path script = home / ("record-" + name + ".sh");
  std::string text = "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + m_record.string() + "'\n";
  // The address is recorded before curl starts, so a slow or failed request still leaves its line.
  if (follow) text += "exec /usr/bin/curl -q -s -L --noproxy '*' --max-time 20 -o /dev/null \"$1\"\n";
  write_bytes(script, text);
  fs::permissions(script, fs::perms::owner_all);
  const fs::path apps = home / ".local/share/applications";
  fs::create_directories(apps);
  const std::string entry = "quelt-" + name + "-open.desktop";
  write_bytes(apps / entry, "[Desktop Entry]\nType=Application\nName=Record\nExec=" + script.string() +
                                " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;inode/directory;\n");
  fs::create_directories(home / ".config");
  // The whole file is replaced: a later record in the same home takes over these defaults.
  write_bytes(home / ".config/mimeapps.list", "[Default Applications]\nx-scheme-handler/https=" + entry +
                                                  "\nx-scheme-handler/http=" + entry +
                                                  "\ninode/directory=" + entry + "\n");
}

std::vector<std::string> LaunchRecord::lines() const {
  std::vector<std::string> out;
  const std::string all = fs::exists(m_record) ? read_bytes(m_record) : "";
  std::size_t start = 0;
  // Only lines ended by a newline count: "a\nb" gives just "a", and "b" waits for a later call.
  for (std::size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(all.substr(start, nl - start));
  return out;
}

std::vector<fs::path> LaunchRecord::folders() const {
  std::vector<fs::path> out;
  for (const std::string& line : lines()) {
    gchar* path = g_filename_from_uri(line.c_str(), nullptr, nullptr);
    out.emplace_back(path != nullptr ? std::string(path) : line);
    g_free(path);
  }
  return out;
}

}  // namespace quelt::test
