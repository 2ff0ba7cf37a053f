// The plug-in's request handler and spool, for the operator tools and tests that run the
// same code outside a request. The plug-in itself exports only qevmain.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "drk/date.h"
#include "metric/reply.h"

namespace qev_payload_cgi {
class PayloadCgi;
}

// The entry, called by the runner once per request; always answers 0.
extern "C" int qevmain(int argc, char** argv);

// The request handler: authorizes, reads, parses and stores; answers what the request came
// to, for qevmain to reply and count. A refusal of the caller or of the body is thrown as a
// metric_reply::Failure of its kind. A failure to store is no exception: the outcome is
// metric_reply::Kind::kNotStored (kBatchNotStored), or kSpoolFull below the free-space floor,
// the details logged at level 3; the save has counted it.
metric_reply::Outcome SaveMetric(qev_payload_cgi::PayloadCgi& cgi);

// The metric in `payload`; the null value when the payload is no complete JSON text.
// Reads one JSON text and ignores what follows it.
Json::Value ParseMetric(const std::string& payload);

// The metrics of a request's body, in the body's order, each a non-empty object; a UTF-8 byte
// order mark at its start is skipped and ill-formed UTF-8 is replaced with U+FFFD. The body is
// nothing, one JSON text or a batch:
//   - nothing but white space (or comments), an empty object or array, null: no metric
//     (nothing is stored, the request succeeds);
//   - no complete JSON text (plain text, a form, a text cut short or followed by a stray
//     bracket or comma): "the body is not valid JSON";
//   - one object: that metric;
//   - one array: a batch of its elements;
//   - a first text followed by more than white space (NDJSON, one object per line): a batch
//     of the texts.
// Throws metric_reply::Failure, of a kind the reply table words for the client: for a body
// that is no JSON, a single value that is no object and for a batch with any item that is no
// non-empty object ("item N of the batch ..." names the first bad one, counting from 1).
std::vector<Json::Value> ParseMetrics(const std::string& payload);

// The same walk over the body, handing each metric to `each` as soon as it is parsed, so that
// a batch never needs a tree of all its items at once (nor a copy of them), with its item's
// number in a batch (counting from 1), or 0 for a body of one metric. Throws as ParseMetrics
// does; `each` may have been called for earlier items then, and may throw itself to stop the
// walk. `item_bytes` is what each metric will gain when stored (its "ip"), for the refusal of
// lines past 8 MiB before anything is parsed.
using EachMetric = std::function<void(Json::Value& metric, size_t item)>;
void ForEachMetric(const std::string& payload, const EachMetric& each, size_t item_bytes = 0);

// The same walk, each metric rendered as the line it is stored as: with its "ip" set to `ip`,
// as jsoncpp's FastWriter renders it, with its newline, appended to `*lines` (emptied first);
// `each` is called with the line and its item number, in the body's order, and may throw to
// stop the walk. The common shape of a body is read and rendered without jsoncpp
// (Reading::kFast): all its lines are appended first, then handed on. Whatever that path
// declines, and every body with Reading::kJsoncpp, goes through ForEachMetric and the writer,
// a line at a time. Both give the same lines and the same refusals for every body.
enum class Reading { kFast, kJsoncpp };
using EachLine = std::function<void(std::string_view line, size_t item)>;
void ForEachLine(const std::string& payload, const std::string& ip, std::string* lines,
                 const EachLine& each, Reading reading = Reading::kFast);

// Sets the metric's "ip" to the caller's address (REMOTE_ADDR).
void AddFields(Json::Value& metric);

// Writes the success reply.
void WriteOuotput();

// Appends `metric` as one line to the spool file, rotating first (metric_spool::Spool::Save),
// for the tools and tests that store outside a request. Throws drk_err::Error when the metric
// could not be stored whole, with the failed step's text, and metric_reply::Failure
// kSpoolFull below the free-space floor.
void Save(const Json::Value& metric);
// Appends each of `metrics` as a line of its own, in order, with one append under one lock:
// all of them are stored or none.
void Save(const std::vector<Json::Value>& metrics);
