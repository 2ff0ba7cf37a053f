#include "metric/schema.h"

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "drk/err.h"
#include "drk/file.h"
#include "drk/log.h"
#include "metric/json_scan.h"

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

namespace {

// The reader's stack, from std::allocator: RapidJSON's default allocator would make the
// plug-in import realloc and free, and the unsized operator delete is another import, while the
// sized operator new and delete that std::allocator calls (the unsized delete only where the
// compiler declares no sized one, as clang without -fsized-deallocation) are imported by the
// plug-in anyway; every imported symbol is bound when a CGI request loads the plug-in, with or
// without a schema. Each block keeps its size before it.
struct StackAllocator {
  [[maybe_unused]] static const bool kNeedFree = true;
  static constexpr size_t kHead = alignof(std::max_align_t);
  void* Malloc(size_t size) {
    if (size == 0) return nullptr;
    char* block = std::allocator<char>().allocate(size + kHead);
    std::memcpy(block, &size, sizeof size);
    return block + kHead;
  }
  void* Realloc(void* old, size_t old_size, size_t new_size) {
    if (new_size == 0) {
      Free(old);
      return nullptr;
    }
    void* grown = Malloc(new_size);
    if (old) {
      std::memcpy(grown, old, old_size < new_size ? old_size : new_size);
      Free(old);
    }
    return grown;
  }
  static void Free(void* data) {
    if (!data) return;
    char* block = static_cast<char*>(data) - kHead;
    size_t size = 0;
    std::memcpy(&size, block, sizeof size);
    std::allocator<char>().deallocate(block, size + kHead);
  }
};

// The schema file read by RapidJSON's SAX reader, which builds no tree: a CGI request reads the
// file anew each time, and a tree of its values would cost it more than the check itself. The
// handler follows {"columns": [{"name": ..., "type": ..., "default_type": ...}, ...]}; any other
// member ("table", a column's "default_expression"), at any depth, is skipped whole.
class SchemaHandler : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, SchemaHandler> {
 public:
  struct Entry {
    std::string name, type, default_type;
    bool object = true;  // the element was an object
  };
  std::vector<Entry> entries;
  bool root_object = false;
  bool has_columns = false;

  bool Null() { return Scalar(nullptr, 0); }
  bool Bool(bool) { return Scalar(nullptr, 0); }
  bool Int(int) { return Scalar(nullptr, 0); }
  bool Uint(unsigned) { return Scalar(nullptr, 0); }
  bool Int64(int64_t) { return Scalar(nullptr, 0); }
  bool Uint64(uint64_t) { return Scalar(nullptr, 0); }
  bool Double(double) { return Scalar(nullptr, 0); }
  bool String(const char* text, rapidjson::SizeType length, bool) { return Scalar(text, length); }
  bool Key(const char* text, rapidjson::SizeType length, bool) {
    if (skip_ > 0) return true;
    const auto is = [&](const char* name) {
      return std::strlen(name) == length && std::memcmp(text, name, length) == 0;
    };
    target_ = nullptr;
    field_ = kSkip;
    if (depth_ == 1 && is("columns")) {
      field_ = kColumns;
    } else if (depth_ == 3) {
      Entry& entry = entries.back();
      target_ = is("name")           ? &entry.name
                : is("type")         ? &entry.type
                : is("default_type") ? &entry.default_type
                                     : nullptr;
      if (target_) field_ = kValue;
    }
    return true;
  }
  bool StartObject() {
    if (Skipping(true)) return true;
    if (depth_ == 0) {
      root_object = true;
    } else if (depth_ == 2) {
      entries.emplace_back();
    } else {
      ++skip_;  // an object where a string is wanted
      return true;
    }
    ++depth_;
    return true;
  }
  bool StartArray() {
    if (Skipping(true)) return true;
    if (depth_ == 1 && field_ == kColumns) {
      has_columns = true;
      ++depth_;
      return true;
    }
    if (depth_ == 2) {
      entries.emplace_back();
      entries.back().object = false;
    }
    ++skip_;
    return true;
  }
  bool EndObject(rapidjson::SizeType) { return End(); }
  bool EndArray(rapidjson::SizeType) { return End(); }

 private:
  enum Field { kSkip, kValue, kColumns };

  // A value of a skipped member, or one at a place no value is wanted: true when skipped.
  bool Skipping(bool starts) {
    if (skip_ > 0) {
      if (starts) ++skip_;
      return true;
    }
    return false;
  }
  bool Scalar(const char* text, rapidjson::SizeType length) {
    if (skip_ > 0) return true;
    if (field_ == kValue && text != nullptr) target_->assign(text, length);
    if (depth_ == 2) {
      entries.emplace_back();  // an element of "columns" that is no object
      entries.back().object = false;
    }
    field_ = kSkip;
    target_ = nullptr;
    return true;
  }
  bool End() {
    if (skip_ > 0) {
      --skip_;
    } else {
      --depth_;
    }
    field_ = kSkip;
    target_ = nullptr;
    return true;
  }

  int depth_ = 0;  // 1: in the root object, 2: in "columns", 3: in a column
  int skip_ = 0;   // the depth within a value being skipped
  Field field_ = kSkip;
  std::string* target_ = nullptr;
};

}  // namespace

Schema Schema::Parse(const std::string& text) {
  SchemaHandler handler;
  handler.entries.reserve(32);
  rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, StackAllocator> reader;
  rapidjson::StringStream stream(text.c_str());
  if (!reader.Parse(stream, handler)) {
    throw drk_err::Error("metric_schema",
                         std::string("no JSON: ") +
                             rapidjson::GetParseError_En(reader.GetParseErrorCode()) + " at byte " +
                             std::to_string(reader.GetErrorOffset()));
  }
  if (!handler.root_object || !handler.has_columns) {
    throw drk_err::Error("metric_schema", "no \"columns\" array");
  }
  Schema schema;
  schema.columns_.reserve(handler.entries.size());
  for (size_t i = 0; i < handler.entries.size(); ++i) {
    SchemaHandler::Entry& entry = handler.entries[i];
    if (!entry.object || entry.name.empty() || entry.type.empty()) {
      throw drk_err::Error("metric_schema",
                           "column " + std::to_string(i + 1) + " has no name or no type");
    }
    // Never inserted: JSONEachRow skips a member of such a column.
    if (entry.default_type == "MATERIALIZED" || entry.default_type == "ALIAS") continue;
    ColumnType type = ColumnType::Parse(entry.type);
    // The rules pass what they do not know: nothing to ask of such a column.
    if (type.kind == ColumnType::kUnknown) continue;
    schema.columns_.push_back(Column{std::move(entry.name), std::move(type)});
  }
  return schema;
}

std::string Schema::Check(std::string_view line) const {
  // The line's members in its order, each looked up among the columns (a table of tens of
  // columns: a scan costs less than a table of hashes); the first refused in the table's order
  // is the one named.
  size_t refused = columns_.size();
  std::string key;
  size_t count = 0, close = 0;
  json_scan::ForEachMember(
      line,
      [&](std::string_view raw, bool escaped, std::string_view value) {
        std::string_view name = raw;
        if (escaped) {
          if (!metric_columns::DecodeString(raw, &key)) return true;
          name = key;
        }
        for (size_t i = 0; i < refused; ++i) {
          const Column& column = columns_[i];
          if (column.name.size() != name.size() ||
              std::memcmp(column.name.data(), name.data(), name.size()) != 0) {
            continue;
          }
          if (!metric_columns::Takes(column.type, value)) refused = i;
          break;
        }
        return refused != 0;
      },
      &count, &close);
  if (refused == columns_.size()) return "";
  return "\"" + columns_[refused].name + "\" " + Wants(columns_[refused].type);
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
