// The plug-in's request, cut short after a given stage: the request-cost benchmark runs it at
// every stage, so that the difference from one stage to the next is what that stage costs in a
// fresh process. Built from the same objects and with the same link options as metric_cgi.so.
// The stage comes from QEVDRK_BENCH_STAGE:
//   0 loaded: the plug-in's code and libraries are loaded; replies at once
//   1 + the log opened and the first debug line written
//   2 + the bearer token checked against the token file
//   3 + the body read and parsed
//   4 the whole request: the plug-in's own qevmain (compiled here as metric_qevmain)
#include <json/json.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "drk/log.h"
#include "metric/metric_cgi.h"
#include "metric/payload_cgi.h"

#undef qevmain

extern "C" __attribute__((visibility("default"))) int qevmain(int argc, char** argv) {
  const char* set = std::getenv("QEVDRK_BENCH_STAGE");
  const int stage = set ? std::atoi(set) : 4;
  if (stage >= 4) return metric_qevmain(argc, argv);
  static const drk_log::Module log_module("metric_cgi", "qevdrk");
  if (stage >= 1) {
    drk_log::Init("metric_cgi", 9);
    DRK_DEBUG(log_module, "CGI started");
  }
  qev_payload_cgi::PayloadCgi cgi(argc > 0 ? argv[0] : "", "qevdrk");
  if (stage >= 2) {
    cgi.SetDrkName("qevdrk");
    cgi.Authorize(qev_cgi::Cgi::AuthInfo::kBearerToken);
    if (cgi.auth().level <= 1) return 1;
  }
  if (stage >= 3) {
    Json::Value metric = ParseMetric(cgi.GetPayload());
    if (metric.empty()) return 1;
    AddFields(metric);
  }
  WriteOuotput();
  return 0;
}
