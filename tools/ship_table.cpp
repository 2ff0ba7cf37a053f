/*
 * Fits metric lines to the columns of the table they are inserted into, before they are sent.
 * InsertTable takes the table's name from the store's URL, and TableColumns::Parse turns the
 * table's description into a hash table of columns. PrepareLines then runs PrepareLine over a
 * file's lines, on several threads when there are many, and joins the results in file order. A
 * line comes out as it was, changed (values rewritten, an id or a time added) or refused with a
 * reason. The threads share one TableColumns without a lock, so Parse and DefaultsNotFilled must
 * be done before they start.
 */
#include "tools/ship_table.h"

#include <json/reader.h>
#include <json/writer.h>
#include <nettle/sha2.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "metric/json_scan.h"

namespace spool_ship {
namespace {

// ---- the URL ----

std::string Decoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(text[i + 1]) &&
               std::isxdigit(text[i + 2])) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      // A '%' without two hex digits after it is kept as it stands: "5%" stays "5%", while
      // "a+b%20c" becomes "a b c".
      out += text[i];
    }
  }
  return out;
}

// The URL's parameters after "?", as written (before decoding), each "name=value".
std::vector<std::string_view> Parameters(std::string_view url, size_t* query_start) {
  // The views point into the caller's `url`, which must outlive them. `*query_start` is npos when
  // there is no '?'. Two '&' in a row give an empty entry, which callers have to expect; one at
  // the end gives none.
  std::vector<std::string_view> out;
  *query_start = url.find('?');
  if (*query_start == std::string_view::npos) return out;
  std::string_view rest = url.substr(*query_start + 1);
  // A fragment is no part of the query string, so the last parameter must end before it.
  const size_t hash = rest.find('#');
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    out.push_back(rest.substr(0, amp));
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return out;
}

// Compares the name as written, before decoding and with case; a shorter parameter is no match,
// since substr stops at its end.
bool IsQueryParameter(std::string_view p) { return p.substr(0, 6) == "query="; }

// Takes a word (letters) from `s` at *i after white space, answers it.
std::string Word(const std::string& s, size_t* i) {
  while (*i < s.size() && std::isspace(static_cast<unsigned char>(s[*i]))) ++*i;
  // When no letter follows the white space the word is empty, and *i has still moved past that
  // space.
  const size_t start = *i;
  while (*i < s.size() && std::isalpha(static_cast<unsigned char>(s[*i]))) ++*i;
  return s.substr(start, *i - start);
}

// ---- the line ----

using json_scan::ForEachMember;

// A key with escapes as its name: decoded into `*decoded`.
std::string_view KeyName(std::string_view raw, std::string* decoded) {
  const std::string quoted = "\"" + std::string(raw) + "\"";
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value v;
  std::string errors;
  if (!reader->parse(quoted.data(), quoted.data() + quoted.size(), &v, &errors)) return raw;
  *decoded = v.asString();
  return *decoded;
}

// Gives the value on one line, as the spliced text must not break the line in two. A whole number
// held as a double also takes the integer path: 5.0 is written as 5.
std::string ValueText(const Json::Value& v) {
  if (v.isInt64()) return std::to_string(v.asInt64());
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, v);
}

// The text of an added id for a column of `type`: a UUID's form for text and UUID columns, a
// 63-bit number for a 64-bit integer column; nothing for another.
std::optional<std::string> IdText(const metric_columns::ColumnType& type, const std::string& id) {
  using metric_columns::ColumnType;
  // `id` is the 36-character text of DerivedId, so a fixed string column needs a length of at
  // least 36. Where nothing is returned, PrepareLine sends the line without an id.
  switch (type.kind) {
    case ColumnType::kString:
    case ColumnType::kUuid:
    case ColumnType::kUnknown:
      return "\"" + id + "\"";
    case ColumnType::kFixedString:
      if (type.length >= id.size()) return "\"" + id + "\"";
      return std::nullopt;
    case ColumnType::kInt:
    case ColumnType::kUInt:
      if (type.bits == 64) {
        // Joins the first 16 hex digits, stepping over the dashes at offsets 8 and 13, and clears
        // the top bit so that the number fits a signed column too: c0000000-0000-4000-... gives
        // 0x4000000000004000.
        return std::to_string(
            std::stoull(id.substr(0, 8) + id.substr(9, 4) + id.substr(14, 4), nullptr, 16) &
            0x7fffffffffffffffull);
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

}  // namespace

// The first query parameter decides, and the keywords may be in either case. The name keeps its
// quotes: "insert into `a b`.t (x)" gives "`a b`.t". An empty answer means that no INSERT INTO was
// found or a quote was left open.
std::string InsertTable(const std::string& url) {
  size_t start = 0;
  for (const std::string_view p : Parameters(url, &start)) {
    if (!IsQueryParameter(p)) continue;
    const std::string query = Decoded(p.substr(6));
    size_t i = 0;
    if (::strcasecmp(Word(query, &i).c_str(), "INSERT") != 0 ||
        ::strcasecmp(Word(query, &i).c_str(), "INTO") != 0) {
      return "";
    }
    size_t after = i;
    if (::strcasecmp(Word(query, &after).c_str(), "TABLE") == 0) i = after;
    while (i < query.size() && std::isspace(static_cast<unsigned char>(query[i]))) ++i;
    std::string name;
    char quote = 0;
    for (; i < query.size(); ++i) {
      const char c = query[i];
      // Inside quotes, white space and '(' belong to the name. The closing quote does not end it,
      // as ".t" may follow.
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '`' || c == '"') {
        quote = c;
      } else if (std::isspace(static_cast<unsigned char>(c)) || c == '(') {
        break;
      }
      name += c;
    }
    return quote ? "" : name;
  }
  return "";
}

// Keeps the other parameters undecoded and in order: "/?query=x&a=1&&b=2" becomes "/?a=1&b=2". The
// '?' goes too when no parameter is left, and so does a fragment after the parameters.
std::string WithoutQuery(const std::string& url) {
  size_t start = 0;
  const std::vector<std::string_view> params = Parameters(url, &start);
  if (start == std::string::npos) return url;
  std::string out = url.substr(0, start);
  char sep = '?';
  for (const std::string_view p : params) {
    if (IsQueryParameter(p) || p.empty()) continue;
    out += sep;
    out += p;
    sep = '&';
  }
  return out;
}

// These answers say that the columns held here may no longer match the store's table. An Answer
// without a code has -1, which gives false.
bool SaysTableChanged(long code) {
  switch (code) {
    case 8:   // THERE_IS_NO_COLUMN
    case 10:  // NOT_FOUND_COLUMN_IN_BLOCK
    case 16:  // NO_SUCH_COLUMN_IN_TABLE
    case 53:  // TYPE_MISMATCH
    case 60:  // UNKNOWN_TABLE
    case 81:  // UNKNOWN_DATABASE
      return true;
    default:
      return false;
  }
}

// Expects one JSON object a line with the members name, type and default_type. Both containers are
// emptied first and slots_ is filled last, so after a failure Find answers nullptr for every name,
// whatever columns_ holds by then.
bool TableColumns::Parse(const std::string& answer, std::string* fault) {
  columns_.clear();
  slots_.clear();
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::istringstream in(answer);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    Json::Value row;
    std::string errors;
    if (!reader->parse(line.data(), line.data() + line.size(), &row, &errors) || !row.isObject() ||
        !row["name"].isString() || !row["type"].isString()) {
      *fault = "the table's description is no list of columns: " + line.substr(0, 100);
      return false;
    }
    const std::string kind = row["default_type"].isString() ? row["default_type"].asString() : "";
    // A member naming a MATERIALIZED or ALIAS column is no input: the server skips it as it
    // skips an unknown one, so it is judged no more than one.
    if (kind == "MATERIALIZED" || kind == "ALIAS") continue;
    Column c;
    c.type = metric_columns::ColumnType::Parse(row["type"].asString());
    // With the two kinds above skipped, a non-empty default_type means that the server has an
    // expression for a member the line lacks.
    c.has_default = !kind.empty();
    columns_.emplace_back(row["name"].asString(), std::move(c));
  }
  if (columns_.empty()) {
    *fault = "the table's description names no column";
    return false;
  }
  // A power of two, so that `size - 1` works as a mask, and at least twice the number of columns,
  // so that empty slots remain to end a search: 20 columns give 64 slots.
  size_t size = 16;
  while (size < 2 * columns_.size()) size *= 2;
  slots_.assign(size, Slot());
  for (size_t i = 0; i < columns_.size(); ++i) {
    const std::string& name = columns_[i].first;
    const uint64_t prefix = Prefix(name);
    // Takes the product's upper bits, which depend on more of the name than the lowest ones do.
    // Find has to compute the same start and step the same way, or it misses columns that are
    // there.
    size_t at = (prefix * 0x9E3779B97F4A7C15ull + name.size()) >> 40 & (size - 1);
    while (slots_[at].index != 0) at = (at + 1) & (size - 1);
    // The index is stored plus one, because 0 marks an empty slot.
    slots_[at] = {prefix, static_cast<uint32_t>(name.size()), static_cast<uint32_t>(i + 1)};
  }
  return true;
}

// Makes PrepareLine add the header's time even where the table has a default for it. Parse sets
// the flags anew, so this has to be called again after each Parse.
void TableColumns::DefaultsNotFilled() {
  for (auto& named : columns_) named.second.has_default = false;
}

bool DefaultsFilled(const std::string& answer) {
  // Looks for the exact text, so the answer must be JSON without spaces around the colon and with
  // the value as a string.
  return answer.find("\"value\":\"1\"") != std::string::npos;
}

// Packs up to eight leading bytes into one number, so that most of a comparison is a single
// integer test. Shorter names are filled up with zeros: "id" gives 0x6469. Equal prefixes alone
// prove nothing, which is why Find compares lengths as well.
uint64_t TableColumns::Prefix(std::string_view name) {
  uint64_t prefix = 0;
  if (name.size() >= 8) {
    std::memcpy(&prefix, name.data(), 8);
  } else {
    for (size_t i = 0; i < name.size(); ++i) {
      prefix |= static_cast<uint64_t>(static_cast<unsigned char>(name[i])) << (8 * i);
    }
  }
  return prefix;
}

// The pointer leads into columns_ and holds until the next Parse; nullptr means that the table
// takes no such member.
const Column* TableColumns::Find(std::string_view name) const {
  if (slots_.empty()) return nullptr;
  const uint64_t prefix = Prefix(name);
  const size_t mask = slots_.size() - 1;
  for (size_t at = (prefix * 0x9E3779B97F4A7C15ull + name.size()) >> 40 & mask;;
       at = (at + 1) & mask) {
    const Slot& slot = slots_[at];
    // Slots are not freed one by one, so an empty slot on the way proves that the name is not in
    // the table.
    if (slot.index == 0) return nullptr;
    if (slot.prefix != prefix || slot.length != name.size()) continue;
    const auto& [column_name, column] = columns_[slot.index - 1];
    // Prefix and length already settle a name of up to eight bytes; for a longer one the rest is
    // compared.
    if (name.size() <= 8 ||
        std::memcmp(column_name.data() + 8, name.data() + 8, name.size() - 8) == 0) {
      return &column;
    }
  }
}

std::string DerivedId(const std::string& seed, size_t line_number) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  const std::string text = seed + "\n" + std::to_string(line_number);
  sha256_update(&ctx, text.size(), reinterpret_cast<const uint8_t*>(text.data()));
  uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&ctx, sizeof digest, digest);
  // A UUID's form (version 4 and variant bits set, so that a UUID column takes it).
  digest[6] = static_cast<uint8_t>((digest[6] & 0x0f) | 0x40);
  digest[8] = static_cast<uint8_t>((digest[8] & 0x3f) | 0x80);
  static const char kHex[] = "0123456789abcdef";
  std::string id;
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits; IdText relies on
    // these offsets.
    if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
    id += kHex[digest[i] >> 4];
    id += kHex[digest[i] & 15];
  }
  return id;
}

// Scans the object once, collecting edits instead of rewriting as it goes, and builds a new line
// at the end if something changed. The early returns of an untouched `out` mean that the line goes
// as it is.
PreparedLine PrepareLine(const TableColumns& table, std::string_view line, const LineFacts& facts) {
  PreparedLine out;
  std::string_view body = line;
  const bool newline = !body.empty() && body.back() == '\n';
  if (newline) body.remove_suffix(1);
  struct Edit {
    // Offset and length of the old value, counted from the start of `body`. The splice at the end
    // copies forward, so the edits must be in ascending order and must not overlap.
    size_t at, length;
    std::string text;
  };
  std::vector<Edit> edits;
  bool has_id = false, has_time = false;
  std::string decoded;
  size_t count = 0, close = 0;
  // Where the object starts: after white space and at most one ',' or ';', which ClickHouse's
  // JSONEachRow reader skips before a row. A line of white space only holds no row: it goes as
  // it is, and the server skips it too.
  size_t start = json_scan::SkipSpace(body, 0);
  if (start == body.size()) return out;
  if (body[start] == ',' || body[start] == ';') start = json_scan::SkipSpace(body, start + 1);
  const bool object = ForEachMember(
      body.substr(start),
      [&](std::string_view raw, bool escaped, std::string_view value) {
        const std::string_view key = escaped ? KeyName(raw, &decoded) : raw;
        has_id = has_id || key == "id";
        has_time = has_time || key == "time";
        const Column* column = table.Find(key);
        // Members without a column are left in the line unjudged, and the quick test spares most
        // values the costlier JudgeText.
        if (!column || metric_columns::QuicklyAsSent(column->type, value)) return true;
        metric_columns::Judgement j =
            metric_columns::JudgeText(std::string(key), column->type, value);
        if (j.verdict == metric_columns::Judgement::kRefused) {
          out.verdict = PreparedLine::kRefused;
          out.reason = std::move(j.reason);
          return false;
        }
        if (j.verdict == metric_columns::Judgement::kNormalised) {
          edits.push_back(
              {static_cast<size_t>(value.data() - body.data()), value.size(), ValueText(j.value)});
        }
        return true;
      },
      &count, &close);
  // Comes before the test of `object`: the scan was stopped early on purpose, and the reason found
  // for the value must not be replaced by one about broken JSON.
  if (out.verdict == PreparedLine::kRefused) return out;
  // A line that is no JSON object, or more than one, cannot become a row: the server would
  // refuse the whole part for it. It is set aside here, before anything is sent.
  if (!object) {
    out.verdict = PreparedLine::kRefused;
    out.reason = start < body.size() && body[start] == '{'
                     ? "the line is no whole JSON object (cut short, or not JSON), which "
                       "JSONEachRow cannot store"
                     : "the line is no JSON object, which JSONEachRow cannot store";
    return out;
  }
  // The scan counted from the object's start, the splice counts from the body's: for ` ,{"a":1}`
  // start is 2 and close goes from 6 to 8.
  close += start;
  size_t after = json_scan::SkipSpace(body, close + 1);
  // One separator may follow the object, as one may precede it: `{"a":1},` passes,
  // `{"a":1}{"a":2}` is refused below.
  if (after < body.size() && (body[after] == ',' || body[after] == ';')) {
    after = json_scan::SkipSpace(body, after + 1);
  }
  if (after < body.size()) {
    out.verdict = PreparedLine::kRefused;
    out.reason =
        "the line holds more than its JSON object, which JSONEachRow cannot store as one row";
    return out;
  }
  std::string added;
  const auto add = [&](const char* name, const std::string& text) {
    // The first member added to an empty object takes no comma: {} becomes {"id":...}, and {"a":1}
    // becomes {"a":1,"id":...}.
    added += count == 0 && added.empty() ? "\"" : ",\"";
    added += name;
    added += "\":";
    added += text;
  };
  // Unlike the time below, the id is added even when the column has a default, since a default
  // worked out by the server may differ each time the line is sent.
  if (!has_id) {
    if (const Column* id = table.Find("id")) {
      if (const auto text = IdText(id->type, DerivedId(facts.id_seed, facts.line_number))) {
        add("id", *text);
      }
    }
  }
  if (!has_time && facts.header_seconds > 0) {
    const Column* time = table.Find("time");
    if (time && !time->has_default) {
      // A date column gets the quoted UTC day, other types get the plain number of seconds.
      add("time", time->type.kind == metric_columns::ColumnType::kDate
                      ? "\"" + metric_columns::UtcDate(facts.header_seconds) + "\""
                      : std::to_string(facts.header_seconds));
    }
  }
  if (edits.empty() && added.empty()) return out;
  out.verdict = PreparedLine::kChanged;
  // `from` is the first byte of `body` not yet copied. When {"a":"5"} has its value rewritten to
  // 5, the edit is at 5 with length 3: bytes 0 to 4 are copied, then the 5, and `from` becomes 8,
  // the closing brace.
  size_t from = 0;
  for (const Edit& e : edits) {
    out.line.append(body.data() + from, e.at - from);
    out.line += e.text;
    from = e.at + e.length;
  }
  out.line.append(body.data() + from, close - from);
  out.line += added;
  out.line.append(body.data() + close, body.size() - close);
  // A changed line ends in a newline even if the file's last line had none.
  out.line += '\n';
  return out;
}

}  // namespace spool_ship

namespace spool_ship {
namespace {

// One run of lines, prepared by one thread.
void PrepareRun(const TableColumns& table, const FileLines& lines, LineFacts facts,
                size_t first_number, const LineRange& run, PreparedFile* out) {
  // The text is made from the run's first line that changes on; a run none of whose lines
  // changes is sent from the file's own text.
  for (size_t i = run.first; i < run.last; ++i) {
    const std::string_view line = lines.View({i, i + 1});
    // `i` counts from the start of the file and not of the run, so a line's derived id is the same
    // however many threads share the work. `facts` is this thread's own copy.
    facts.line_number = first_number + i;
    PreparedLine prepared = PrepareLine(table, line, facts);
    if (prepared.verdict == PreparedLine::kRefused) {
      // A refused line is reported here and still copied to the text below as it was, so line i of
      // the text remains line i of the file.
      out->refused.emplace_back(i, std::move(prepared.reason));
    }
    if (prepared.verdict == PreparedLine::kChanged) {
      if (!out->changed) {
        // Leaves 64 bytes for each remaining line, room for added members, so that the text seldom
        // has to be moved while it grows.
        out->text.reserve(lines.Bytes(run) + (run.last - i) * 64);
        out->text += lines.View({run.first, i});
        out->changed = true;
      }
      out->text += prepared.line;
    } else if (out->changed) {
      out->text += line;
    }
  }
}

}  // namespace

PreparedFile PrepareLines(const TableColumns& table, const FileLines& lines, LineFacts facts,
                          size_t first_number) {
  // Threads pay for a large file only: a rotated file of a busy spool holds 150,000 lines,
  // one of the default size some 650, which several threads prepared no sooner (measured).
  constexpr size_t kLinesPerThread = 16384;
  // hardware_concurrency may answer 0 when the number is not known.
  const size_t hardware = std::max(1u, std::thread::hardware_concurrency());
  // One thread for each 16384 lines begun, and no more than 8: 16384 lines give 1, 16385 give 2,
  // 150,000 would give 10 and are held to 8. No lines give 0, which takes the single-threaded path
  // below.
  const size_t threads =
      std::min<size_t>({8, hardware, (lines.Count() + kLinesPerThread - 1) / kLinesPerThread});
  PreparedFile file;
  if (threads <= 1) {
    PrepareRun(table, lines, facts, first_number, lines.All(), &file);
    return file;
  }
  // Sized once, before the threads start, so that the pointers to its elements hold; each thread
  // writes to its own element alone.
  std::vector<PreparedFile> runs(threads);
  std::vector<LineRange> ranges;
  const size_t per = (lines.Count() + threads - 1) / threads;
  for (size_t t = 0; t < threads; ++t) {
    // `per` is rounded up, so the later bounds are held to the line count: 16385 lines on 2
    // threads give [0, 8193) and [8193, 16385).
    ranges.push_back({std::min(lines.Count(), t * per), std::min(lines.Count(), (t + 1) * per)});
  }
  std::vector<std::thread> workers;
  // Starts at 1, as the calling thread prepares run 0 itself. std::cref keeps std::thread from
  // copying the table and the lines.
  for (size_t t = 1; t < threads; ++t) {
    workers.emplace_back(PrepareRun, std::cref(table), std::cref(lines), facts, first_number,
                         ranges[t], &runs[t]);
  }
  PrepareRun(table, lines, facts, first_number, ranges[0], &runs[0]);
  for (std::thread& w : workers) w.join();
  // Going through the runs in order keeps the refused lines in file order.
  for (size_t t = 0; t < threads; ++t) {
    file.changed = file.changed || runs[t].changed;
    for (auto& r : runs[t].refused) file.refused.push_back(std::move(r));
  }
  // The text stays empty when nothing changed: the caller must look at `changed` and send the
  // file's own text.
  if (!file.changed) return file;
  file.text.reserve(lines.Bytes(lines.All()) + lines.Count() * 8);
  for (size_t t = 0; t < threads; ++t) {
    // A run without changes has left its text empty, so its lines are taken from the file.
    if (runs[t].changed) {
      file.text += runs[t].text;
    } else {
      file.text += lines.View(ranges[t]);
    }
  }
  return file;
}

}  // namespace spool_ship
