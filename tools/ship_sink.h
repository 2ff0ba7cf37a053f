// Where the shipper hands its batches: a store that takes metric lines. The shipper reads a
// rotated file, gives its lines to a sink as one batch, and acts on the answer: a delivered
// batch's file is removed, a refused one is set aside, one to retry stays where it is (and,
// in --follow, is given again after the retry policy's wait).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace spool_ship {

// One batch: the metric lines of one rotated file, as they are stored.
struct Batch {
  std::string source;  // where the lines come from (the rotated file's path)
  std::string lines;   // newline-delimited JSON, one metric a line
  size_t count = 0;    // the number of lines
};

// What became of a batch.
struct Answer {
  enum Verdict {
    kDelivered,   // the store has every line
    kRefused,     // the store will never take this content: set it aside, never send it again
    kRetryLater,  // not taken now (the store's trouble, the way to it, or a setting): try again
  };
  Verdict verdict = kRetryLater;
  bool replied = false;  // the store answered; false: no reply came (see `error`)
  long status = 0;       // the store's status (HTTP), when it replied
  std::string excerpt;   // the start of the store's answer, no credential in it
  std::string error;     // why no reply came, no credential in it
  // For kRetryLater: how long the store asked to be left alone, when it said; without it the
  // retry policy decides.
  std::optional<std::chrono::milliseconds> delay;
};

class Sink {
 public:
  virtual ~Sink() = default;

  // Hands `batch` (at least one line) to the store and answers what became of it. Throws
  // only for a fault of the sink itself that no retry mends, such as a setting that its
  // library refuses.
  virtual Answer Deliver(const Batch& batch) = 0;
};

}  // namespace spool_ship
