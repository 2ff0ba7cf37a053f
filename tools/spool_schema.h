// `qevdrk-spool schema`: the columns of the table that a shipper's URL inserts into, read from
// ClickHouse (DESCRIBE TABLE over its HTTP interface, with the shipper's own table name, HTTP
// sink and connection options: tools/ship_table.h, tools/http_sink.h) and written to
// ROOT/etc/qevdrk_schema.json, which the plug-in checks each metric against (metric/schema.h).
// The file is root's, 0644, replaced atomically: the plug-in reads the old file or the new one
// whole.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace spool_schema {

extern const char kUsage[];

// Runs the subcommand with its arguments (after "schema"); `usage` is the tool's usage text.
// Exit status 0 when the file was written, 1 when the store did not describe the table or the
// file could not be written, 2 for wrong arguments or a ROOT that is no panel root.
int Main(const std::vector<std::string>& args, const std::string& usage);

// The schema file's text from DESCRIBE TABLE's answer in FORMAT JSONEachRow: the table's name
// and one line per column with its name and type, and its default_type and default_expression
// when it has a default; `columns`
// (when not null) gets their number. Throws drk_err::Error when the answer is no such
// description.
std::string SchemaText(const std::string& table, const std::string& answer,
                       size_t* columns = nullptr);

}  // namespace spool_schema
