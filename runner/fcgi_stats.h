// The fast mode master's series for Prometheus: its workers by state, the workers that ended by
// reason, the reloads by result and the requests that came whole to the workers, kept in the master
// and written to var/qevdrk_fcgi/fcgi.prom below the panel root (the text exposition format 0.0.4)
// for a collector such as node_exporter's textfile collector, or `qevdrk-spool metrics`.
//
//   var/qevdrk_fcgi/             0750 when made; never reached through a symbolic link
//   var/qevdrk_fcgi/master.lock  0640; the master holds an exclusive flock on it all its life,
//                                so a reader takes fcgi.prom for a live master's only while
//                                the lock is held
//   var/qevdrk_fcgi/fcgi.prom    0640; replaced whole (a temporary name in the directory, then
//                                rename) at start, at most about once a second while anything
//                                changed, and at stop
//
// A master that cannot have the directory or the lock (another master on the same panel root
// holds it) says so in one line and writes nothing; it serves all the same.
#ifndef QEVDRK_RUNNER_FCGI_STATS_H_
#define QEVDRK_RUNNER_FCGI_STATS_H_

#include <cstdint>
#include <string>

namespace qevdrk_fcgi {

// The workers by state, as the series count them.
struct WorkerCounts {
  long loading = 0;   // forked, loading the plug-in
  long idle = 0;      // ready, between requests
  long busy = 0;      // ready, with a connection
  long retiring = 0;  // told to go, retiring of its own, or killed and not yet reaped
  bool operator==(const WorkerCounts& o) const {
    return loading == o.loading && idle == o.idle && busy == o.busy && retiring == o.retiring;
  }
};

// Why a worker ended.
enum class ExitReason {
  kRetired,  // left as told, or for a retirement reason of its own
  kDied,     // ended unasked: a crash, or an exit
  kKilled,   // killed by the master: its connection overran QEVDRK_TIMEOUT, or it did not
             // answer a ping
};

class Stats {
 public:
  // The interval between two writes while something changes.
  static constexpr long long kIntervalMs = 1000;

  // Makes or opens var/qevdrk_fcgi below the working directory (the panel root) and takes
  // its lock. When either fails, reports why in one line and stays off: the counts are kept,
  // nothing is written.
  void Open();
  bool on() const { return dir_ >= 0; }

  void Workers(const WorkerCounts& counts);
  void Exited(ExitReason reason);
  void Reloaded(bool ok);
  void Accepted(uint64_t requests) {
    requests_ += requests;
    changed_ = true;
  }

  // Writes the file when anything changed since the last write and that write is at least
  // kIntervalMs before `now_ms` (the first write at once).
  void Tick(long long now_ms);
  // Milliseconds until Tick would write, or -1 when nothing waits to be written.
  long long DueInMs(long long now_ms) const;
  // Writes the file now if anything changed (at stop).
  void Flush();

  // The exposition text of the counts.
  std::string Render() const;

 private:
  bool Write();

  int dir_ = -1;
  int lock_ = -1;
  WorkerCounts workers_;
  uint64_t exits_[3] = {0, 0, 0};  // by ExitReason
  uint64_t reloads_ok_ = 0;
  uint64_t reloads_failed_ = 0;
  uint64_t requests_ = 0;
  bool changed_ = true;  // the first Tick writes
  bool written_once_ = false;
  long long written_ms_ = 0;
  bool failing_ = false;  // the last write failed (said once until one succeeds)
};

}  // namespace qevdrk_fcgi

#endif  // QEVDRK_RUNNER_FCGI_STATS_H_
