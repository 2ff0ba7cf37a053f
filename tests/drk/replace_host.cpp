// Replaces a file with drk_file::Replace in a process of its own, so that a test can preload
// the fault shim into it and kill it or fail one of its calls on cue.
//   replace_host PATH MODE [UID GID]   (MODE in octal; the text comes from standard input)
// Exit status 0 when the file was replaced; 1 after printing the error on standard error,
// with "replaced" on standard output when the new file is in place all the same.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "drk/file.h"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 5) {
    std::fputs("usage: replace_host PATH MODE [UID GID]\n", stderr);
    return 2;
  }
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(STDIN_FILENO, buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<size_t>(n));
  }
  drk_file::ReplaceAttrs attrs;
  attrs.mode = static_cast<mode_t>(std::strtoul(argv[2], nullptr, 8));
  if (argc == 5) {
    attrs.uid = static_cast<uid_t>(std::strtol(argv[3], nullptr, 10));
    attrs.gid = static_cast<gid_t>(std::strtol(argv[4], nullptr, 10));
  }
  try {
    drk_file::Replace(argv[1], text, attrs);
  } catch (const drk_file::ReplaceError& e) {
    if (e.replaced()) std::puts("replaced");
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
