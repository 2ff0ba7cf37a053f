/*
 * Asks a ClickHouse server to describe the table that a ship URL inserts into, and writes the
 * columns as the JSON file the plug-in reads. Main screens the options, lets ship's parser read
 * them, takes the table's name from the URL, enters the panel root and sends the query. SchemaText
 * then turns the answer into the file's text and runs the plug-in's own parser over it before Main
 * replaces the file.
 */
#include "tools/spool_schema.h"

#include <json/json.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "drk/err.h"
#include "drk/file.h"
#include "metric/schema.h"
#include "metric/spool_reader.h"
#include "tools/http_sink.h"
#include "tools/ship_options.h"
#include "tools/ship_table.h"

namespace spool_schema {

const char kUsage[] =
    "qevdrk-spool schema [--header-file FILE] [--cacert FILE] [--connect-timeout SECONDS]\n"
    "                         [--timeout SECONDS] [--proxy URL] [--plain-http] URL [ROOT]\n";

namespace {

// Faults in the command line, the header file or the root end with 2; faults from the store, its
// answer or the writing end with 1.
constexpr int kDone = 0;
constexpr int kFailed = 1;
constexpr int kUsageError = 2;

// The options of ship's that say how to reach the store, each with whether it takes a value.
// ship's others (--follow, --drain, ...) mean nothing here.
const struct {
  const char* name;
  bool value;
} kConnectionOptions[] = {
    {"--header-file", true}, {"--cacert", true}, {"--connect-timeout", true},
    {"--timeout", true},     {"--proxy", true},  {"--plain-http", false},
};

// How much of a store's answer a message quotes.
constexpr size_t kQuoted = 300;

// `format` must hold exactly one %s. Text from the store or an exception goes in as `what`, so a
// percent sign in it is printed and not interpreted.
int Fail(const char* format, const std::string& what) {
  std::fprintf(stderr, "qevdrk-spool schema: ");
  std::fprintf(stderr, format, what.c_str());
  std::fprintf(stderr, "\n");
  return kFailed;
}

}  // namespace

// One column a line: {"table":"db.t","columns":[ then {"name":"ip","type":"String"} and so on,
// closed by ]}. Throws on a line that is no column, and on an answer without any.
std::string SchemaText(const std::string& table, const std::string& answer, size_t* columns) {
  Json::Value head(Json::objectValue);
  head["table"] = table;
  Json::FastWriter writer;
  // The writer escapes the name, which may carry quotes of its own. Cutting at the last brace
  // leaves a brace inside the name alone.
  std::string text = writer.write(head);
  // {"table":"..."} and its newline, opened up for the columns.
  text.erase(text.find_last_of('}'));
  text += ",\"columns\":[\n";
  Json::Reader reader;
  size_t count = 0;
  size_t from = 0;
  while (from < answer.size()) {
    size_t to = answer.find('\n', from);
    // A last line without a newline is still read; `from` then lands past the end and stops the
    // loop.
    if (to == std::string::npos) to = answer.size();
    const std::string line = answer.substr(from, to - from);
    from = to + 1;
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    Json::Value row;
    // isObject is tested before the members are looked up, because a lookup by name is only valid
    // on an object or null. A missing member reads as null and fails isString.
    if (!reader.parse(line, row, false) || !row.isObject() || !row["name"].isString() ||
        !row["type"].isString()) {
      throw drk_err::Error("qevdrk-spool schema", "line " + std::to_string(count + 1) +
                                                      " of the store's answer is no column");
    }
    // Its name and type, and its default only when it has one: the plug-in reads the file at
    // every CGI request, and a shorter file costs it less.
    Json::Value column(Json::objectValue);
    for (const char* field : {"name", "type", "default_type", "default_expression"}) {
      const Json::Value& v = row[field];
      if (v.isString() && !v.asString().empty()) column[field] = v.asString();
    }
    std::string entry = writer.write(column);
    entry.pop_back();  // its newline
    // The separator goes before every entry but the first, so no comma is left before the closing
    // bracket.
    text += (count > 0 ? ",\n" : "") + entry;
    ++count;
  }
  if (count == 0) throw drk_err::Error("qevdrk-spool schema", "the store describes no column");
  text += "\n]}\n";
  if (columns) *columns = count;
  // What the plug-in reads it as, before it is put where the plug-in reads it.
  metric_schema::Schema::Parse(text);
  return text;
}

int Main(const std::vector<std::string>& args, const std::string& usage) {
  // Only the connection options of ship's are taken, checked by ship's own rules.
  for (size_t i = 0; i < args.size(); ++i) {
    // Anything that is no option, a lone "-" included, is left for ParseArgs to judge as URL or
    // ROOT.
    if (args[i].size() < 2 || args[i][0] != '-') continue;
    bool known = false;
    for (const auto& option : kConnectionOptions) {
      if (args[i] != option.name) continue;
      known = true;
      // Steps over the value, so that one starting with '-' is not taken for an option. If the
      // value is missing, the loop just ends and the check is left to ParseArgs.
      if (option.value) ++i;
    }
    if (!known) {
      std::fprintf(stderr, "%s\nqevdrk-spool schema: unknown option %s\n", usage.c_str(),
                   args[i].c_str());
      return kUsageError;
    }
  }
  spool_ship::Options options;
  std::string root;
  try {
    spool_ship::ParseArgs(args, &options, &root);
  } catch (const drk_err::UsageError& e) {
    std::string why = e.what();
    // Drops the parser's own prefix up to the first ": ", as this command prints its own: "a: b:
    // c" becomes "b: c".
    const size_t colon = why.find(": ");
    if (colon != std::string::npos) why = why.substr(colon + 2);
    std::fprintf(stderr, "%s\nqevdrk-spool schema: %s\n", usage.c_str(), why.c_str());
    return kUsageError;
  }
  // The name stays as the URL writes it, quotes and all, so it can go into the DESCRIBE query
  // unchanged.
  const std::string table = spool_ship::InsertTable(options.url);
  if (table.empty()) {
    std::fprintf(stderr,
                 "%s\nqevdrk-spool schema: the URL's query is no INSERT INTO TABLE, as ship's "
                 "URL for ClickHouse has it\n",
                 usage.c_str());
    return kUsageError;
  }
  spool_ship::HttpSettings settings;
  settings.url = options.url;
  settings.ca_file = options.ca_file;
  settings.proxy = options.proxy;
  // Seconds to milliseconds, 1.5 to 1500. Rounded, since the product of a decimal fraction can
  // fall just below the whole number and a plain cast would lose a millisecond.
  settings.connect_timeout_ms = static_cast<long>(std::lround(options.connect_timeout * 1000));
  settings.timeout_ms = static_cast<long>(std::lround(options.timeout * 1000));
  // Read before the chdir below, so a relative file name is resolved from the directory the tool
  // was started in.
  if (!options.header_file.empty()) {
    std::string fault;
    if (!spool_ship::ReadHeaderFile(options.header_file, &settings.headers, &settings.secrets,
                                    &fault)) {
      std::fprintf(stderr, "qevdrk-spool schema: %s\n", fault.c_str());
      return kUsageError;
    }
  }
  if (!root.empty() && ::chdir(root.c_str()) != 0) {
    std::fprintf(stderr, "qevdrk-spool: cannot enter '%s': %s\n", root.c_str(),
                 std::strerror(errno));
    return kUsageError;
  }
  const std::string not_root = metric_spool::PanelRootFault(root.empty() ? "." : root);
  if (!not_root.empty()) {
    std::fprintf(stderr, "qevdrk-spool schema: %s\n", not_root.c_str());
    return kUsageError;
  }

  try {
    spool_ship::HttpSink sink(settings);
    std::string body;
    const spool_ship::Answer answer =
        sink.Query("DESCRIBE TABLE " + table + " FORMAT JSONEachRow", &body);
    // Tested before the verdict: without a reply there is no status or excerpt to quote, only the
    // error.
    if (!answer.replied) return Fail("no reply from the store: %s", answer.error);
    if (answer.verdict != spool_ship::Answer::kDelivered) {
      return Fail("the store does not describe the table: %s",
                  "status " + std::to_string(answer.status) + ", answer '" +
                      answer.excerpt.substr(0, kQuoted) + "'");
    }
    // A body that just reaches the cap cannot be told from one cut there, so equality is refused
    // too; a cut answer could lack columns.
    if (body.size() >= spool_ship::kMaxQueryAnswer) {
      return Fail("%s", "the table's description is longer than the shipper reads");
    }
    size_t columns = 0;
    const std::string text = SchemaText(table, body, &columns);
    // Root's and readable by all: the plug-in's user reads it and may not change it.
    drk_file::ReplaceAttrs attrs;
    // Replace gets mode and owner together with the text, so they need no separate step after the
    // file is in place.
    attrs.mode = 0644;
    attrs.uid = 0;
    attrs.gid = 0;
    try {
      drk_file::Replace(metric_schema::kSchemaFile, text, attrs);
    } catch (const drk_file::ReplaceError& e) {
      // Only a failure to set the owner gets the hint about root; any other step is rethrown to
      // the outer handler, which prints it as it is.
      if (e.step() != drk_file::ReplaceError::kOwner) throw;
      return Fail("%s; the file is root's: run schema as root", e.what());
    }
    std::printf("%s: the %zu columns of %s\n", metric_schema::kSchemaFile, columns, table.c_str());
    return kDone;
  } catch (const std::exception& e) {
    // Also takes what SchemaText throws, which happens before Replace, so a bad answer leaves the
    // present schema file untouched.
    return Fail("%s", e.what());
  }
}

}  // namespace spool_schema
