// Replacing a small file so that a reader, or the next start after a crash of the machine,
// finds either the old content or the new one whole, never a mix or an empty file.
#pragma once

#include <sys/types.h>

#include <string>

namespace tools_file {

// Replaces `path` with a file holding exactly `content`, mode `mode` (less the umask): writes
// a temporary file beside it (O_EXCL, no symbolic link followed), fsyncs it, renames it over
// `path` and fsyncs the directory. False with `*fault` saying what failed (the temporary file
// is removed again then, and `path` is as it was).
bool ReplaceFile(const std::string& path, const std::string& content, mode_t mode,
                 std::string* fault);

}  // namespace tools_file
