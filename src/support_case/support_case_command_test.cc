/*
 * Checks the support archive by building real files in a scratch folder, generating an archive at
 * a fixed time and reading it back with minizip. The fixture supplies the folders, the recording
 * app handle and the clock value, and Generate passes them on with the lists a test gives.
 * ReadArchive turns the result into Entry values that compare and print as a whole, while Listing
 * shows what was left in Downloads. Tests that expect a certain archive name need a ZoneEast alive
 * during the call, because the name uses local time.
 */
#include "src/support_case/support_case_command.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <unzip.h>

#include <cstdlib>
#include <ctime>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/common/app_handle_testing.h"
#include "src/common/date_time.h"
#include "src/common/testing.h"

namespace corvane::support_case {
namespace {

namespace fs = std::filesystem;
using common::BaseFolder;

// One archive entry as read back. The defaulted comparison covers all four fields, so a single
// EXPECT_EQ on two vectors checks names, order, contents, times and compression methods together.
struct Entry {
  std::string name;
  std::string bytes;
  std::string modified;  // UTC, as the archive stores it
  unsigned long method = 0;

  bool operator==(const Entry&) const = default;
};

// Found by GoogleTest when a comparison fails, so the message shows readable entries instead of
// raw bytes.
std::ostream& operator<<(std::ostream& out, const Entry& e) {
  return out << e.name << " [" << e.bytes << "] " << e.modified << " m" << e.method;
}

// Entries come back in the order of the archive's directory, which lets tests check the order of
// writing. An archive that cannot be opened is reported and gives an empty list, so the caller's
// comparison runs without a null handle.
std::vector<Entry> ReadArchive(const fs::path& path) {
  std::vector<Entry> entries;
  unzFile archive = unzOpen64(path.c_str());
  EXPECT_NE(archive, nullptr) << path;
  if (archive == nullptr) return entries;
  for (int at = unzGoToFirstFile(archive); at == UNZ_OK; at = unzGoToNextFile(archive)) {
    unz_file_info64 info{};
    char name[512];
    unzGetCurrentFileInfo64(archive, &info, name, sizeof name, nullptr, 0, nullptr, 0);
    Entry entry{name, "", "", info.compression_method};
    char stamp[32];
    // minizip counts months from 0 but gives the full year, so only the month is adjusted: month 0
    // of 2025 prints as "2025-01".
    std::snprintf(stamp, sizeof stamp, "%04u-%02u-%02u %02u:%02u:%02u", info.tmu_date.tm_year,
                  info.tmu_date.tm_mon + 1, info.tmu_date.tm_mday, info.tmu_date.tm_hour,
                  info.tmu_date.tm_min, info.tmu_date.tm_sec);
    entry.modified = stamp;
    EXPECT_EQ(unzOpenCurrentFile(archive), UNZ_OK);
    char block[4096];
    // The read answers 0 at the end of the entry and a negative number on error; both end the
    // loop.
    for (int got; (got = unzReadCurrentFile(archive, block, sizeof block)) > 0;) {
      entry.bytes.append(block, static_cast<std::size_t>(got));
    }
    unzCloseCurrentFile(archive);
    entries.push_back(std::move(entry));
  }
  unzClose(archive);
  return entries;
}

// Hidden names are listed too, so a leftover ".partial" file would show up. The order is
// unspecified, which does no harm here because the expected lists hold a single name.
std::vector<std::string> Listing(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().native());
  }
  return names;
}

// Local time for the archive name: five and a half hours east of UTC.
class ZoneEast {
 public:
  // In a POSIX TZ value the sign is the reverse of the usual one, so "-05:30" lies east of UTC.
  // 03:04:06 UTC becomes 08:34:06 local time, the "083406" in the expected names. The old value is
  // copied first because setenv may invalidate the pointer from getenv.
  ZoneEast() {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", "XYZ-05:30", 1);
    ::tzset();
  }
  ~ZoneEast() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was not set at all, which differs from TZ set to an empty text; the destructor
  // then unsets the variable.
  std::optional<std::string> old_;
};

class SupportCaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(downloads_);
    fs::create_directories(logs_);
    ResetApp();
  }
  // A handle that knows the Downloads and log folders.
  void ResetApp() {
    // A new handle forgets the folders an earlier case had set.
    app_ = std::make_unique<common::RecordingAppHandle>();
    app_->SetFolder(BaseFolder::kDownload, downloads_);
    app_->SetFolder(BaseFolder::kAppLog, logs_);
  }
  // A file `relative` below the scratch folder holding `text`.
  std::string File(const std::string& relative, const std::string& text) {
    const fs::path path = scratch_.Path(relative);
    fs::create_directories(path.parent_path());
    testutil::WriteFile(path, text);
    return path.native();
  }
  std::expected<std::string, std::string> Generate(const std::vector<std::string>& images,
                                                   const std::vector<std::string>& attachments) {
    return generate_support_case(*app_, diagnostics_, images, attachments, now_);
  }

  // Must be declared before the two paths below, whose initializers use it; members are
  // initialized in order of declaration.
  testutil::ScratchDir scratch_;
  fs::path downloads_ = scratch_.Path("Downloads");
  fs::path logs_ = scratch_.Path("data/logs");
  std::unique_ptr<common::RecordingAppHandle> app_;
  // The line breaks and the two-byte character would reveal a reformatting or re-encoding of the
  // text on its way into the archive.
  std::string diagnostics_ = "{\n  \"app\": \"corvane\",\n  \"note\": \"caf\xc3\xa9\"\n}";
  // The second is even on purpose of the format: ZIP's basic time field counts in steps of two
  // seconds, so an odd second could not be read back unchanged.
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::time_point(
      std::chrono::seconds(common::DateTime::ParseRfc3339("2025-01-02T03:04:06Z")->seconds));
};

TEST_F(SupportCaseTest, EntriesInOrderWithUniqueNamesPerFolder) {
  ZoneEast zone;
  // "other.log" fails on the prefix, "corvane.txt" and "corvane.log.old" on the ending; the other
  // three must be packed.
  for (const char* name : {"corvane_2025-01-01.log", "corvane.log.bak", "other.log", "corvane.txt",
                           "corvane.log", "corvane.log.old"}) {
    File(std::string("data/logs/") + name, name);
  }
  fs::create_directories(logs_ / "corvane-old.log");  // a folder, not a file
  // The missing "gone.jpg" between the copies of "a.jpg" must not use up a number. "x/README" is
  // listed twice by the same path and is packed twice, since names are compared and not files.
  const std::vector<std::string> images = {
      File("x/a.jpg", "xa"), File("y/a.jpg", "ya"),           scratch_.Path("gone.jpg").native(),
      File("z/a.jpg", "za"), File("x/README", "r"),           scratch_.Path("x/README").native(),
      File("a_1.jpg", "a1"), File("x/\xc3\xa4.png", "umlaut")};
  const std::vector<std::string> attachments = {
      File("p/report.pdf", "p"), scratch_.Path("missing/report.pdf").native(),
      File("q/report.pdf", "q"), File("x/b.tar.gz", "tar"), scratch_.Path("x/a.jpg").native()};

  const auto answer = Generate(images, attachments);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(*answer, (downloads_ / "corvane-support-20250102-083406.zip").native());
  EXPECT_EQ(Listing(downloads_), std::vector<std::string>{"corvane-support-20250102-083406.zip"});

  const std::string t = "2025-01-02 03:04:06";  // UTC, not the local time of the name
  // Method 8 is Deflate.
  const std::vector<Entry> expected = {
      {"diagnostics.json", diagnostics_, t, 8},
      {"logs/corvane.log", "corvane.log", t, 8},
      {"logs/corvane.log.bak", "corvane.log.bak", t, 8},
      {"logs/corvane_2025-01-01.log", "corvane_2025-01-01.log", t, 8},
      {"images/a.jpg", "xa", t, 8},
      {"images/a_1.jpg", "ya", t, 8},
      {"images/a_2.jpg", "za", t, 8},
      {"images/README", "r", t, 8},
      {"images/README_1", "r", t, 8},
      {"images/a_1_1.jpg", "a1", t, 8},  // "a_1.jpg" was taken by the second a.jpg
      {"images/\xc3\xa4.png", "umlaut", t, 8},
      {"attachments/report.pdf", "p", t, 8},
      {"attachments/report_1.pdf", "q", t, 8},
      {"attachments/b.tar.gz", "tar", t, 8},
      {"attachments/a.jpg", "xa", t, 8},  // each folder counts afresh
  };
  EXPECT_EQ(ReadArchive(*answer), expected);
}

TEST_F(SupportCaseTest, WithoutLogsOnlyDiagnostics) {
  struct Case {
    std::string what;
    std::function<void()> setup;
  };
  // The cases build on each other and must stay in this order: the first needs the log folder that
  // the second deletes, and nothing restores it in between.
  const Case cases[] = {
      {"an empty log folder", [] {}},
      {"a missing log folder", [this] { fs::remove(logs_); }},
      {"an unknown log folder",
       [this] {
         app_ = std::make_unique<common::RecordingAppHandle>();
         app_->SetFolder(BaseFolder::kDownload, downloads_);
       }},
  };
  for (const Case& c : cases) {
    c.setup();
    const auto answer = Generate({}, {});
    ASSERT_TRUE(answer.has_value()) << c.what << ": " << answer.error();
    const std::vector<Entry> entries = ReadArchive(*answer);
    ASSERT_EQ(entries.size(), 1u) << c.what;
    EXPECT_EQ(entries[0].name, "diagnostics.json");
    EXPECT_EQ(entries[0].bytes, diagnostics_);
    // Each case uses the same time and so the same archive name; removing the file lets the next
    // one start with an empty Downloads folder.
    fs::remove(*answer);
  }
}

// A socket file exists, but opening it for reading fails, even as root.
std::string SocketFile(const fs::path& path) {
  // Binding creates the file, and it stays after the descriptor is closed. stat succeeds on it, so
  // add_files_under gets past its skip and fails at open. The path must fit into sun_path, or it
  // would be cut short and differ from the answer.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
  ::close(fd);
  return path.native();
}

TEST_F(SupportCaseTest, FailuresLeaveNoArchive) {
  const fs::path previous = downloads_ / "corvane-support-20250102-083406.zip";
  const std::string socket = SocketFile(scratch_.Path("s.sock"));
  struct Case {
    std::string what;
    std::function<void()> setup;
    std::vector<std::string> images, attachments;
    std::string error;
  };
  // The last two cases put a good "a.jpg" first, so the failure comes when entries have already
  // been written. The directory "x" passes both stat and a read-only open and fails only at read,
  // hence "Could not write" and not "Could not open".
  const Case cases[] = {
      {"unknown downloads",
       [this] { app_ = std::make_unique<common::RecordingAppHandle>(); },
       {},
       {},
       "Could not resolve downloads directory: unknown path"},
      {"missing downloads",
       [this] { app_->SetFolder(BaseFolder::kDownload, downloads_ / "no"); },
       {},
       {},
       "Could not create archive file: No such file or directory"},
      {"downloads not UTF-8",
       [this] {
         // The byte 0xff occurs nowhere in valid UTF-8. The folder is really created, so its
         // encoding is the only thing that can stop the call.
         fs::create_directories(scratch_.Path("\xff"));
         app_->SetFolder(BaseFolder::kDownload, scratch_.Path("\xff"));
       },
       {},
       {},
       "Archive path is not valid UTF-8"},
      {"an attachment that cannot be opened",
       [] {},
       {File("a.jpg", "a")},
       {socket},
       "Could not open " + socket + ": No such device or address"},
      {"an image that cannot be read",
       [] {},
       {File("a.jpg", "a"), scratch_.Path("x").native()},
       {},
       "Could not write images/x: Is a directory"},
  };
  fs::create_directories(scratch_.Path("x"));
  for (const Case& c : cases) {
    // Gives the new archive the same name as `previous`, so a run that wrongly finished would
    // replace the older file and be noticed.
    ZoneEast zone;
    ResetApp();
    testutil::WriteFile(previous.native(), "older archive");
    c.setup();
    const auto answer = Generate(c.images, c.attachments);
    // An unexpected success is turned into text as well, so the mismatch message shows the path
    // that was answered.
    EXPECT_EQ(answer ? "answered " + *answer : answer.error(), c.error) << c.what;
    // An older archive of that name is untouched and nothing else is left.
    EXPECT_EQ(Listing(downloads_), std::vector<std::string>{previous.filename().native()})
        << c.what;
    EXPECT_EQ(testutil::ReadFile(previous), "older archive");
  }
}

}  // namespace
}  // namespace corvane::support_case
