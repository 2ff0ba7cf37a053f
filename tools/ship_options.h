// ship's settings: its arguments, the store's URL as the shipper accepts it, and the header
// file, the only place for credentials.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace spool_ship {

inline constexpr uint64_t kDefaultMaxPostBytes = 4 * 1024 * 1024;

struct Options {
  std::string url;
  bool follow = false;
  bool drain = false;
  bool wait = false;
  bool plain_http = false;
  bool dedup_token = false;
  double interval = 5;
  double max_backoff = 60;
  // --follow seals a spool file that holds metrics once its header is this old; a once-run
  // only when given.
  double max_delay = 10;
  bool max_delay_given = false;
  uint64_t max_post_bytes = kDefaultMaxPostBytes;
  double connect_timeout = 10;
  double timeout = 60;
  std::string header_file;
  std::string ca_file;
  // The proxy every POST goes through (http:// or https://); empty: none, whatever the
  // environment's http_proxy, https_proxy or all_proxy say.
  std::string proxy;
  // Where qevdrk.prom is written after each pass (absolute; empty: nowhere).
  std::string textfile_dir;
};

// Parses ship's arguments (without "ship") into `options` and the panel root `root` (empty:
// the working directory). Throws drk_err::UsageError saying why they are wrong. A URL with
// credentials is refused: they belong in the header file, where `ps` and the logs never
// show them; so is a header file with an http:// URL to another host than the loopback, or
// through a proxy that is not the loopback, unless --plain-http is given.
void ParseArgs(const std::vector<std::string>& args, Options* options, std::string* root);

// Reads the header file `path`, lines "Name: value" (blank lines and lines starting with '#'
// skipped), into `headers`, and each value into `secrets`, so that no message ever quotes
// one. Refuses a file that others may read or write, and the headers that the shipper sets
// itself. Messages (in `fault`) name the line, never its content.
bool ReadHeaderFile(const std::string& path, std::vector<std::string>* headers,
                    std::vector<std::string>* secrets, std::string* fault);

}  // namespace spool_ship
