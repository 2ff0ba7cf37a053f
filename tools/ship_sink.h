// Where the shipper hands its batches: a store that takes metric lines. The shipper cuts a
// rotated file's lines into parts of a bounded size, gives each part to a sink as one batch,
// and acts on the answer: a delivered part is done; a part with a content error that names its
// row loses that line (set aside) and the rest is sent again; one that names none is split in
// two halves and each sent again, down to single lines, and a single line the store refuses
// is set aside with the store's reason; a part refused as a whole is set aside; one to retry
// stays (and, in --follow, is given again after the retry policy's wait). The file is
// removed once every line is delivered or set aside.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace spool_ship {

// One batch: some consecutive metric lines of one rotated file, as they are stored.
struct Batch {
  std::string source;  // where the lines come from (the rotated file's path)
  std::string lines;   // newline-delimited JSON, one metric a line
  size_t count = 0;    // the number of lines
  // The part's identity, the same whenever the same part of the same file is sent:
  // "<host name>:<rotated file name>:<part>:<SHA-256 of `lines`, hex>". Sinks pass it on (the
  // HTTP sink as the header X-Qevdrk-Batch), so that a store can drop a part it has already.
  std::string identity;
};

// What became of a batch.
struct Answer {
  enum Verdict {
    kDelivered,     // the store has every line
    kContentError,  // the store refuses something in these lines, or that many at once:
                    // split them to find which, or to fit
    kRefused,       // the store will never take this batch as it is: set its lines aside
    kRetryLater,    // not taken now (the store's trouble, the way to it, or a setting): try again
    kUnknownError,  // an error the shipper has no list for, which may be about these lines:
                    // tried again a few times, then split as a content error, so that it
                    // cannot hold the files behind it for good
  };
  Verdict verdict = kRetryLater;
  bool replied = false;  // the store answered; false: no reply came (see `error`)
  long status = 0;       // the store's status (HTTP), when it replied
  long code = -1;        // the store's own error code (ClickHouse's), when it gave one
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

  // Runs `sql`, a query that reads (DESCRIBE TABLE), on the store; `*body` gets its answer's
  // body when the verdict is kDelivered. A sink that runs no queries (a collector that is not
  // ClickHouse) answers kRefused with no reply, as this one does.
  virtual Answer Query(const std::string& sql, std::string* body) {
    (void)sql;
    body->clear();
    Answer a;
    a.verdict = Answer::kRefused;
    a.error = "this store runs no queries";
    return a;
  }
};

}  // namespace spool_ship
