/*
 * Cuts a file's text into ranges of whole lines and keeps track of sets of such ranges. A range is
 * half-open: it holds the line `first` but not the line `last`. The line offsets are found once,
 * on construction, and CutParts measures its parts by them. LineSet keeps its ranges sorted and
 * apart, which its queries rely on.
 */
#include "tools/ship_parts.h"

#include <nettle/sha2.h>

#include <algorithm>
#include <utility>

namespace spool_ship {

// Holds one offset more than there are lines, so that each line ends where the next offset points:
// "a\nbc" gives 0, 2, 4. A last line without a newline counts too.
FileLines::FileLines(std::string text) : text_(std::move(text)) {
  starts_.push_back(0);
  for (size_t at = 0; at < text_.size();) {
    const size_t newline = text_.find('\n', at);
    at = newline == std::string::npos ? text_.size() : newline + 1;
    starts_.push_back(at);
  }
}

std::string FileLines::Text(const LineRange& range) const {
  return text_.substr(starts_[range.first], Bytes(range));
}

std::vector<LineRange> CutParts(const FileLines& lines, uint64_t max_bytes) {
  std::vector<LineRange> parts;
  for (size_t first = 0; first < lines.Count();) {
    // The first line is taken whatever its size, so a line above `max_bytes` travels alone and the
    // loop still advances.
    size_t last = first + 1;
    while (last < lines.Count() && lines.Bytes({first, last + 1}) <= max_bytes) ++last;
    parts.push_back({first, last});
    first = last;
  }
  return parts;
}

std::pair<LineRange, LineRange> Halves(const LineRange& range) {
  // {3, 8} gives {3, 5} and {5, 8}; a single line gives an empty half and itself, so splitting it
  // gains nothing.
  const size_t middle = range.first + range.Count() / 2;
  return {{range.first, middle}, {middle, range.last}};
}

void LineSet::Add(const LineRange& range) {
  if (range.Count() == 0) return;
  LineRange joined = range;
  std::vector<LineRange> kept;
  for (const LineRange& r : ranges_) {
    // Ranges that merely touch are joined as well: {0, 3} and {3, 5} become {0, 5}. Covers needs
    // this, as it looks for one range that holds everything.
    if (r.last < joined.first || r.first > joined.last) {
      kept.push_back(r);
    } else {
      joined.first = std::min(joined.first, r.first);
      joined.last = std::max(joined.last, r.last);
    }
  }
  kept.push_back(joined);
  std::sort(kept.begin(), kept.end(),
            [](const LineRange& a, const LineRange& b) { return a.first < b.first; });
  ranges_ = std::move(kept);
}

bool LineSet::Covers(const LineRange& range) const {
  if (range.Count() == 0) return true;
  return std::any_of(ranges_.begin(), ranges_.end(), [&](const LineRange& r) {
    return r.first <= range.first && range.last <= r.last;
  });
}

bool LineSet::Intersects(const LineRange& range) const {
  return std::any_of(ranges_.begin(), ranges_.end(), [&](const LineRange& r) {
    return r.first < range.last && range.first < r.last;
  });
}

size_t LineSet::CountIn(const LineRange& range) const {
  size_t n = 0;
  for (const LineRange& r : ranges_) {
    const size_t first = std::max(r.first, range.first), last = std::min(r.last, range.last);
    if (first < last) n += last - first;
  }
  return n;
}

std::vector<LineRange> LineSet::Gaps(const LineRange& range) const {
  std::vector<LineRange> gaps;
  size_t at = range.first;
  // Needs the ascending order that Add leaves: with {2, 4} and {6, 7} settled, {0, 8} has the gaps
  // {0, 2}, {4, 6} and {7, 8}.
  for (const LineRange& r : ranges_) {
    if (r.last <= at) continue;
    if (r.first >= range.last) break;
    if (r.first > at) gaps.push_back({at, r.first});
    at = std::max(at, r.last);
  }
  if (at < range.last) gaps.push_back({at, range.last});
  return gaps;
}

size_t LineSet::Count() const {
  size_t n = 0;
  for (const LineRange& r : ranges_) n += r.Count();
  return n;
}

std::string Sha256Hex(const std::string& bytes) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()));
  uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&ctx, sizeof digest, digest);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (const uint8_t b : digest) {
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  return hex;
}

std::string PartIdentity(const std::string& host, const std::string& file, const std::string& label,
                         const std::string& bytes) {
  // The digest ties the identity to the content: the same label with other bytes gives another
  // identity.
  return host + ":" + file + ":" + label + ":" + Sha256Hex(bytes);
}

}  // namespace spool_ship
