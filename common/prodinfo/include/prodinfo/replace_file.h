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
    // As KeepExisting, and the existing file's owner and group too, as far as the process
    // may give them (a change it may not make is left out, the bits are kept).
    KeepExistingAndOwner,
};

// The step of a replacement that failed, for callers whose messages tell
// "cannot create", "cannot write" and "cannot rename" apart.
enum class ReplaceStep {
    None,    // nothing failed
    Create,  // the temporary could not be made (or a stale one at a fixed name removed)
    Write,   // writing, setting the mode, syncing or closing the temporary failed
    Rename,  // the temporary could not be renamed over the target
};

struct ReplaceOptions {
    ReplaceMode how = ReplaceMode::Exact;
    // A fixed name for the temporary, in the target's directory (for example
    // path + ".bak", whose presence after a crash tells the next reader that a
    // save was cut short). Whatever stands at that name is unlinked first, never
    // followed. Empty: a fresh unique name beside the target.
    std::string temporary;
    // Receives the failing step (None on success); may be null.
    ReplaceStep* failedStep = nullptr;
};

// Writes `bytes` to a new file in the directory of `path` (opened with
// O_CREAT|O_EXCL|O_NOFOLLOW, so nothing planted at the temporary name is
// followed), checks every write, sets the mode, fsyncs, renames it over `path`
// and fsyncs the directory. Returns 0 on success, otherwise the errno of the
// failing step; on failure the old file is untouched and the temporary is gone.
// A symbolic link at `path` itself is replaced by the new file, never followed.
PRODINFO_API int replaceFile(const std::string& path, std::string_view bytes, mode_t mode,
                             const ReplaceOptions& options);

inline int replaceFile(const std::string& path, std::string_view bytes, mode_t mode,
                       ReplaceMode how = ReplaceMode::Exact) {
    ReplaceOptions options;
    options.how = how;
    return replaceFile(path, bytes, mode, options);
}

}  // namespace prodinfo
