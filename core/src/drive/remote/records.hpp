// The three plain records that travel between the sync engine and the remote stores and are kept
// as JSON in the state database: a planned remote operation (Op, column drive_op.op), a remote
// file or folder (RemoteEntry, drive_pending.entry) and the user's rights on a linked place
// (Rights, drive_link.rights). Rows written by one version are read by the next, so the member
// names, their order and types are fixed: members are written in declaration order, an absent
// optional as null; readers skip unknown members and refuse a repeated member, a missing required
// member or a value of the wrong type. Error texts never quote the document.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "result.hpp"

namespace quelt::drive::remote {

// The identity of a local file as the records keep it: the device number and the file index
// written as decimal text, which this record never turns into a number.
struct FileRef {
  std::uint64_t device = 0;
  std::string index;
  bool operator==(const FileRef&) const = default;
};

// One planned remote operation, tagged by its JSON member "op".
struct Op {
  // "upload": send the snapshot in `spool` to `rel_path`.
  struct Upload {
    std::string rel_path;
    std::string spool;   // absolute path of the snapshot file
    std::string sha256;  // lowercase hexadecimal digest of the snapshot
    std::uint64_t size = 0;
    std::optional<std::int64_t> mtime_ms;
    std::optional<std::int64_t> checked_ms;
    std::optional<FileRef> file_id;
    std::optional<std::string> base;  // the remote version it replaces; none for a new file
    std::optional<std::string> remote_id;
    bool operator==(const Upload&) const = default;
  };
  // "mkdir": create a remote folder.
  struct Mkdir {
    std::string rel_path;
    std::optional<FileRef> file_id;
    bool operator==(const Mkdir&) const = default;
  };
  // "move": move or rename a remote item.
  struct Move {
    std::string from;
    std::string to;
    bool is_folder = false;
    bool operator==(const Move&) const = default;
  };
  // "delete": delete a remote item.
  struct Delete {
    std::string rel_path;
    bool is_folder = false;
    bool operator==(const Delete&) const = default;
  };

  std::variant<Upload, Mkdir, Move, Delete> value;

  template <class K>
  const K* get() const {
    return std::get_if<K>(&value);
  }
  // "upload", "mkdir", "move" or "delete".
  std::string_view kind_name() const;

  // Compact JSON: "op" first, then every field of the kind in order.
  std::string serialize() const;
  static Result<Op> deserialize(std::string_view text);

  bool operator==(const Op&) const = default;
};

// One remote file or folder as a remote store lists it. Copies are deep.
struct RemoteEntry {
  std::string rel_path;
  std::optional<std::string> id;  // none where the store addresses items by path
  bool is_folder = false;
  std::uint64_t size = 0;  // 0 when the server gives none
  std::optional<std::string> sha256;
  std::optional<std::string> version;  // none for folders

  // Members "rel_path", "id", "is_folder", "size", "sha256", "version".
  std::string serialize() const;
  static Result<RemoteEntry> deserialize(std::string_view text);

  bool operator==(const RemoteEntry&) const = default;
};

// What the signed-in user may do in the linked place.
struct Rights {
  bool view = false;
  bool upload = false;
  bool delete_ = false;  // JSON "delete"

  // Members "view", "upload", "delete".
  std::string serialize() const;
  static Result<Rights> deserialize(std::string_view text);

  bool operator==(const Rights&) const = default;
};

}  // namespace quelt::drive::remote
