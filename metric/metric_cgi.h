// The plug-in's request handler and spool, for the operator tools and tests that run the
// same code outside a request. The plug-in itself exports only qevmain.
#pragma once

#include <json/value.h>

#include <string>
#include <vector>

namespace drk_file {
class Lock;
}
namespace qev_payload_cgi {
class PayloadCgi;
}

// The entry, called by the runner once per request; always answers 0.
extern "C" int qevmain(int argc, char** argv);

// The request handler: authorizes, reads, parses, stores, and writes the success reply.
int SaveMetric(qev_payload_cgi::PayloadCgi& cgi);

// The metric in `payload`; the null value when the payload is no complete JSON text.
Json::Value ParseMetric(const std::string& payload);

// Sets the metric's "ip" to the caller's address (REMOTE_ADDR).
void AddFields(Json::Value& metric);

// Writes the success reply.
void WriteOuotput();

// Appends `metric` as one line to the spool file, rotating first. Throws drk_err::Error when
// the metric could not be stored whole.
void Save(const Json::Value& metric);
// Appends each of `metrics` as a line of its own, in order, with one append under one lock:
// all of them are stored or none.
void Save(const std::vector<Json::Value>& metrics);

// Makes the spool directory when it is missing and takes the spool lock, which every change
// to the spool directory's files is made under; waits for another holder. Throws
// drk_err::Error when that fails.
void LockSpool(drk_file::Lock& lock);

// Moves the spool file aside when it is due. The caller holds the spool lock (LockSpool).
// Answers whether it was due; `moved_to`, when given, gets the rotated file's path, or stays
// empty with errno set when the move failed (the spool file then stays in place).
bool Rotate(std::string* moved_to = nullptr);
bool MatchSize();
bool MatchDate();

// The spool directory and spool file, relative to the working directory.
std::string SpoolDir();
std::string SpoolPath();
