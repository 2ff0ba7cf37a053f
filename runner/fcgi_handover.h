// The hand-over of one request to qevmain inside a long-lived worker, and the check of what
// the request left behind. A request sees what a CGI request sees: its parameters as the
// whole environment, its body on standard input (a memory file), standard output as the reply
// and standard error as the web server's error log (two more memory files, which the request
// can only append to), the panel root as working directory, default signal dispositions and an
// empty signal mask; and nothing of the request before it: the body is written over the one
// before, its file cut when that one was longer; the replies before lie ahead of the request's
// own in files it cannot read; stdio's buffers and end-of-file marks are dropped, the
// environment replaced. A request that leaves more than that behind (a descriptor, another
// working directory, blocked signals, replaced standard descriptors, a process grown past half
// its memory ceiling, or one that met the ceiling) retires its worker.
//
// What a request costs here, past qevmain's own: writing its body and rewinding it, the
// memory ceiling set and lifted, the signal mask emptied, an fstat of each standard descriptor,
// a look at one descriptor number and a stat of the working directory. Everything else is
// looked at once every kLookEvery requests, or when a cheap sign says it may have changed
// (Check).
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

  // What the request wrote to standard output or error: `size` bytes from `at` in `fd`, a
  // descriptor of the worker's own to read them from (pread).
  struct Output {
    int fd = -1;
    off_t at = 0;
    off_t size = 0;
  };
  // What the request wrote; false when the request closed, replaced or cut standard input,
  // output or error.
  bool Written(Output* out, Output* err);

  // After the request: 0 when the worker may serve another, else the Reason it retires for.
  uint32_t Check();

  // After the reply is out: the next request's output follows this one's, and a file grown
  // past kCutPast is emptied; false when that failed. Standard input is left as it is: the
  // next UseBody, or Call without one, sizes it.
  bool Clean();

 public:
  // Descriptors below this are compared before and after a request; open() hands out the
  // lowest free number, so a leak lands here. The worker keeps its own connections above it.
  static constexpr int kScanned = 256;
  // The requests after which the descriptors are counted and the resident peak is read, at
  // most (Check).
  static constexpr int kLookEvery = 32;
  // The size past which the reply's and the error's memory files are emptied.
  static constexpr off_t kCutPast = 1 << 20;

 private:
  std::bitset<kScanned> OpenDescriptors() const;
  bool AllCloseOnExec(const std::bitset<kScanned>& fds) const;
  uint32_t CheckDescriptors(bool look);
  uint32_t CheckMemory(bool look);

  struct stat root_ {};
  struct stat stdio_[3]{};
  int own_[3] = {-1, -1, -1};   // the worker's own descriptors of the output files (1 and 2)
  off_t begun_[3] = {0, 0, 0};  // where the next request's output begins (1 and 2)
  off_t ended_[3] = {0, 0, 0};  // where the request's output ended, as Written saw it
  size_t ceiling_ = 0;
  off_t in_size_ = 0;        // standard input's size, as last known
  bool body_given_ = false;  // a UseBody since the last Call
  bool mask_changed_ = false;
  int since_look_ = 0;  // requests since the last full look (Check)
  // The descriptors a request may leave open (see Check), and those open after the last count.
  bool have_baseline_ = false;
  bool baseline_raised_ = false;
  size_t baseline_ = 0;
  std::bitset<kScanned> after_last_;
  int lowest_free_ = 0;       // the lowest descriptor free after the last count
  size_t asked_at_look_ = 0;  // qevdrk_host::BytesAsked() at the last read of the peak
};

}  // namespace qevdrk_fcgi

#endif  // QEVDRK_RUNNER_FCGI_HANDOVER_H_
