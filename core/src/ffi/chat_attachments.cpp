// A message's attachments, read off the interface's thread before sending: each checked (a regular
// file, a readable name, within the size limits) and read whole, with its content type.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <filesystem>
#include <utility>

#include "ffi/chat_convert.hpp"
#include "ffi/facade.hpp"
#include "util/ascii.hpp"
#include "util/fd.hpp"
#include "util/sys.hpp"
#include "util/utf8.hpp"

namespace quelt::ffi {

std::string_view content_type_of(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return "application/octet-stream";
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"png", "image/png"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"heic", "image/heic"},
      {"pdf", "application/pdf"},
      {"txt", "text/plain"},
      {"csv", "text/csv"},
      {"doc", "application/msword"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xls", "application/vnd.ms-excel"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"zip", "application/zip"},
      {"mp4", "video/mp4"},
      {"mov", "video/quicktime"},
      {"mp3", "audio/mpeg"},
      {"m4a", "audio/mp4"},
      {"ogg", "audio/ogg"},
  };
  const std::string extension = util::ascii_lowered(name.substr(dot + 1));
  for (const auto& [ext, type] : kTypes) {
    if (ext == extension) return type;
  }
  return "application/octet-stream";
}

QueltError attachment_error(const error::IoError& error, std::string_view name) {
  switch (error.kind()) {
    case error::IoKind::NotFound:
      return QueltError(ErrorKind::Storage, fmt::format("Pièce jointe introuvable : {}.", name));
    case error::IoKind::PermissionDenied:
      return QueltError(ErrorKind::Storage, fmt::format("Accès refusé à la pièce jointe {}.", name));
    default:
      break;
  }
  return QueltError(ErrorKind::Storage,
                    fmt::format("La pièce jointe {} n'a pas pu être lue : réessayez.", name));
}

namespace {

QueltError invalid(std::string text) {
  return QueltError(ErrorKind::InvalidInput, std::move(text));
}

// The whole file, opened through links as its metadata was read; a file grown past the limit
// since it was measured is too heavy.
Outcome<std::string> read_attachment(const std::filesystem::path& path, const std::string& name) {
  auto fd = util::sys::openat(AT_FDCWD, path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (!fd) return std::unexpected(attachment_error(util::sys::io_error_of(fd.error()), name));
  auto info = util::sys::fstat(fd->get());
  if (!info) return std::unexpected(attachment_error(util::sys::io_error_of(info.error()), name));
  if (!S_ISREG(info->st_mode))
    return std::unexpected(invalid(fmt::format("La pièce jointe {} n'est pas un fichier.", name)));
  auto bytes = util::read_to_end(fd->get(), kAttachmentMax, static_cast<std::size_t>(info->st_size));
  if (!bytes) {
    const auto& failure = bytes.error();
    if (const auto* io = failure.get<error::Io>()) {
      if (io->error.kind() == error::IoKind::InvalidData)
        return std::unexpected(invalid(fmt::format("Pièce jointe {} trop lourde (25 Mo au plus).", name)));
      return std::unexpected(attachment_error(io->error, name));
    }
    return std::unexpected(attachment_error(error::IoError::other("read"), name));
  }
  return std::move(*bytes);
}

}  // namespace

Outcome<std::vector<chat::OutgoingAttachment>> attachments_of(
    const std::vector<std::filesystem::path>& paths) {
  std::vector<std::string> names;
  names.reserve(paths.size());
  std::uintmax_t total = 0;
  for (const auto& path : paths) {
    std::string name = path.filename().string();
    if (name.empty() || !util::is_valid_utf8(name))
      return std::unexpected(invalid("Pièce jointe : nom de fichier illisible."));
    std::error_code failed;
    const auto status = std::filesystem::status(path, failed);
    if (failed || !std::filesystem::exists(status)) {
      const auto io = failed ? error::IoError::from_error_code(failed) : error::IoError::from_errno(ENOENT);
      return std::unexpected(attachment_error(io, name));
    }
    if (!std::filesystem::is_regular_file(status))
      return std::unexpected(invalid(fmt::format("La pièce jointe {} n'est pas un fichier.", name)));
    const auto size = std::filesystem::file_size(path, failed);
    if (failed) return std::unexpected(attachment_error(error::IoError::from_error_code(failed), name));
    if (size > kAttachmentMax)
      return std::unexpected(invalid(fmt::format("Pièce jointe {} trop lourde (25 Mo au plus).", name)));
    total += size;
    names.push_back(std::move(name));
  }
  if (total > kAttachmentsTotalMax)
    return std::unexpected(invalid("Pièces jointes trop lourdes : 50 Mo au plus par message."));
  std::vector<chat::OutgoingAttachment> out;
  out.reserve(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    auto bytes = read_attachment(paths[i], names[i]);
    if (!bytes) return std::unexpected(std::move(bytes).error());
    std::string type(content_type_of(names[i]));
    out.push_back(chat::OutgoingAttachment{std::move(names[i]), std::move(type), std::move(*bytes)});
  }
  return out;
}

}  // namespace quelt::ffi
