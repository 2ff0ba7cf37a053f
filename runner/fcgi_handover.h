// The hand-over of one request to qevmain inside a long-lived worker, and the check of what
// the request left behind. A request sees what a CGI request sees: its parameters as the
// whole environment, its body on standard input (a memory file), standard output as the reply
// and standard error as the web server's error log (two more memory files), the panel root as
// working directory, default signal dispositions and an empty signal mask; and nothing of the
// request before it: the memory files are emptied or overwritten, stdio's buffers and end-of-file
// marks dropped, the environment replaced, and a request that leaves more than that behind (a
// descriptor, another working directory, blocked signals, replaced standard descriptors, a
// process grown past half its memory ceiling, or one that met the ceiling) retires its worker.
#ifndef QEVDRK_RUNNER_FCGI_HANDOVER_H_
#define QEVDRK_RUNNER_FCGI_HANDOVER_H_

#include <sys/stat.h>

#include <bitset>
#include <cstddef>
#include <string>

#include "runner/host.h"

namespace qevdrk_fcgi {

class Handover {
 public:
  // Makes descriptors 0, 1 and 2 the request's memory files, and notes the working directory
  // (the panel root, entered by the master) to compare with after each request. `ceiling` is
  // QEVDRK_MAX_MEMORY, in bytes (0: none).
  bool Init(size_t ceiling, std::string* error);

  // Makes `body`, a memory file holding the next request's body, its standard input (in
  // place of the one before, which is closed); false (errno set) when that failed, with
  // standard input as it was. Without a call, the next request's body is empty.
  bool UseBody(int body);
  // Makes `size` bytes the next request's body: written into the standard input in place, cut
  // to that size; false (errno set) when that failed.
  bool UseBody(const char* data, size_t size);

  // What qevmain did.
  struct Outcome {
    int status = 0;     // qevmain's result
    std::string threw;  // what it threw, or empty
  };
  // Calls `entry` with `argv` and `envp` as the whole environment, under the memory ceiling
  // (runner/memory_ceiling.h), lifted again as qevmain returns or throws.
  Outcome Call(qevdrk_host::Entry entry, int argc, char** argv, char** envp);

  // The sizes of what the request wrote to standard output and error; false when the
  // request closed or replaced either (or standard input).
  bool Written(off_t* out, off_t* err);

  // After the request: 0 when the worker may serve another, else the Reason it retires for.
  uint32_t Check();

  // Empties the reply's memory files for the next request; false when that failed. Standard
  // input is left as it is: the next UseBody, or Call without one, sizes it.
  bool Clean(off_t out, off_t err);

 public:
  // Descriptors below this are compared before and after a request; open() hands out the
  // lowest free number, so a leak lands here. The worker keeps its own connections above it.
  static constexpr int kScanned = 256;

 private:
  std::bitset<kScanned> OpenDescriptors() const;
  bool AllCloseOnExec(const std::bitset<kScanned>& fds) const;

  struct stat root_ {};
  struct stat stdio_[3]{};
  size_t ceiling_ = 0;
  off_t in_size_ = 0;        // standard input's size, as last known
  bool body_given_ = false;  // a UseBody since the last Call
  bool mask_changed_ = false;
  // The descriptors a request may leave open (see Check), and those open after the last one.
  bool have_baseline_ = false;
  bool baseline_raised_ = false;
  size_t baseline_ = 0;
  std::bitset<kScanned> after_last_;
};

}  // namespace qevdrk_fcgi

#endif  // QEVDRK_RUNNER_FCGI_HANDOVER_H_
