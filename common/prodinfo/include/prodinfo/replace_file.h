// Atomic replacement of a whole file: the one way the product rewrites a file
// that must never be seen half written (settings, XML stores, token files).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "prodinfo.h"

namespace prodinfo {

// How the new file's permission bits are chosen.
enum class ReplaceMode {
    Exact,         // exactly `mode`
    KeepExisting,  // the existing file's permission bits; `mode` when there is none
};

// Writes `bytes` to a new file in the directory of `path` (opened with
// O_CREAT|O_EXCL|O_NOFOLLOW, so nothing planted at the temporary name is
// followed), checks every write, sets the mode, fsyncs, renames it over `path`
// and fsyncs the directory. Returns 0 on success, otherwise the errno of the
// failing step; on failure the old file is untouched and the temporary is gone.
// A symbolic link at `path` itself is replaced by the new file, never followed.
PRODINFO_API int replaceFile(const std::string& path, std::string_view bytes, mode_t mode,
                             ReplaceMode how = ReplaceMode::Exact);

}  // namespace prodinfo
