#include "tools/spool_schema.h"

#include <json/json.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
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

namespace spool_schema {

const char kUsage[] =
    "qevdrk-spool schema [--header-file FILE] [--cacert FILE] [--connect-timeout SECONDS]\n"
    "                         [--timeout SECONDS] [--proxy URL] [--plain-http] URL [ROOT]\n";

namespace {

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

int Fail(const char* format, const std::string& what) {
  std::fprintf(stderr, "qevdrk-spool schema: ");
  std::fprintf(stderr, format, what.c_str());
  std::fprintf(stderr, "\n");
  return kFailed;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A query parameter's value as it means: "%XX" decoded, "+" a space.
std::string Decoded(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
               HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The query of `url` (after '?', before '#') split at '&' and ';'; `each` gets each parameter
// as it is written and its name.
template <typename Each>
void ForEachParameter(const std::string& url, Each each) {
  const size_t question = url.find('?');
  if (question == std::string::npos) return;
  const size_t fragment = url.find('#', question);
  const std::string query =
      url.substr(question + 1, fragment == std::string::npos ? fragment : fragment - question - 1);
  size_t from = 0;
  while (from <= query.size()) {
    size_t to = query.find_first_of("&;", from);
    if (to == std::string::npos) to = query.size();
    const std::string parameter = query.substr(from, to - from);
    each(parameter, parameter.substr(0, parameter.find('=')));
    from = to + 1;
  }
}

// Skips blanks in `text` from `at`.
size_t SkipSpace(const std::string& text, size_t at) {
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
  return at;
}

// Whether `text` has the word `word` (any case) at `at`, followed by a blank.
bool WordAt(const std::string& text, size_t at, const char* word) {
  const size_t n = std::strlen(word);
  return text.size() > at + n && strncasecmp(text.c_str() + at, word, n) == 0 &&
         std::isspace(static_cast<unsigned char>(text[at + n]));
}

}  // namespace

std::optional<std::string> InsertTable(const std::string& url) {
  std::string query;
  ForEachParameter(url, [&](const std::string& parameter, const std::string& name) {
    if (name == "query")
      query = Decoded(parameter.substr(std::min(parameter.size(), name.size() + 1)));
  });
  size_t at = SkipSpace(query, 0);
  if (!WordAt(query, at, "INSERT")) return std::nullopt;
  at = SkipSpace(query, at + 6);
  if (!WordAt(query, at, "INTO")) return std::nullopt;
  at = SkipSpace(query, at + 4);
  if (WordAt(query, at, "TABLE")) at = SkipSpace(query, at + 5);
  // The name as written, quoted parts and all, up to a blank or a column list.
  size_t end = at;
  char quote = 0;
  for (; end < query.size(); ++end) {
    const char c = query[end];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '`' || c == '"') {
      quote = c;
    } else if (std::isspace(static_cast<unsigned char>(c)) || c == '(') {
      break;
    }
  }
  if (end == at || quote) return std::nullopt;
  return query.substr(at, end - at);
}

std::string WithoutQuery(const std::string& url) {
  const size_t question = url.find('?');
  if (question == std::string::npos) return url;
  std::string kept;
  ForEachParameter(url, [&](const std::string& parameter, const std::string& name) {
    if (name == "query" || parameter.empty()) return;
    kept += (kept.empty() ? "" : "&") + parameter;
  });
  return url.substr(0, question) + (kept.empty() ? "" : "?" + kept);
}

std::string SchemaText(const std::string& table, const std::string& answer, size_t* columns) {
  Json::Value root;
  Json::Reader reader;
  if (!reader.parse(answer, root, false) || !root.isObject() || !root["meta"].isArray() ||
      !root["data"].isArray()) {
    throw drk_err::Error("qevdrk-spool schema", "the store's answer is no table description");
  }
  // Where each field is in a row: servers add fields (comment, codec, TTL) over the versions.
  const char* const kFields[] = {"name", "type", "default_type", "default_expression"};
  int index[4] = {-1, -1, -1, -1};
  const Json::Value& meta = root["meta"];
  for (Json::ArrayIndex i = 0; i < meta.size(); ++i) {
    for (int f = 0; f < 4; ++f) {
      if (meta[i]["name"].asString() == kFields[f]) index[f] = static_cast<int>(i);
    }
  }
  if (index[0] < 0 || index[1] < 0) {
    throw drk_err::Error("qevdrk-spool schema", "the table description has no name or type");
  }
  Json::Value head(Json::objectValue);
  head["table"] = table;
  Json::FastWriter writer;
  std::string text = writer.write(head);
  // {"table":"..."} and its newline, opened up for the columns.
  text.erase(text.find_last_of('}'));
  text += ",\"columns\":[\n";
  const Json::Value& data = root["data"];
  for (Json::ArrayIndex i = 0; i < data.size(); ++i) {
    const Json::Value& row = data[i];
    // Its name and type, and its default only when it has one: the plug-in reads the file at
    // every CGI request, and a shorter file costs it less.
    Json::Value column(Json::objectValue);
    for (int f = 0; f < 4; ++f) {
      if (index[f] < 0) continue;
      const Json::Value& v = row[index[f]];
      if (!v.isString()) {
        throw drk_err::Error("qevdrk-spool schema", "column " + std::to_string(i + 1) +
                                                        " of the description is malformed");
      }
      if (f < 2 || !v.asString().empty()) column[kFields[f]] = v.asString();
    }
    std::string line = writer.write(column);
    line.pop_back();  // its newline
    text += line + (i + 1 < data.size() ? ",\n" : "\n");
  }
  text += "]}\n";
  if (columns) *columns = data.size();
  // What the plug-in reads it as, before it is put where the plug-in reads it.
  metric_schema::Schema::Parse(text);
  return text;
}

int Main(const std::vector<std::string>& args, const std::string& usage) {
  // Only the connection options of ship's are taken, checked by ship's own rules.
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i].size() < 2 || args[i][0] != '-') continue;
    bool known = false;
    for (const auto& option : kConnectionOptions) {
      if (args[i] != option.name) continue;
      known = true;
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
    const size_t colon = why.find(": ");
    if (colon != std::string::npos) why = why.substr(colon + 2);
    std::fprintf(stderr, "%s\nqevdrk-spool schema: %s\n", usage.c_str(), why.c_str());
    return kUsageError;
  }
  const std::optional<std::string> table = InsertTable(options.url);
  if (!table) {
    std::fprintf(stderr,
                 "%s\nqevdrk-spool schema: the URL's query is no INSERT INTO TABLE, as ship's "
                 "URL for ClickHouse has it\n",
                 usage.c_str());
    return kUsageError;
  }
  spool_ship::HttpSettings settings;
  settings.url = WithoutQuery(options.url);
  settings.ca_file = options.ca_file;
  settings.proxy = options.proxy;
  settings.connect_timeout_ms = static_cast<long>(std::lround(options.connect_timeout * 1000));
  settings.timeout_ms = static_cast<long>(std::lround(options.timeout * 1000));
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
    spool_ship::Batch statement;
    statement.source = *table;
    statement.lines = "DESCRIBE TABLE " + *table + " FORMAT JSONCompact";
    statement.count = 1;
    const spool_ship::Answer answer = sink.Deliver(statement);
    if (!answer.replied) return Fail("no reply from the store: %s", answer.error);
    if (answer.status != 200) {
      return Fail("the store does not describe the table: %s",
                  "status " + std::to_string(answer.status) + ", answer '" +
                      answer.excerpt.substr(0, kQuoted) + "'");
    }
    if (answer.excerpt.size() >= spool_ship::kMaxAnswer) {
      return Fail("%s", "the table's description is longer than the shipper reads");
    }
    size_t columns = 0;
    const std::string text = SchemaText(*table, answer.excerpt, &columns);
    // Root's and readable by all: the plug-in's user reads it and may not change it.
    drk_file::ReplaceAttrs attrs;
    attrs.mode = 0644;
    attrs.uid = 0;
    attrs.gid = 0;
    drk_file::Replace(metric_schema::kSchemaFile, text, attrs);
    std::printf("%s: the %zu columns of %s\n", metric_schema::kSchemaFile, columns, table->c_str());
    return kDone;
  } catch (const std::exception& e) {
    return Fail("%s", e.what());
  }
}

}  // namespace spool_schema
