// The verdicts on rotated spool files, remembered from one survey to the next. A rotated file
// is never written again, so a file of the same name, size, modification time and inode as
// one already judged holds the same text, and its verdict (spool_check::FileReport) stands.
// The cache is one JSON file, written atomically with mode 0600 (its writer's alone: a
// verdict taken from it is trusted as the tool's own) and only when it changed; a file that
// cannot be read, or holds something else, is an empty cache, and one that cannot be written
// is left as it was: the survey then judges every file, as it does the first time.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <string>

#include "tools/spool_check.h"

namespace verdict_cache {

// What identifies a rotated file's text.
struct Key {
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  uint64_t ino = 0;
  bool operator==(const Key& o) const {
    return size == o.size && mtime_ns == o.mtime_ns && ino == o.ino;
  }
};
Key KeyOf(const struct stat& st);

class Cache {
 public:
  // Reads the cache at `path` (relative to the working directory); none when it is missing or
  // cannot be read.
  explicit Cache(std::string path);

  // The verdict remembered for `name` with `key`, or nullptr. Marks the entry as seen.
  const spool_check::FileReport* Find(const std::string& name, const Key& key);
  // Remembers the verdict on `name`, seen.
  void Put(const std::string& name, const Key& key, const spool_check::FileReport& report);

  // Writes the entries seen since the cache was read, when they differ from what was read
  // (a file judged anew, or one gone). False with `*fault` when the file cannot be written.
  bool Save(std::string* fault);

 private:
  struct Entry {
    Key key;
    spool_check::FileReport report;
    bool seen = false;
  };
  std::string path_;
  std::map<std::string, Entry> entries_;
  bool changed_ = false;
};

}  // namespace verdict_cache
