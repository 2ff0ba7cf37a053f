// The lines of a rotated file that the store refuses, set aside in kRejectedDir: a file named
// after the rotated file (NAME, or NAME.1, ... when that name is taken) that starts with the
// rotated file's header line and holds each refused line as it was, in file order, so that it
// is a spool file again (fix the cause, move it back as metric_<digits>, and the shipper takes
// it); and beside it NAME.why, one line per refused line: where it was and the store's answer.
#pragma once

#include <string>

#include "tools/ship_state.h"

namespace spool_ship {

class Rejects {
 public:
  Rejects() = default;
  ~Rejects();
  Rejects(const Rejects&) = delete;
  Rejects& operator=(const Rejects&) = delete;

  // Opens the rejected file of the rotated file of `progress`, unless it is open already: a
  // progress that names one continues it, cut back to the lengths it records (whatever was
  // written after them is written again); otherwise (or when it was removed meanwhile) it is
  // made, with `header` (the rotated file's header line) first, and `*made` set: its name,
  // now in `progress`, must be saved before a line is added. False with `*fault` set when
  // that fails.
  bool Open(FileProgress& progress, const std::string& header, bool* made, std::string* fault);

  // Sets aside one line of the open file's rotated file with its reason (one line, no
  // newline), and records in `progress` how long the files are now. False with `*fault` set
  // when it could not be written.
  bool Add(FileProgress& progress, const std::string& line, const std::string& why,
           std::string* fault);

  // Makes what was added lasting (fsync), before the progress that records it is saved.
  bool Sync(std::string* fault);

  // Closes the files of the rotated file in hand.
  void Close();

 private:
  std::string name_;  // the rotated file whose files are open
  int fd_ = -1;
  int why_fd_ = -1;
  bool dirty_ = false;  // written since the last Sync
  bool made_ = false;   // files made since the last Sync
};

}  // namespace spool_ship
