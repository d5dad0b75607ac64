// The updater log: one line per message, started afresh past 100000 bytes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "updater/updater.h"
#include "updater_test_support.h"

namespace kestrin::updater {
namespace {

using namespace kestrin::testing;
using std::chrono::system_clock;

class UpdaterLog : public ::testing::Test {
 protected:
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  fs::path folder_ = make_temp_folder("kestrin-updater-log");
  fs::path app_folder_ = folder_ / "config" / "com.kestrin.desktop";
  fs::path file_ = app_folder_ / "updater.log";
};

TEST_F(UpdaterLog, LinesHoldSecondsSince1970AndTheMessage) {
  const auto time = system_clock::time_point(std::chrono::milliseconds(1700000000999));
  write_updater_log(app_folder_, "up to date", time);  // creates the folders
  write_updater_log(app_folder_, "found v0.5.0 (running v0.4.1), downloading", time);
  EXPECT_EQ(read_text(file_),
            "1700000000 up to date\n1700000000 found v0.5.0 (running v0.4.1), downloading\n");
}

TEST_F(UpdaterLog, EveryMessageIsOneLineInTheFileAndOnStandardError) {
  const std::string replacement = "\xEF\xBF\xBD";  // U+FFFD
  const struct {
    std::string message;
    std::string written;
  } cases[] = {
      {"check failed: v1.0.0\r\n1700000000 up to date",
       "check failed: v1.0.0\\x0D\\x0A1700000000 up to date"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"\x1b[2Jesc del\x7f tab\t unit\x1f", "\\x1B[2Jesc del\\x7F tab\\x09 unit\\x1F"},
      {"bad \xff\xc3 utf-8 \xed\xa0\x80 end\xf0\x9f",
       "bad " + replacement + replacement + " utf-8 " + replacement + replacement + replacement +
           " end" + replacement + replacement},
      {"v1.2 \xc3\xbc \xe7\x89\x88 \xf0\x9f\x93\xa6 back\\slash",
       "v1.2 \xc3\xbc \xe7\x89\x88 \xf0\x9f\x93\xa6 back\\slash"},
  };
  const auto time = system_clock::time_point(std::chrono::seconds(42));
  std::string file_lines, error_lines;
  ::testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    write_updater_log(app_folder_, c.message, time);
    file_lines += "42 " + c.written + "\n";
    error_lines += "updater: " + c.written + "\n";
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), error_lines);
  EXPECT_EQ(read_text(file_), file_lines);
}

TEST_F(UpdaterLog, ClockBefore1970WritesZero) {
  EXPECT_EQ(unix_seconds(system_clock::time_point(std::chrono::seconds(-5))), 0u);
  EXPECT_EQ(unix_seconds(system_clock::time_point(std::chrono::nanoseconds(-1))), 0u);
  EXPECT_EQ(unix_seconds(system_clock::time_point()), 0u);
  write_updater_log(app_folder_, "up to date",
                    system_clock::time_point(std::chrono::hours(-24 * 365)));
  EXPECT_EQ(read_text(file_), "0 up to date\n");
}

TEST_F(UpdaterLog, FileLargerThan100000BytesStartsAgain) {
  const auto time = system_clock::time_point(std::chrono::seconds(42));
  fs::create_directories(app_folder_);
  write_text(file_, std::string(100000, 'x'));
  write_updater_log(app_folder_, "kept", time);  // exactly the limit: appended
  EXPECT_EQ(fs::file_size(file_), 100000u + 8u);

  write_text(file_, std::string(100001, 'x'));
  write_updater_log(app_folder_, "up to date", time);
  EXPECT_EQ(read_text(file_), "42 up to date\n");
}

TEST_F(UpdaterLog, UnwritableLogLosesTheLineOnly) {
  write_updater_log(std::nullopt, "no folder", system_clock::now());
  fs::create_directories(file_);  // a folder where the file should be
  write_updater_log(app_folder_, "lost", system_clock::now());
  EXPECT_TRUE(fs::is_directory(file_));
}

TEST_F(UpdaterLog, PipeInPlaceOfTheLogIsLeftAlone) {
  fs::create_directories(app_folder_);
  ASSERT_EQ(mkfifo(file_.c_str(), 0600), 0);
  // Without a reader, opening the pipe to write would wait for one; with one, the line would
  // go into the pipe. Neither may happen.
  write_updater_log(app_folder_, "no reader", system_clock::now());
  const int reader = open(file_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  write_updater_log(app_folder_, "a reader", system_clock::now());
  char byte;
  EXPECT_LE(read(reader, &byte, 1), 0);
  close(reader);
  EXPECT_TRUE(fs::is_fifo(file_));
}

}  // namespace
}  // namespace kestrin::updater
