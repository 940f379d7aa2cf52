// Installing whole files so that no reader, and no crash, ever sees half of one.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "result.hpp"

namespace quelt::util {

// Writes `content` to `temp_name` beside `target` (created exclusively with `mode` before the umask,
// and locked while it is written), flushes it to disk, renames it over `target` and flushes the
// directory. On failure the temporary
// file is removed and `target` is untouched; a temporary name that already exists is refused
// (AlreadyExists) and that file is left alone. `temp_name` is a plain file name, no slash.
Result<void> replace_file(const std::filesystem::path& target, std::string_view content,
                          std::string_view temp_name, mode_t mode = 0644);

// The same, but never replaces: true when this call created `target` with `content`; false when
// `target` already existed (the temporary file is then removed and the existing file untouched).
// Of two racing callers exactly one gets true, and the file is complete as soon as it exists.
Result<bool> create_file_no_replace(const std::filesystem::path& target, std::string_view content,
                                    std::string_view temp_name, mode_t mode = 0644);

// Removes what saves killed midway left in `folder`: the temporaries named `prefix` + 32 lower-case
// hexadecimal digits + ".tmp" that no save is writing (a save holds a lock on its temporary). A
// missing folder has none.
Result<void> remove_stale_temporaries(const std::filesystem::path& folder, std::string_view prefix);

}  // namespace quelt::util
