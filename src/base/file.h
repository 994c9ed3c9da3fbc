// Writing a file so that readers see the old text or the new, never half.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "base/error.h"

namespace pointwell {

// Writes `text` to `tmp` (created anew with `mode`, less the umask), syncs
// it, and renames it over `target`. `tmp` must be beside `target`, on the
// same file system. On failure `tmp` is removed and `target` is untouched.
Status replace_file(const std::filesystem::path& target, const std::filesystem::path& tmp, const std::string& text,
                    mode_t mode = 0666);

}  // namespace pointwell
