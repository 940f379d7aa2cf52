/*
 * Turns the settings file into a Settings value and back, and maintains the session's autostart
 * entry. Loading pushes the text through Reader, a SAX handler that fills a fresh Settings as it
 * goes; a callback returning false stops the parse, and load() then drops the half-filled value
 * for the defaults. Saving goes from to_text() to write_and_rename(), which the autostart entry
 * also uses, so a target is replaced by one rename and is not seen half written. kKeys drives the
 * reading side only: a key added there must also be printed by to_text(), or the next save loses
 * it.
 */
#include "model/settings.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "model/events.hpp"
#include "util/fd.hpp"
#include "util/home.hpp"
#include "util/json.hpp"
#include "util/read_file.hpp"
#include "util/sys.hpp"
#include "util/utf8.hpp"

namespace quelt::model::settings {
namespace {

namespace fs = std::filesystem;
using error::IoError;
using nlohmann::json;

constexpr const char* kFileName = "settings.json";
constexpr const char* kTempName = "settings.json.tmp";
constexpr const char* kAppId = "fr.queltapp.Desktop";
// The file is a few kilobytes; anything far larger is not ours.
constexpr std::size_t kMaxFileBytes = 16 * 1024 * 1024;

enum class Slot { Unknown, Bool, Organisations, PausedLinks, OrgId, OrgName };

struct KnownKey {
  std::string_view name;
  Slot slot;
  bool Settings::*flag;  // for Slot::Bool
};

// The index here is also the index in Reader::m_seen, which is sized from this table. The first
// two entries can do without a flag pointer because scalar() refuses a plain value for their slots
// before it would use m_flag.
constexpr std::array<KnownKey, 10> kKeys{{
    {"organisations", Slot::Organisations, nullptr},
    {"pausedLinks", Slot::PausedLinks, nullptr},
    {"autostart", Slot::Bool, &Settings::autostart},
    {"notifications", Slot::Bool, &Settings::notifications},
    {"notifyQuelt", Slot::Bool, &Settings::notify_quelt},
    {"notifyMessages", Slot::Bool, &Settings::notify_messages},
    {"notifyAssistant", Slot::Bool, &Settings::notify_assistant},
    {"notifyDrive", Slot::Bool, &Settings::notify_drive},
    {"crashReports", Slot::Bool, &Settings::crash_reports},
    {"autostartOffered", Slot::Bool, &Settings::autostart_offered},
}};

// Reads the file straight into the settings as the parser goes. A whole-document reader would not
// do: the file is refused for a known key given twice, while an unknown key may repeat freely.
class Reader {
 public:
  explicit Reader(Settings& out) : m_out(out) {}

  // Kind::Other fits no known key, so {"autostart": null} fails the whole load rather than
  // counting as absent; under an unknown key it is ignored.
  bool null() { return scalar(Kind::Other); }
  bool boolean(bool value) {
    m_bool = value;
    return scalar(Kind::Bool);
  }
  bool number_integer(json::number_integer_t) { return scalar(Kind::Other); }
  bool number_unsigned(json::number_unsigned_t) { return scalar(Kind::Other); }
  bool number_float(json::number_float_t, const json::string_t&) { return scalar(Kind::Other); }
  bool string(json::string_t& value) {
    // Points at the parser's own buffer, to be used only during this callback; scalar() moves the
    // text out before returning.
    m_string = &value;
    return scalar(Kind::String);
  }
  bool binary(json::binary_t&) { return scalar(Kind::Other); }

  bool start_object(std::size_t) {
    // Inside an ignored value only the depth matters: each opening adds one, each end takes one
    // off, and nothing reaches the settings.
    if (m_skip > 0) return ++m_skip, true;
    switch (m_where) {
      case Where::Start:
        m_where = Where::Root;
        return true;
      case Where::Organisations:
        m_where = Where::Organisation;
        // Added empty before its keys are read, since scalar() fills back(). If "id" or "name"
        // never comes, end_object() fails the parse and this entry is dropped with everything
        // else.
        m_out.organisations.emplace_back();
        m_org_seen = {};
        return true;
      case Where::Root:
      case Where::Organisation:
        return skip_container();
      default:
        return false;
    }
  }

  bool start_array(std::size_t) {
    if (m_skip > 0) return ++m_skip, true;
    // The two known lists must be matched before skip_container() is reached, as it refuses a
    // known key.
    if (m_where == Where::Root && m_slot == Slot::Organisations) {
      m_where = Where::Organisations;
      return true;
    }
    if (m_where == Where::Root && m_slot == Slot::PausedLinks) {
      m_where = Where::PausedLinks;
      return true;
    }
    if (m_where == Where::Root || m_where == Where::Organisation) return skip_container();
    return false;
  }

  bool end_object() {
    if (m_skip > 0) return --m_skip, true;
    if (m_where == Where::Organisation) {
      // A key marked as seen had a string value, as scalar() would have stopped the parse
      // otherwise; an empty string still passes.
      if (!m_org_seen[0] || !m_org_seen[1]) return false;
      m_where = Where::Organisations;
      return true;
    }
    m_where = Where::Done;
    return true;
  }

  bool end_array() {
    if (m_skip > 0) return --m_skip, true;
    m_where = Where::Root;
    return true;
  }

  bool key(json::string_t& name) {
    // Keys inside an ignored value are not looked up: in {"x": {"autostart": 1}} the inner name
    // neither sets a flag nor counts as seen.
    if (m_skip > 0) return true;
    // Cleared first, so that an unknown key does not inherit the slot of the key before it and
    // have its value checked or stored as that one.
    m_slot = Slot::Unknown;
    if (m_where == Where::Root) {
      for (std::size_t i = 0; i < kKeys.size(); ++i) {
        if (kKeys[i].name != name) continue;
        if (m_seen[i]) return false;
        m_seen[i] = true;
        m_slot = kKeys[i].slot;
        m_flag = kKeys[i].flag;
      }
      return true;
    }
    // In an organisation.
    for (int i = 0; i < 2; ++i) {
      if (name != (i == 0 ? "id" : "name")) continue;
      if (m_org_seen[i]) return false;
      m_org_seen[i] = true;
      m_slot = i == 0 ? Slot::OrgId : Slot::OrgName;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  enum class Where { Start, Root, Organisations, Organisation, PausedLinks, Done };
  enum class Kind { Bool, String, Other };

  bool scalar(Kind kind) {
    if (m_skip > 0) return true;
    switch (m_where) {
      case Where::Root:
        if (m_slot == Slot::Unknown) return true;
        if (m_slot != Slot::Bool || kind != Kind::Bool) return false;
        // key() sets m_flag together with m_slot, and every Slot::Bool row of kKeys has a pointer,
        // so it is not null here.
        m_out.*m_flag = m_bool;
        return true;
      case Where::Organisation:
        if (m_slot == Slot::Unknown) return true;
        if (kind != Kind::String) return false;
        (m_slot == Slot::OrgId ? m_out.organisations.back().id : m_out.organisations.back().name) =
            std::move(*m_string);
        return true;
      case Where::PausedLinks:
        if (kind != Kind::String) return false;
        m_out.paused_links.push_back(std::move(*m_string));
        return true;
      default:
        return false;  // a document that is not an object, or an organisation that is not one
    }
  }

  // The value of an unknown key: everything up to its end is ignored.
  bool skip_container() {
    // A container that gets here under a known key has the wrong type, since start_array() has
    // already taken the two lists.
    if (m_slot != Slot::Unknown) return false;
    // Counts the bracket just opened. For {"x": [[1]]} the depth goes 1, 2, 1, 0, and the key
    // after it is read normally.
    m_skip = 1;
    return true;
  }

  Settings& m_out;
  Where m_where = Where::Start;
  Slot m_slot = Slot::Unknown;
  bool Settings::*m_flag = nullptr;
  std::array<bool, kKeys.size()> m_seen{};
  std::array<bool, 2> m_org_seen{};  // "id", "name"
  std::size_t m_skip = 0;            // depth inside an ignored value
  bool m_bool = false;
  json::string_t* m_string = nullptr;
};

enum class Flush { No, Yes };

// Writes `temp` (created or truncated, never removed on failure: the next write truncates it) and
// renames it over `target`.
Result<void> write_and_rename(const fs::path& temp, const fs::path& target, std::string_view content,
                              Flush flush) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
  util::Fd file = TRY(util::sys::openat(AT_FDCWD, temp.c_str(), kFlags, 0666));
  if (auto written = util::write_all(file.get(), content); !written) return std::unexpected(written.error());
  // Must come before the rename: otherwise a crash could leave the final name on a file whose
  // content never reached the disk.
  if (flush == Flush::Yes) TRY_VOID(util::sys::fsync(file.get()));
  // close() can report a deferred write error (network file systems).
  TRY_VOID(util::sys::close(std::move(file)));
  // With no flags this replaces an existing target in one step. Both callers put the temporary
  // beside the target, as a rename cannot cross file systems.
  return util::sys::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), 0);
}

Result<void> create_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(IoError::from_error_code(ec));
  return {};
}

}  // namespace

bool Settings::says(events::NoticeKind kind, bool paused) const {
  using events::NoticeKind;
  if (kind == NoticeKind::SignedIn) return true;
  if (paused || !notifications) return false;
  switch (kind) {
    case NoticeKind::Account:
      return notify_quelt;
    case NoticeKind::Message:
      return notify_messages;
    case NoticeKind::Assistant:
      return notify_assistant;
    case NoticeKind::Drive:
      return notify_drive;
    case NoticeKind::Session:
      // Has no switch of its own: the pause and the master switch, tested above, are all that can
      // hold it back.
      return true;
    case NoticeKind::SignedIn:
      return true;
  }
  return false;
}

Settings Settings::load(const fs::path& folder) {
  auto text = util::read_file(folder / kFileName, kMaxFileBytes);
  if (!text) return {};
  Settings read;
  Reader reader(read);
  bool ok = false;
  try {
    ok = json::sax_parse(*text, &reader, json::input_format_t::json, /*strict=*/true);
  } catch (const std::exception&) {
    ok = false;
  }
  // The value may already hold flags and organisations that came before the error; fresh defaults
  // are returned so that a broken file is not half applied.
  if (!ok) return {};
  return read;
}

namespace {

// A JSON string as the library's pretty printer writes it. Plain text is copied as it is; text with
// something to escape, or not UTF-8, goes through the library so the bytes stay the same.
void append_string(std::string& out, std::string_view text) {
  // Without the cast, where char is signed, the bytes of "é" would be negative, fall below 0x20
  // and send valid text down the slower path.
  const bool plain = std::ranges::none_of(text, [](char c) {
                       return static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\';
                     }) && util::is_valid_utf8(text);
  if (!plain) {
    out += util::write_compact(nlohmann::ordered_json(std::string(text)));
    return;
  }
  out += '"';
  out += text;
  out += '"';
}

void append_flag(std::string& out, std::string_view key, bool value) {
  out += "  \"";
  out += key;
  out += "\": ";
  out += value ? "true" : "false";
  out += ",\n";
}

// `"key": [` with one element per line, or `"key": []`; `write` appends one element at `indent`.
template <class T, class Write>
void append_list(std::string& out, std::string_view key, const std::vector<T>& items, Write write) {
  out += "  \"";
  out += key;
  out += "\": [";
  if (items.empty()) {
    out += ']';
    return;
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The separator goes before each element, so the last one has no comma after it, which JSON
    // does not allow.
    out += i == 0 ? "\n" : ",\n";
    write(out, items[i]);
  }
  out += "\n  ]";
}

}  // namespace

// Written directly rather than through a JSON document: the layout is fixed and this runs on every
// change of a setting.
std::string to_text(const Settings& settings) {
  std::string out;
  out.reserve(512 + 96 * settings.organisations.size() + 48 * settings.paused_links.size());
  out += "{\n";
  append_flag(out, "autostart", settings.autostart);
  append_flag(out, "notifications", settings.notifications);
  append_flag(out, "notifyQuelt", settings.notify_quelt);
  append_flag(out, "notifyMessages", settings.notify_messages);
  append_flag(out, "notifyAssistant", settings.notify_assistant);
  append_flag(out, "notifyDrive", settings.notify_drive);
  append_flag(out, "crashReports", settings.crash_reports);
  append_flag(out, "autostartOffered", settings.autostart_offered);
  append_list(out, "organisations", settings.organisations, [](std::string& o, const KnownOrganisation& org) {
    o += "    {\n      \"id\": ";
    append_string(o, org.id);
    o += ",\n      \"name\": ";
    append_string(o, org.name);
    o += "\n    }";
  });
  out += ",\n";
  append_list(out, "pausedLinks", settings.paused_links, [](std::string& o, const std::string& link) {
    o += "    ";
    append_string(o, link);
  });
  out += "\n}";
  return out;
}

Result<void> Settings::save(const Settings& settings, const fs::path& folder) {
  TRY_VOID(create_folder(folder));
  return write_and_rename(folder / kTempName, folder / kFileName, to_text(settings), Flush::Yes);
}

fs::path config_dir() { return util::xdg_dir("XDG_CONFIG_HOME", ".config").value_or(fs::path(".config")); }

fs::path settings_folder(const fs::path& config_dir) { return config_dir / "quelt-desktop"; }

fs::path autostart_path(const fs::path& config_dir) {
  return config_dir / "autostart" / (std::string(kAppId) + ".desktop");
}

std::string exec_line(const std::optional<fs::path>& appimage, const fs::path& executable) {
  // An AppImage runs from a temporary mount, so the executable's own path would no longer exist at
  // the next login, while the path of the image file lasts.
  const fs::path& program = appimage && !appimage->empty() ? *appimage : executable;
  std::string path = util::to_valid_utf8(program.native());

  constexpr std::string_view kReserved = " \t\n\"'\\<>~|&;$*?#()`";
  bool quote = path.find_first_of(kReserved) != std::string::npos;
  std::string out;
  out.reserve(path.size() + 16);
  if (quote) out += '"';
  for (char c : path) {
    // Doubled with or without quotes, since a single "%" starts a field code in an Exec value. The
    // path /opt/My App/100% becomes "/opt/My App/100%%" --background.
    if (c == '%') {
      out += "%%";
      continue;
    }
    // Inside double quotes these four keep a special meaning unless a backslash precedes them; all
    // four are in kReserved, so a path that holds one is quoted.
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    out += c;
  }
  if (quote) out += '"';
  out += " --background";
  return out;
}

Result<void> set_autostart(const fs::path& config_dir, bool enabled, std::string_view exec) {
  fs::path entry = autostart_path(config_dir);
  if (!enabled) {
    if (auto removed = util::sys::unlinkat(AT_FDCWD, entry.c_str(), 0);
        !removed && util::sys::os_error_of(removed.error()) != ENOENT)
      return std::unexpected(std::move(removed).error());
    return {};
  }
  TRY_VOID(create_folder(entry.parent_path()));
  std::string text;
  text += "[Desktop Entry]\n";
  text += "Type=Application\n";
  text += "Name=Quelt Desktop\n";
  text += "Comment=Dossiers liés, discussions et QueltAI de Quelt\n";
  text += "Exec=";
  text += exec;
  text += "\n";
  text += "Icon=";
  text += kAppId;
  text += "\n";
  text += "Terminal=false\n";
  text += "NoDisplay=true\n";
  text += "X-GNOME-Autostart-enabled=true\n";
  text += "X-GNOME-Autostart-Delay=5\n";
  fs::path temp = entry;
  // Adds to the file name without a separator: the temporary ends in ".desktop.tmp", which a
  // session does not take for an autostart entry.
  temp += ".tmp";
  return write_and_rename(temp, entry, text, Flush::No);
}

}  // namespace quelt::model::settings
