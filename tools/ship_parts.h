// The parts a rotated file is sent in. A file's metric lines are cut, at line ends, into
// parts of at most a given number of bytes (a single longer line is a part of its own); a
// part is split into two halves of its lines, and those again, down to single lines, when the
// store refuses something in it. Cutting and splitting depend on nothing but the file's bytes
// and the part size, so the same file always gives the same parts with the same bytes: a part
// sent again after a crash is the very block a store has already, which a store that
// deduplicates blocks (ClickHouse's Replicated*MergeTree) drops.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace spool_ship {

// Consecutive metric lines of one file: [first, last), counted from 0.
struct LineRange {
  size_t first = 0;
  size_t last = 0;
  size_t Count() const { return last - first; }
  bool operator==(const LineRange& o) const { return first == o.first && last == o.last; }
};

// The metric lines of one file (its text after the header line), indexed by line.
class FileLines {
 public:
  explicit FileLines(std::string text);

  size_t Count() const { return starts_.size() - 1; }
  LineRange All() const { return {0, Count()}; }
  // The bytes of `range`, each line with its newline (a last line without one as it is).
  std::string Text(const LineRange& range) const;
  std::string_view View(const LineRange& range) const {
    return std::string_view(text_).substr(starts_[range.first], Bytes(range));
  }
  size_t Bytes(const LineRange& range) const { return starts_[range.last] - starts_[range.first]; }

 private:
  std::string text_;
  std::vector<size_t> starts_;  // where each line starts, and the end of the text last
};

// The parts of `lines`: consecutive, in file order, each at most `max_bytes` long unless it is
// a single line that is longer.
std::vector<LineRange> CutParts(const FileLines& lines, uint64_t max_bytes);

// The two halves of `range` (at least two lines): the first has the smaller half.
std::pair<LineRange, LineRange> Halves(const LineRange& range);

// Lines as a sorted set of disjoint ranges, adjacent ones joined.
class LineSet {
 public:
  void Add(const LineRange& range);
  // Every line of `range` is in the set.
  bool Covers(const LineRange& range) const;
  // Some line of `range` is in the set.
  bool Intersects(const LineRange& range) const;
  // How many lines of `range` are in the set.
  size_t CountIn(const LineRange& range) const;
  // The lines of `range` that are not in the set, as ranges in order.
  std::vector<LineRange> Gaps(const LineRange& range) const;
  size_t Count() const;
  const std::vector<LineRange>& Ranges() const { return ranges_; }
  bool Empty() const { return ranges_.empty(); }

 private:
  std::vector<LineRange> ranges_;
};

// The SHA-256 of `bytes`, 64 lower-case hex digits.
std::string Sha256Hex(const std::string& bytes);

// A part's identity: "<host>:<file>:<label>:<SHA-256 of bytes>". `label` names the part in
// its file: "3" for the third part, "3.1" and "3.2" for its halves, and so on.
std::string PartIdentity(const std::string& host, const std::string& file, const std::string& label,
                         const std::string& bytes);

}  // namespace spool_ship
