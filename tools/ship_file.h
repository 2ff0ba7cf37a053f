// One rotated file's delivery, through a sink handed in (tools/ship_sink.h): the file read,
// its lines prepared for the store's table (tools/ship_table.h), cut into parts, each part
// sent and its answer acted on (delivered, a named row set aside and the rest sent again,
// halves, refused lines set aside, a failure to retry), the progress kept in the state so that
// a restarted shipper sends no delivered part again, and the file removed once every line is
// delivered or set aside. The loop that drives it is tools/ship_loop.h.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "metric/spool_reader.h"
#include "tools/ship_options.h"
#include "tools/ship_parts.h"
#include "tools/ship_reject.h"
#include "tools/ship_sink.h"
#include "tools/ship_state.h"
#include "tools/ship_table.h"

namespace spool_ship {

// The row that a ClickHouse answer names, "(at row N)" (from 1), if it names one.
std::optional<size_t> RowOf(const std::string& answer);

// What became of a file: shipped (every line delivered or set aside, the file removed), or
// failed (it stays; FailureDelay says what the store asked for).
enum class Outcome { kShipped, kFailed };

class FileShipper {
 public:
  FileShipper(Sink& sink, const Options& options, std::string host, ShipState& state)
      : sink_(sink),
        options_(options),
        host_(std::move(host)),
        state_(state),
        table_(InsertTable(options.url)) {}

  // Gives the lines of the rotated file `name` to the sink, part by part, and removes the
  // file once every line is delivered or set aside.
  Outcome ShipFile(const std::string& name);

  // What the store asked for with the last failure (its Retry-After), when anything.
  std::optional<std::chrono::milliseconds> FailureDelay() const { return failure_delay_; }

  // The files of this pass, oldest first: a file the state has progress for goes first, so
  // that its delivered parts are remembered until it is done; progress for a file that is
  // gone is dropped.
  void Order(std::vector<metric_spool::RotatedFile>* files);

  // Writes the state (after making the set-aside lines lasting), logging a failure once.
  void Save();

 private:
  enum class Step { kDone, kFailed, kAgain };

  FileProgress& ProgressOf(const struct stat& st);
  Step Describe();
  Step Prepare(int64_t header_seconds);
  Step ShipRange(const LineRange& range, const std::string& label);
  Step ShipHalves(const LineRange& range, const std::string& label);
  Step Send(const LineRange& range, const std::string& label);
  Step SendOnce(const LineRange& range, const std::string& label);
  // The index of the `n`-th (from 1) line of `range` still to be delivered.
  size_t NthLive(const LineRange& range, size_t n) const;
  Step Reject(const LineRange& range, const std::string& why);
  Step Failed(const std::string& what, std::optional<std::chrono::milliseconds> delay);
  Outcome Remove();
  // Line `i` of the metric lines as the rotated file numbers it (from 1, its header line 1).
  size_t FileLineNo(size_t i) const { return i + 1 + (has_header_ ? 1 : 0); }
  // The lines as they are sent: prepared for the table's columns, or as they are stored.
  const FileLines& Sent() const { return sent_ ? *sent_ : *lines_; }
  // The lines of `range` still to be delivered (not delivered, not set aside), and their text.
  size_t Live(const LineRange& range) const {
    return range.Count() - state_.progress->settled.CountIn(range);
  }
  std::string LiveText(const LineRange& range) const;

  Sink& sink_;
  const Options& options_;
  const std::string host_;
  ShipState& state_;
  Rejects rejects_;
  std::string save_fault_;  // the last fault of Save, logged once

  // The file in hand.
  std::string name_, path_, header_;
  bool has_header_ = false;
  std::unique_ptr<FileLines> lines_;
  std::unique_ptr<FileLines> sent_;  // the lines prepared for the table, when any changed
  LineSet refused_;                  // lines the column rules refused before anything was sent
  std::set<std::string> split_;      // labels of parts split in this process
  std::optional<std::chrono::milliseconds> failure_delay_;
  // Files whose every line is delivered or set aside, but that could not be removed: never
  // sent again, only removed.
  std::set<std::string> done_;

  // The ClickHouse table of the URL ("" for another store), and its columns once read.
  const std::string table_;
  std::optional<TableColumns> columns_;
  bool describe_due_ = true;  // read the columns before the next file
};

}  // namespace spool_ship
