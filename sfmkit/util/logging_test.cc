/*
 * Pins down the exact text and behaviour of the logging layer: the line prefix, the banner
 * strings, the checks that throw, the option checks that log and return false, and the image
 * library's thread setting. Prefix renders a log prefix for a fixed date into a string, and two
 * small functions wrap the option macros because those return from the function they stand in. The
 * thrown messages are compared in full, so a changed space or quote fails a test.
 */
#include "sfmkit/util/logging.h"

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include <OpenImageIO/imageio.h>

#include "sfmkit/util/misc.h"

namespace sfmkit {
namespace {

// Renders the prefix for 4 December 2026 at the given local time. std::tm counts years from 1900
// and months from 0, hence 126 and 11.
std::string Prefix(const char* severity, int thread_id, int hour, int min, int sec, int usec) {
  std::tm tm{};
  tm.tm_year = 126;
  tm.tm_mon = 11;
  tm.tm_mday = 4;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  std::time_t stamp = std::mktime(&tm);
  // The microseconds travel as the fraction of a double. Near 1.8e9 seconds a double has steps of
  // about 0.24 microseconds, so the last digit can come out one off.
  google::LogMessageTime time(stamp, static_cast<double>(stamp) + usec * 1e-6);
  int line = 1;
  google::LogMessageInfo info(severity, "file.cc", line, thread_id, time);
  std::ostringstream os;
  os.fill('0');  // as glog does before calling the prefix callback
  FormatLogPrefix(os, info, nullptr);
  return os.str();
}

TEST(Logging, PrefixHasSeverityDateTimeAndThreadId) {
  // The microseconds come from the fractional wall time; allow rounding.
  const std::string info = Prefix("INFO", 5120, 14, 3, 7, 123);
  // Severity letter, date, time and dot fill characters 0 to 18. The six microsecond digits at 19
  // to 24 are skipped, and the thread id field starts at 25.
  EXPECT_EQ(info.substr(0, 19), "I20261204 14:03:07.");
  EXPECT_EQ(info.substr(25), "  5120]");
  const std::string warn = Prefix("WARNING", 42, 9, 5, 3, 7);
  EXPECT_EQ(warn.substr(0, 19), "W20261204 09:05:03.");
  EXPECT_EQ(warn.substr(25), "    42]");
  // Seven digits are wider than the padded field and must not be cut. Index 26 also skips the
  // separating space.
  EXPECT_EQ(Prefix("ERROR", 1234567, 0, 0, 0, 0).substr(26), "1234567]");
}

TEST(Logging, BannerTexts) {
  EXPECT_EQ(GetVersionInfo(), "QUENDAR 1.0.0");
  EXPECT_EQ(GetBuildInfo(), "Build adbfeff 2026-12-04");
}

TEST(Logging, ThrowingChecksCarryTheLoggedText) {
  const std::string ext = "jpg";
  try {
    THROW_CHECK_EQ(ext.at(0), '.');
    FAIL();
  } catch (const std::invalid_argument& e) {
    // The trailing space is part of the text: what a caller streams into the check is appended
    // straight after it, as the next case shows.
    EXPECT_STREQ(e.what(), "Check failed: ext.at(0) == '.' ('j' vs. '.') ");
  }
  const int zero = 0;
  try {
    THROW_CHECK_GT(zero, 0) << "Callback not registered";
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Check failed: zero > 0 (0 vs. 0) Callback not registered");
  }
  try {
    THROW_CHECK(zero == 1);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Check failed: zero == 1 ");
  }
  // Character 7 has no printable form, so the message gives its number, while the printable
  // operand stays in quotes.
  const char bell = 7;
  try {
    THROW_CHECK_EQ(bell, 'a');
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Check failed: bell == 'a' (char value 7 vs. 'a') ");
  }
  EXPECT_NO_THROW(THROW_CHECK_LT(1, 2));
}

// The guard's check fails while "first" is in flight. An exception leaving the destructor would
// call std::terminate, so the check has to hold back and let the first error arrive.
TEST(Logging, ChecksDoNotThrowWhileUnwinding) {
  struct CheckInDestructor {
    ~CheckInDestructor() { THROW_CHECK_EQ(1, 2); }
  };
  try {
    CheckInDestructor guard;
    throw std::runtime_error("first");
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "first");
  }
}

TEST(Logging, NotNullChecks) {
  int value = 3;
  int* ptr = &value;
  // The macro is an expression that yields its argument, so it can wrap a pointer where it is
  // used.
  EXPECT_EQ(THROW_CHECK_NOTNULL(ptr), ptr);
  int* gcps = nullptr;
  try {
    THROW_CHECK_NOTNULL(gcps);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "'gcps' Must be non NULL");
  }
}

TEST(Logging, FileOpenCheckQuotesFileSystemPaths) {
  std::ifstream file;
  // The path holds one backslash. Streaming a std::filesystem::path adds quotes and doubles that
  // backslash, hence the four in the expected literal.
  const std::filesystem::path path = "/no/such\\dir/x.txt";
  try {
    THROW_CHECK_FILE_OPEN(file, path);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "Check failed: (file).is_open() Could not open \"/no/such\\\\dir/x.txt\". Is the "
                 "path a directory or does the parent dir not exist?");
  }
}

bool CheckMaxViews(int max_views) {
  CHECK_OPTION_GE(max_views, 2);
  return true;
}

bool CheckRelief(double max_block_relief) {
  CHECK_OPTION_GT(max_block_relief, 0.0);
  return true;
}

TEST(Logging, OptionChecksLogAndReturnFalse) {
  testing::internal::CaptureStderr();
  EXPECT_FALSE(CheckMaxViews(1));
  EXPECT_TRUE(CheckMaxViews(2));
  EXPECT_FALSE(CheckRelief(0));
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("Check failed: max_views >= 2 (1 vs. 2)"), std::string::npos) << logged;
  // The literal 0 is converted to double by the parameter, and doubles appear with six decimals.
  EXPECT_NE(logged.find("Check failed: max_block_relief > 0.0 (0.000000 vs. 0.000000)"),
            std::string::npos)
      << logged;
}

TEST(Logging, ImageIoThreadsSetOnce) {
  InitImageIoThreadsOnce();
  InitImageIoThreadsOnce();
  // Starts at -1 so that a variable left untouched cannot pass for the expected 1.
  int threads = -1;
  ASSERT_TRUE(OIIO::getattribute("threads", threads));
  EXPECT_EQ(threads, 1);
}

}  // namespace
}  // namespace sfmkit
