// Many request processes saving at once while a shipper takes each rotated file as soon as
// it appears: nothing may be lost, doubled, torn, or written to a file already rotated.
#include <gtest/gtest.h>
#include <json/json.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "metric/spool.h"
#include "tests/support/process.h"
#include "tests/support/stored.h"

namespace {

constexpr int kWriters = 16;
constexpr int kRequestsPerWriter = 100;
constexpr size_t kPadding = 3000;  // 1600 metrics of ~3 KB: dozens of rotations by size

// `files` is filled by the shipper thread and, once that has ended, by the test itself. Both go
// through Ship, which holds the mutex just for the append, not while it takes files from the
// directory.
struct Shipped {
  std::mutex mutex;
  std::vector<std::string> files;  // contents, in the order taken
};

// Takes every rotated file there is, in the order of their names.
void Ship(const std::string& dir, Shipped& shipped) {
  std::vector<std::string> taken = test::TakeRotatedFiles(dir);
  std::lock_guard<std::mutex> lock(shipped.mutex);
  for (std::string& content : taken) shipped.files.push_back(std::move(content));
}

TEST(Stress, ConcurrentWritersAndAShipperLoseNothing) {
  test::TempPanel panel;
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  Shipped shipped;

  std::thread shipper([&] {
    while (!done) {
      Ship(panel.spool_dir(), shipped);
      usleep(500);
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    // `w` is copied because the loop changes it while the thread runs.
    writers.emplace_back([&, w] {
      for (int s = 0; s < kRequestsPerWriter; ++s) {
        test::Request request;
        request.body = "{\"w\":" + std::to_string(w) + ",\"s\":" + std::to_string(s) +
                       ",\"pad\":\"" + std::string(kPadding, 'p') + "\"}";
        const test::Reply reply = test::RunPlugin(panel.path(), request);
        if (reply.out != test::kSuccessReply) {
          ++failures;
          // A failure reported here ends neither the thread nor the test, so it is also counted,
          // for the main thread to assert on once every thread is joined.
          ADD_FAILURE() << "writer " << w << " request " << s << ": " << reply.out << reply.err;
        }
      }
    });
  }
  // The order matters: once the writers have ended no more files are rotated, but the shipper may
  // see `done` before it has looked again, so one more Ship after its end takes what is left.
  for (std::thread& t : writers) t.join();
  done = true;
  shipper.join();
  Ship(panel.spool_dir(), shipped);
  ASSERT_EQ(failures, 0);

  std::vector<std::string> files = shipped.files;
  EXPECT_GT(files.size(), 10u) << "the spool rotated too seldom to test anything";
  // The shipper takes rotated files only; metrics saved since the last rotation are still in the
  // spool file.
  files.push_back(test::ReadFile(panel.spool_file()));

  std::set<std::pair<int, int>> seen;
  size_t lines = 0;
  for (const std::string& content : files) {
    ASSERT_FALSE(content.empty());
    ASSERT_EQ(content.back(), '\n') << "a torn last line";
    const std::vector<std::string> file_lines = test::Lines(content);
    ASSERT_EQ(file_lines[0].rfind(metric_spool::kHeaderPrefix, 0), 0u) << file_lines[0];
    for (size_t i = 1; i < file_lines.size(); ++i) {
      Json::Value metric;
      Json::Reader reader;
      ASSERT_TRUE(reader.parse(file_lines[i], metric, false)) << "torn line: " << file_lines[i];
      ASSERT_EQ(metric["pad"].asString().size(), kPadding);
      EXPECT_EQ(metric["ip"].asString(), "192.0.2.7");
      const auto key = std::make_pair(metric["w"].asInt(), metric["s"].asInt());
      EXPECT_TRUE(seen.insert(key).second) << "stored twice: " << key.first << "/" << key.second;
      ++lines;
    }
  }
  // Both counts are needed: with one metric lost and another stored twice, `lines` would still be
  // 1600, but `seen` only 1599.
  EXPECT_EQ(lines, static_cast<size_t>(kWriters * kRequestsPerWriter));
  EXPECT_EQ(seen.size(), static_cast<size_t>(kWriters * kRequestsPerWriter));
}

}  // namespace
