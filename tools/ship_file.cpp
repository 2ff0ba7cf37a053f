#include "tools/ship_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "drk/date.h"
#include "metric/spool.h"
#include "tools/retry_policy.h"
#include "tools/ship_log.h"
#include "tools/ship_stop.h"

namespace spool_ship {
namespace {

// How much of a store's answer a log line and a reason quote.
constexpr size_t kAnswerQuote = 300;

}  // namespace

std::optional<size_t> RowOf(const std::string& answer) {
  static const char kAtRow[] = "(at row ";
  const size_t at = answer.find(kAtRow);
  if (at == std::string::npos) return std::nullopt;
  size_t i = at + sizeof kAtRow - 1, n = 0, digits = 0;
  for (; i < answer.size() && answer[i] >= '0' && answer[i] <= '9' && digits < 12; ++i, ++digits) {
    n = n * 10 + static_cast<size_t>(answer[i] - '0');
  }
  if (digits == 0 || i >= answer.size() || answer[i] != ')') return std::nullopt;
  return n;
}

void FileShipper::Order(std::vector<metric_spool::RotatedFile>* files) {
  if (!state_.progress) return;
  const auto in_progress = std::find_if(
      files->begin(), files->end(),
      [&](const metric_spool::RotatedFile& f) { return f.name == state_.progress->name; });
  if (in_progress == files->end()) {
    state_.progress.reset();
    rejects_.Close();
    return;
  }
  std::rotate(files->begin(), in_progress, in_progress + 1);
}

void FileShipper::Save() {
  std::string fault;
  if (rejects_.Sync(&fault) && SaveState(kStateFile, state_, &fault)) {
    save_fault_.clear();
    return;
  }
  if (fault != save_fault_) Log("%s", fault.c_str());
  save_fault_ = fault;
}

FileProgress& FileShipper::ProgressOf(const struct stat& st) {
  const int64_t mtime_ns =
      static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (state_.progress && state_.progress->name == name_ && state_.progress->size == size &&
      state_.progress->mtime_ns == mtime_ns) {
    return *state_.progress;
  }
  FileProgress p;
  p.name = name_;
  p.size = size;
  p.mtime_ns = mtime_ns;
  p.part_bytes = options_.max_post_bytes;
  state_.progress = p;
  split_.clear();
  rejects_.Close();
  return *state_.progress;
}

Outcome FileShipper::ShipFile(const std::string& name) {
  name_ = name;
  path_ = metric_spool::PathOf(name);
  failure_delay_.reset();
  if (done_.count(name) > 0) return Remove();
  std::string text;
  struct stat st;
  const char* step = "";
  if (!metric_spool::ReadFileAt(AT_FDCWD, path_, &text, &st, &step)) {
    if (errno == ENOENT) return Outcome::kShipped;  // gone meanwhile
    Log("failed %s: cannot %s: %s", path_.c_str(), step, std::strerror(errno));
    Failed("cannot " + std::string(step) + ": " + std::strerror(errno), std::nullopt);
    return Outcome::kFailed;
  }
  const metric_spool::HeaderLine header = metric_spool::SplitHeader(text);
  has_header_ = header.present;
  header_ = text.substr(0, header.end);
  drk_date::DateTime header_date;
  const int64_t header_seconds =
      metric_spool::ParseHeader(text, &header_date) ? static_cast<long>(header_date) : 0;
  lines_ = std::make_unique<FileLines>(metric_spool::MetricLines(text, nullptr));
  text.clear();
  if (lines_->Count() == 0) {
    Log("shipped %s lines=0 bytes=0 ms=0 (no metric lines, nothing sent)", path_.c_str());
    done_.insert(name_);
    return Remove();
  }
  FileProgress& p = ProgressOf(st);
  if (Prepare(header_seconds) == Step::kFailed) return Outcome::kFailed;
  const std::vector<LineRange> parts = CutParts(Sent(), p.part_bytes);
  for (size_t i = 0; i < parts.size(); ++i) {
    if (ShipRange(parts[i], std::to_string(i + 1)) == Step::kFailed) return Outcome::kFailed;
  }
  std::string fault;
  if (!rejects_.Sync(&fault)) {
    Log("%s: %s; left in place", path_.c_str(), fault.c_str());
    Failed(fault, std::nullopt);
    return Outcome::kFailed;
  }
  if (!p.rejected.Empty()) {
    Log("%s: %zu lines delivered, %zu set aside in %s (the store's reasons in %s%s)", path_.c_str(),
        lines_->Count() - p.rejected.Count(), p.rejected.Count(), p.rejected_to.c_str(),
        p.rejected_to.c_str(), kWhySuffix);
  }
  done_.insert(name_);
  return Remove();
}

// The store has every line, or it was set aside; a shipper that dies before this removal
// sends the lines it has not recorded again.
Outcome FileShipper::Remove() {
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
    Log("%s: delivered, but cannot be removed: %s; it is removed, not sent again, on the next "
        "try",
        path_.c_str(), std::strerror(errno));
    Failed("delivered, but cannot be removed: " + std::string(std::strerror(errno)), std::nullopt);
    return Outcome::kFailed;
  }
  done_.erase(name_);
  ++state_.files;
  if (state_.progress && state_.progress->name == name_) state_.progress.reset();
  rejects_.Close();
  if (state_.stuck && state_.stuck->file == path_) state_.stuck.reset();
  lines_.reset();
  sent_.reset();
  refused_ = LineSet();
  split_.clear();
  return Outcome::kShipped;
}

std::string FileShipper::LiveText(const LineRange& range) const {
  const LineSet& settled = state_.progress->settled;
  if (!settled.Intersects(range)) return Sent().Text(range);
  std::string text;
  for (const LineRange& gap : settled.Gaps(range)) text += Sent().View(gap);
  return text;
}

FileShipper::Step FileShipper::Describe() {
  std::string body;
  const Answer a = sink_.Query("DESCRIBE TABLE " + table_ + " FORMAT JSONEachRow", &body);
  if (a.verdict == Answer::kDelivered) {
    TableColumns columns;
    std::string fault;
    describe_due_ = false;
    if (columns.Parse(body, &fault)) {
      // Whether a missing "time" gets its column's DEFAULT from the server, or a zero time.
      const Answer d = sink_.Query(kDefaultsQuery, &body);
      const bool filled = d.verdict != Answer::kDelivered || DefaultsFilled(body);
      if (!filled) columns.DefaultsNotFilled();
      Log("table %s: %zu columns; lines are checked against them%s", table_.c_str(),
          columns.Count(), filled ? "" : " (the server fills no DEFAULT of a member a line lacks)");
      columns_ = std::move(columns);
    } else {
      Log("table %s: %s; lines are sent as they are", table_.c_str(), fault.c_str());
      columns_.reset();
    }
    return Step::kDone;
  }
  const std::string answer = a.replied ? "status " + std::to_string(a.status) + ", answer '" +
                                             Quote(a.excerpt, kAnswerQuote) + "'"
                                       : "no reply: " + Quote(a.error, kAnswerQuote);
  if (a.verdict == Answer::kRetryLater || (a.replied && a.verdict == Answer::kUnknownError)) {
    Log("failed %s: cannot read the columns of %s: %s", path_.c_str(), table_.c_str(),
        answer.c_str());
    return Failed("cannot read the columns of " + table_ + ": " + answer, a.delay);
  }
  // A store that answers no query: the lines go as they are, as to any collector.
  Log("table %s: its columns cannot be read (%s); lines are sent as they are", table_.c_str(),
      answer.c_str());
  describe_due_ = false;
  columns_.reset();
  return Step::kDone;
}

// Prepares the file's lines for the table's columns (read first when due) and sets aside those
// the column rules refuse, before anything of the file is sent.
FileShipper::Step FileShipper::Prepare(int64_t header_seconds) {
  sent_.reset();
  refused_ = LineSet();
  if (table_.empty()) return Step::kDone;
  if (describe_due_ && Describe() == Step::kFailed) return Step::kFailed;
  if (!columns_) return Step::kDone;
  LineFacts facts;
  char cwd[4096] = "";
  if (!::getcwd(cwd, sizeof cwd)) cwd[0] = '\0';
  // The file's identity: the machine, the panel root, the rotated file's name and header.
  facts.id_seed = host_ + ":" + cwd + ":" + name_ + ":" + header_;
  facts.header_seconds = header_seconds;
  PreparedFile prepared = PrepareLines(*columns_, *lines_, facts, FileLineNo(0));
  if (prepared.changed) sent_ = std::make_unique<FileLines>(std::move(prepared.text));
  const std::vector<std::pair<size_t, std::string>>& refused = prepared.refused;
  for (const auto& [i, reason] : refused) {
    refused_.Add({i, i + 1});
    if (Reject({i, i + 1}, "refused before sending: " + reason) == Step::kFailed) {
      return Step::kFailed;
    }
  }
  return Step::kDone;
}

FileShipper::Step FileShipper::ShipRange(const LineRange& range, const std::string& label) {
  const FileProgress& p = *state_.progress;
  if (p.settled.Covers(range)) return Step::kDone;
  // A part some of whose lines are settled was split before (in this process or an earlier
  // one): its halves are sent, never the part again. Lines the column rules refused are no
  // split: they are left out of the part, the same way on every try.
  const bool settled_by_store = p.settled.CountIn(range) > refused_.CountIn(range);
  if (Live(range) > 1 && (settled_by_store || split_.count(label) > 0)) {
    return ShipHalves(range, label);
  }
  return Send(range, label);
}

FileShipper::Step FileShipper::ShipHalves(const LineRange& range, const std::string& label) {
  const auto [first, second] = Halves(range);
  if (ShipRange(first, label + ".1") == Step::kFailed) return Step::kFailed;
  return ShipRange(second, label + ".2");
}

// Sends the part's lines still to be delivered, again after a line the store named was set
// aside, until the store takes the rest, or the part is split or fails.
FileShipper::Step FileShipper::Send(const LineRange& range, const std::string& label) {
  Step step;
  while ((step = SendOnce(range, label)) == Step::kAgain) {
  }
  return step;
}

size_t FileShipper::NthLive(const LineRange& range, size_t n) const {
  for (const LineRange& gap : state_.progress->settled.Gaps(range)) {
    if (n <= gap.Count()) return gap.first + n - 1;
    n -= gap.Count();
  }
  return range.last;  // not reached for n within Live(range)
}

FileShipper::Step FileShipper::SendOnce(const LineRange& range, const std::string& label) {
  FileProgress& p = *state_.progress;
  // A stop signal ends the file in hand after the part in flight; its delivered parts are in
  // the state.
  if (StopWithin(0)) return Step::kFailed;
  Batch batch;
  batch.source = path_;
  batch.lines = LiveText(range);
  batch.count = Live(range);
  batch.identity = PartIdentity(host_, name_, label, batch.lines);
  const size_t bytes = batch.lines.size();
  const auto start = std::chrono::steady_clock::now();
  const Answer a = sink_.Deliver(batch);
  const long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  const std::string what = range == lines_->All() ? path_ : path_ + " part " + label;
  // The table is not as it was read: read it again before the next file (or this one's next
  // try).
  if (a.replied && !table_.empty() && SaysTableChanged(a.code)) describe_due_ = true;
  if (!a.replied) {
    const std::string error = Quote(a.error, kAnswerQuote);
    Log("failed %s lines=%zu bytes=%zu ms=%ld: no reply: %s", what.c_str(), batch.count, bytes, ms,
        error.c_str());
    return Failed("no reply: " + error, std::nullopt);
  }
  const std::string answer =
      "status " + std::to_string(a.status) + ", answer '" + Quote(a.excerpt, kAnswerQuote) + "'";
  switch (a.verdict) {
    case Answer::kDelivered:
      Log("shipped %s lines=%zu bytes=%zu ms=%ld status=%ld", what.c_str(), batch.count, bytes, ms,
          a.status);
      p.settled.Add(range);
      ++state_.parts;
      state_.lines += batch.count;
      state_.bytes += bytes;
      state_.last_success = Now();
      // Parts are remembered before the next is sent, so that a shipper restarted after a
      // crash sends none of them again.
      if (!p.settled.Covers(lines_->All())) Save();
      return Step::kDone;
    case Answer::kContentError: {
      if (batch.count == 1) return Reject(range, answer);
      // ClickHouse names the row it could not take ("(at row N)"): that line is set aside
      // and the others are sent again at once, one POST per bad line rather than a halving.
      const std::optional<size_t> row = RowOf(a.excerpt);
      if (row && *row >= 1 && *row <= batch.count) {
        const size_t bad = NthLive(range, *row);
        Log("%s lines=%zu bytes=%zu: %s: the store names row %zu, line %zu; sending the other "
            "%zu lines again",
            what.c_str(), batch.count, bytes, answer.c_str(), *row, FileLineNo(bad),
            batch.count - 1);
        if (Reject({bad, bad + 1}, answer) == Step::kFailed) return Step::kFailed;
        return Step::kAgain;
      }
      Log("%s lines=%zu bytes=%zu: %s: the store refuses some of these lines, or this many at "
          "once; sending them in two halves",
          what.c_str(), batch.count, bytes, answer.c_str());
      split_.insert(label);
      return ShipHalves(range, label);
    }
    case Answer::kRefused:
      return Reject(range, answer);
    case Answer::kUnknownError:
      // Tried again a few times, as the store's trouble; then taken as the lines' fault, so
      // that the files behind this one move on.
      if (++p.unknown_errors >= RetryPolicy::kUnknownErrorTries) {
        if (batch.count == 1) return Reject(range, answer);
        Log("%s lines=%zu bytes=%zu: %s: an error the shipper does not know, %llu times for "
            "this file; taken as a refusal of some of these lines, sending them in two halves",
            what.c_str(), batch.count, bytes, answer.c_str(),
            static_cast<unsigned long long>(p.unknown_errors));
        split_.insert(label);
        return ShipHalves(range, label);
      }
      Log("failed %s lines=%zu bytes=%zu ms=%ld: %s (an error the shipper does not know: %llu "
          "of %llu tries before the part is split)",
          what.c_str(), batch.count, bytes, ms, answer.c_str(),
          static_cast<unsigned long long>(p.unknown_errors),
          static_cast<unsigned long long>(RetryPolicy::kUnknownErrorTries));
      return Failed(answer, std::nullopt);
    case Answer::kRetryLater:
      break;
  }
  Log("failed %s lines=%zu bytes=%zu ms=%ld: %s", what.c_str(), batch.count, bytes, ms,
      answer.c_str());
  return Failed(answer, a.delay);
}

FileShipper::Step FileShipper::Reject(const LineRange& range, const std::string& why) {
  FileProgress& p = *state_.progress;
  std::string fault;
  bool made = false;
  bool good = rejects_.Open(p, header_, &made, &fault);
  // The new file's name is saved before a line goes into it, so that a restarted shipper
  // continues this file rather than making another.
  if (good && made) Save();
  // Lines of the range already delivered or set aside are not set aside again.
  const std::vector<LineRange> gaps = p.settled.Gaps(range);
  for (const LineRange& gap : gaps) {
    for (size_t i = gap.first; good && i < gap.last; ++i) {
      const std::string line = lines_->Text({i, i + 1});
      const std::string where = path_ + ":" + std::to_string(FileLineNo(i));
      good = rejects_.Add(p, line, where + ": " + why, &fault);
    }
  }
  if (!good) {
    Log("%s: refused by the store (%s), but cannot be set aside: %s; left in place", path_.c_str(),
        why.c_str(), fault.c_str());
    return Failed("refused by the store, but cannot be set aside: " + fault, std::nullopt);
  }
  if (gaps.empty()) return Step::kDone;
  size_t count = 0;
  for (const LineRange& gap : gaps) count += gap.Count();
  const size_t first = gaps.front().first, last = gaps.back().last;
  const std::string span =
      std::to_string(FileLineNo(first)) + " to " + std::to_string(FileLineNo(last - 1));
  const std::string lines = count == 1              ? "line " + std::to_string(FileLineNo(first))
                            : count == last - first ? "lines " + span
                                                    : std::to_string(count) + " lines of " + span;
  Log("rejected %s: %s; %s kept in %s", path_.c_str(), why.c_str(), lines.c_str(),
      p.rejected_to.c_str());
  for (const LineRange& gap : gaps) {
    p.settled.Add(gap);
    p.rejected.Add(gap);
  }
  state_.rejected_lines += count;
  return Step::kDone;
}

FileShipper::Step FileShipper::Failed(const std::string& what,
                                      std::optional<std::chrono::milliseconds> delay) {
  ++state_.failures;
  if (!state_.stuck || state_.stuck->file != path_) {
    state_.stuck = Stuck{path_, Now(), 0, ""};
  }
  ++state_.stuck->attempts;
  state_.stuck->last_answer = what;
  failure_delay_ = delay;
  Save();
  return Step::kFailed;
}

}  // namespace spool_ship
