#include "metric/schema.h"

#include <json/reader.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <utility>

#include "drk/err.h"
#include "drk/file.h"
#include "drk/log.h"

namespace metric_schema {
namespace {

const drk_log::Module log_module("metric_cgi", "qevdrk");

using metric_columns::ColumnType;

// The range of an integer column of `bits` bits, signed or not, in words.
std::string IntegerRange(bool is_signed, int bits) {
  if (bits < 8 || bits > 64) return "an integer";
  if (!is_signed) {
    const uint64_t max = bits == 64 ? UINT64_MAX : (uint64_t{1} << bits) - 1;
    return "an integer from 0 to " + std::to_string(max);
  }
  const int64_t max = bits == 64 ? INT64_MAX : (int64_t{1} << (bits - 1)) - 1;
  return "an integer from " + std::to_string(-max - 1) + " to " + std::to_string(max);
}

// The most names of an Enum that the words list.
constexpr size_t kNamesShown = 5;

// What a value of `type` is, in words: "a number", "a time from 1970 to 2105".
std::string Noun(const ColumnType& type) {
  std::string noun;
  switch (type.kind) {
    case ColumnType::kInt:
    case ColumnType::kUInt:
      noun = IntegerRange(type.kind == ColumnType::kInt, type.bits);
      break;
    case ColumnType::kFloat:
    case ColumnType::kDecimal:
      noun = "a number";
      break;
    case ColumnType::kString:
      noun = "a string";
      break;
    case ColumnType::kFixedString:
      noun = "a string of at most " + std::to_string(type.length) + " bytes";
      break;
    case ColumnType::kDate:
      noun = "a date from 1970 to 2105";
      break;
    case ColumnType::kDateTime:
      noun = "a time from 1970 to 2105";
      break;
    case ColumnType::kEnum:
      noun = "one of ";
      for (size_t i = 0; i < type.names.size() && i < kNamesShown; ++i) {
        noun += (i > 0 ? ", '" : "'") + type.names[i] + "'";
      }
      if (type.names.size() > kNamesShown) noun += ", ...";
      break;
    case ColumnType::kUuid:
      noun = "a UUID";
      break;
    case ColumnType::kArray:
      noun = type.element ? "an array, each element " + Noun(*type.element) : "an array";
      break;
    case ColumnType::kUnknown:
      noun = "a value the column takes";
      break;
  }
  if (type.nullable) noun += " or null";
  return noun;
}

}  // namespace

std::string Wants(const ColumnType& type) {
  return "must be " + Noun(type) + " (" + type.text + ")";
}

Schema Schema::Parse(const std::string& text) {
  Json::Value root;
  Json::Reader reader;
  if (!reader.parse(text, root, false)) {
    const std::string errors = reader.getFormattedErrorMessages();
    throw drk_err::Error("metric_schema", "no JSON: " + errors.substr(0, errors.find('\n')));
  }
  if (!root.isObject() || !root["columns"].isArray()) {
    throw drk_err::Error("metric_schema", "no \"columns\" array");
  }
  Schema schema;
  if (root["table"].isString()) schema.table_ = root["table"].asString();
  const Json::Value& columns = root["columns"];
  for (Json::ArrayIndex i = 0; i < columns.size(); ++i) {
    const Json::Value& column = columns[i];
    if (!column.isObject() || !column["name"].isString() || !column["type"].isString() ||
        column["name"].asString().empty()) {
      throw drk_err::Error("metric_schema",
                           "column " + std::to_string(i + 1) + " has no name or no type");
    }
    // Never inserted: JSONEachRow skips a member of such a column.
    const std::string default_type =
        column["default_type"].isString() ? column["default_type"].asString() : std::string();
    if (default_type == "MATERIALIZED" || default_type == "ALIAS") continue;
    ColumnType type = ColumnType::Parse(column["type"].asString());
    // The rules pass what they do not know: nothing to ask of such a column.
    if (type.kind == ColumnType::kUnknown) continue;
    schema.columns_.push_back(Column{column["name"].asString(), std::move(type)});
  }
  return schema;
}

std::string Schema::Check(const Json::Value& metric) const {
  for (const Column& column : columns_) {
    const Json::Value* value =
        metric.find(column.name.data(), column.name.data() + column.name.size());
    if (value == nullptr) continue;
    if (metric_columns::Judge(column.name, column.type, *value).verdict ==
        metric_columns::Judgement::kRefused) {
      return "\"" + column.name + "\" " + Wants(column.type);
    }
  }
  return "";
}

namespace {

// The schema file as this process last read it: its stamp and what it held (null for a file
// that is no schema). `absent` when it was not there.
struct Kept {
  bool read = false;  // the file was looked for at least once
  bool absent = false;
  drk_file::Stamp stamp;
  std::shared_ptr<const Schema> schema;
};

}  // namespace

std::shared_ptr<const Schema> ProcessSchema() {
  static std::mutex mutex;
  static Kept kept;
  std::lock_guard<std::mutex> hold(mutex);
  if (kept.read) {
    // A process that looked before asks whether the file is there and changed: one stat.
    struct stat now;
    if (::stat(kSchemaFile, &now) != 0) {
      if (errno == ENOENT) {
        kept = Kept();
        kept.read = true;
        kept.absent = true;
        return nullptr;
      }
    } else if (!kept.absent && kept.stamp.Unchanged(now)) {
      return kept.schema;
    }
  }
  kept = Kept();
  kept.read = true;
  drk_file::ReadOptions options;
  options.max_bytes = kMaxSchemaBytes;
  const drk_file::ReadResult file = drk_file::ReadAll(kSchemaFile, options);
  if (!file.ok()) {
    if (file.err == ENOENT) {
      kept.absent = true;
    } else {
      DRK_LOG(log_module, drk_log::kError,
              "The schema file %s cannot be read (%s): no metric "
              "is checked against the table",
              kSchemaFile, std::strerror(file.err));
    }
    return nullptr;
  }
  kept.stamp = drk_file::Stamp::Of(file.st);
  try {
    kept.schema = std::make_shared<const Schema>(Schema::Parse(file.text));
  } catch (const drk_err::Error& e) {
    DRK_LOG(log_module, drk_log::kError,
            "The schema file %s is no schema (%s): no metric is checked against the table",
            kSchemaFile, e.what());
  }
  return kept.schema;
}

}  // namespace metric_schema
