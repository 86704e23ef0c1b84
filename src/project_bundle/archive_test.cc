/*
 * Checks the archive layer against real files in scratch folders. Packages made by `write_zip` are
 * read back with minizip and then with the `zipinfo` and `unzip` commands, so the writer is not
 * judged by its own reader. Unpacking and JSON reading go the other way: packages are crafted with
 * false sizes, checksums, links or names, and the exact error text is compared. Most checks run
 * through tables of cases, and folder listings taken afterwards show that nothing was left behind
 * or placed outside the target.
 */
#include "src/project_bundle/archive.h"

#include <sys/stat.h>
#include <unistd.h>
#include <unzip.h>

#include <cstdio>
#include <set>

#include <gtest/gtest.h>

#include "src/common/log.h"
#include "src/common/testing.h"
#include "src/common/zip_writer.h"
#include "src/project_bundle/package_testing.h"

namespace corvane::project_bundle {
namespace {

namespace fs = std::filesystem;
using testing::CraftedEntry;

// What minizip reads back of one entry.
struct ReadEntry {
  std::string name;
  int method = 0;
  // Upper 16 bits of the entry's external attributes, where Unix zip tools keep the file mode:
  // 0100644 is a regular file with rw-r--r--.
  unsigned mode = 0;
  std::string data;
  bool operator==(const ReadEntry&) const = default;
};

// Walks the zip directory in its stored order, so comparing the result with a list also checks the
// order of entries. Failures are recorded with EXPECT because ASSERT cannot be used in a function
// that returns a value.
std::vector<ReadEntry> ReadBack(const fs::path& path) {
  std::vector<ReadEntry> entries;
  unzFile zip = unzOpen64(path.c_str());
  EXPECT_NE(zip, nullptr);
  if (zip == nullptr) return entries;
  for (int at = unzGoToFirstFile(zip); at == UNZ_OK; at = unzGoToNextFile(zip)) {
    unz_file_info64 info{};
    // Entry names must be shorter than 512 bytes, or minizip leaves the text without its closing
    // NUL.
    char name[512];
    unzGetCurrentFileInfo64(zip, &info, name, sizeof name, nullptr, 0, nullptr, 0);
    ReadEntry entry{name, static_cast<int>(info.compression_method),
                    static_cast<unsigned>(info.external_fa >> 16), ""};
    EXPECT_EQ(unzOpenCurrentFile(zip), UNZ_OK);
    char block[4096];
    // Zero means the end of the data and a negative value an error; both end the loop.
    for (int got; (got = unzReadCurrentFile(zip, block, sizeof block)) > 0;) {
      entry.data.append(block, static_cast<std::size_t>(got));
    }
    // Closing is where minizip compares the CRC of an entry that was read to its end, so damaged
    // data shows up here and not in the loop.
    EXPECT_EQ(unzCloseCurrentFile(zip), UNZ_OK) << name;
    entries.push_back(std::move(entry));
  }
  unzClose(zip);
  return entries;
}

// The standard output of a shell command.
std::string Shell(const std::string& command) {
  // The exit status is dropped and error output is not captured, so callers look for expected
  // words in the text. A command that cannot run gives text without them, and the test fails.
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char block[4096];
  for (std::size_t got; (got = std::fread(block, 1, sizeof block, pipe)) > 0;) out.append(block, got);
  ::pclose(pipe);
  return out;
}

// Single quotes keep a path with spaces, such as "Site A.zip", one shell word. The path itself
// must not contain a single quote.
std::string Quote(const fs::path& path) { return "'" + path.string() + "'"; }

// Lists the top level only, and includes names that start with a dot, which is what lets the tests
// see a ".partial" file.
std::set<std::string> Names(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

const CancelTest kNever = [] { return false; };
const ProgressReport kIgnore = [](const ArchiveProgress&) {};

TEST(ArchiveChoicesTest, CompressionZip64AndTemporaryName) {
  const struct {
    const char* name;
    bool compressed;
  } cases[] = {
      {"chunks/c/a.json", true},       {"chunks/c/report.JSON", true}, {"chunks/c/n.txt", true},
      {"chunks/c/m.Mtl", true},        {"chunks/c/cloud.ply", false},  {"chunks/c/README", false},
      {"chunks/c.d/database", false},  {"chunks/c/x.tiff", false},     {"chunks/c/ends.", false},
  };
  // The table covers letter case and the odd places for a dot: "chunks/c.d/database" has its last
  // dot in a folder name, so the text after it is "d/database", and "ends." has nothing after it.
  // Neither is a text kind.
  for (const auto& c : cases) EXPECT_EQ(entry_is_compressed(c.name), c.compressed) << c.name;
  // The limit itself counts as large: 4,026,531,840 is 15/16 of 4 GiB, so ZIP64 starts before the
  // 32-bit size fields run out, and one byte less still goes without.
  EXPECT_TRUE(entry_needs_zip64(4026531840ull));
  EXPECT_FALSE(entry_needs_zip64(4026531839ull));
  EXPECT_EQ(temporary_package_path("/out/Site A.zip", 42), fs::path("/out/.Site A.zip.42.partial"));
  // A path that ends in "/" has no file name, so "bundle.zip" stands in.
  EXPECT_EQ(temporary_package_path("/out/", 7), fs::path("/out/.bundle.zip.7.partial"));
  // The byte FF is not valid UTF-8; it comes out as the replacement character U+FFFD, whose UTF-8
  // bytes are EF BF BD.
  EXPECT_EQ(temporary_package_path("/out/\xff.zip", 7),
            fs::path("/out/.\xEF\xBF\xBD.zip.7.partial"));
}

TEST(WriteZipTest, EntriesInOrderMethodsAndModes) {
  testutil::ScratchDir scratch("write_zip");
  fs::create_directories(scratch.Path("src"));
  const std::string cloud(3u << 20, 'p');  // several reads of the source
  const struct {
    const char* entry;
    std::string data;
    int method;
  } files[] = {
      {"chunks/c/README", "plain", 0},
      {"chunks/c/cloud.ply", cloud, 0},
      {"chunks/c/notes.txt", std::string(1000, 'n'), Z_DEFLATED},
      {"chunks/c/report.JSON", "{\"a\": 1}", Z_DEFLATED},
  };
  std::vector<FileRecord> records;
  // Memory entries stand first because the writer puts them ahead of the files; each file is
  // appended below in the order it is handed over.
  std::vector<ReadEntry> expected = {
      {"manifest.json", Z_DEFLATED, 0100644, "{}"},
      {"project.json", Z_DEFLATED, 0100644, "{\"p\": 1}"},
  };
  int index = 0;
  for (const auto& f : files) {
    // Sources are named "0", "1" and so on, without extensions, so the compression method can come
    // only from the entry name.
    const fs::path source = scratch.Path("src/" + std::to_string(index++));
    testutil::WriteFile(source, f.data);
    records.push_back({source, f.entry, f.data.size(), 0});
    expected.push_back({f.entry, f.method, 0100644, f.data});
  }
  const fs::path destination = scratch.Path("Site A.zip");
  const std::string partial = ".Site A.zip." + std::to_string(::getpid()) + ".partial";
  std::vector<ArchiveProgress> reports;
  std::set<std::string> seen_while_writing;
  const ProgressReport progress = [&](const ArchiveProgress& p) {
    // The folder is listed during the first report, while the package is still being written. It
    // must show the temporary name and not yet the destination.
    if (reports.empty()) seen_while_writing = Names(scratch.path());
    reports.push_back(p);
  };
  ASSERT_TRUE(write_zip(destination, {{"manifest.json", "{}"}, {"project.json", "{\"p\": 1}"}},
                        records, progress, kNever)
                  .has_value());
  EXPECT_EQ(seen_while_writing, (std::set<std::string>{"src", partial}));
  EXPECT_EQ(Names(scratch.path()), (std::set<std::string>{"src", "Site A.zip"}));
  EXPECT_EQ(ReadBack(destination), expected);
  // The four files hold 5 + 3,145,728 + 1000 + 8 = 3,146,741 bytes. The two memory entries are
  // left out, since progress counts files only.
  const std::uint64_t total = 5 + cloud.size() + 1000 + 8;
  ASSERT_FALSE(reports.empty());
  // The first report comes before any file data, with the totals already known.
  EXPECT_EQ(reports.front(), (ArchiveProgress{0, 4, 0, total}));
  EXPECT_EQ(reports.back(), (ArchiveProgress{4, 4, total, total}));

  // An independent reader agrees on modes and methods.
  const std::string listing = Shell("zipinfo " + Quote(destination));
  // In a `zipinfo` listing "defN" is deflate at normal strength and "stor" is stored.
  for (const auto& [name, method] : {std::pair{"manifest.json", "defN"}, {"project.json", "defN"},
                                     {"chunks/c/README", "stor"}, {"chunks/c/cloud.ply", "stor"},
                                     {"chunks/c/notes.txt", "defN"},
                                     {"chunks/c/report.JSON", "defN"}}) {
    // The leading space and the newline tie the match to a whole name at the end of a line.
    const std::size_t at = listing.find(std::string(" ") + name + "\n");
    ASSERT_NE(at, std::string::npos) << name << "\n" << listing;
    // Cuts out the line from its start up to the name. If no newline came before it, `rfind` would
    // give npos, and npos + 1 wraps to 0, the start of the listing.
    const std::string line = listing.substr(listing.rfind('\n', at) + 1, at - listing.rfind('\n', at));
    // `rfind` with position 0 tests for a prefix without searching further. The mode column comes
    // first in the line.
    EXPECT_EQ(line.rfind("-rw-r--r--", 0), 0u) << line;
    // "unx" marks the entry as made on Unix, which is what gives the mode bits their meaning to
    // other tools.
    EXPECT_NE(line.find(" unx "), std::string::npos) << line;
    EXPECT_NE(line.find(method), std::string::npos) << line;
  }
  EXPECT_NE(Shell("unzip -t " + Quote(destination)).find("No errors detected"), std::string::npos);
}

// Runs each way of failing in one shared scratch folder. A file left by one case would also show
// in the listings of the later ones.
TEST(WriteZipTest, FailuresLeaveNoPackage) {
  testutil::ScratchDir scratch("write_zip_fail");
  const std::string data(9u << 20, 'd');  // two pieces of the copy buffer
  const fs::path source = scratch.Path("data.bin");
  testutil::WriteFile(source, data);
  struct Case {
    const char* what;
    std::uint64_t recorded_size;
    fs::path source;
    bool cancel_after_first_piece;
    std::string outcome;
  };
  // The message names the source path, not the entry name.
  const std::string changed = "'" + source.string() + "' changed while it was being exported";
  // The source holds 9,437,184 bytes. Recording 10 fewer makes it look grown and 10 more makes it
  // look shrunk; both end in the same message.
  const Case cases[] = {
      {"cancel after the first piece", data.size(), source, true, "cancelled"},
      {"source grew", data.size() - 10, source, false, changed},
      {"source shrank", data.size() + 10, source, false, changed},
      {"source missing", 1, scratch.Path("gone.bin"), false,
       "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    bool piece_done = false;
    const ProgressReport progress = [&](const ArchiveProgress& p) { piece_done = p.bytes_done > 0; };
    // Stays false until a report has shown some bytes, so the question asked before the file
    // passes and the write stops partway through it.
    const CancelTest cancel = [&] { return c.cancel_after_first_piece && piece_done; };
    auto written = write_zip(scratch.Path("out.zip"), {{"manifest.json", "{}"}},
                             {{c.source, "chunks/c/data.bin", c.recorded_size, 0}}, progress,
                             cancel);
    ASSERT_FALSE(written.has_value()) << c.what;
    EXPECT_EQ(written.error().detail(), c.outcome) << c.what;
    EXPECT_EQ(written.error().cancelled(), c.cancel_after_first_piece) << c.what;
    // The source is all that may remain: neither "out.zip" nor its temporary file.
    EXPECT_EQ(Names(scratch.path()), std::set<std::string>{"data.bin"}) << c.what;
  }
}

// Forces ZIP64 fields on a five-byte entry, so the format is tested without a file of several GiB.
// It uses `ZipWriter` directly because `write_zip` picks ZIP64 by size.
TEST(WriteZipTest, SmallZip64EntryReadsBack) {
  testutil::ScratchDir scratch("zip64");
  const fs::path path = scratch.Path("z.zip");
  {
    auto writer = common::ZipWriter::Create(scratch.Path("z.tmp"));
    ASSERT_TRUE(writer.has_value());
    ASSERT_TRUE(common::write_zip_entry(*writer, "chunks/c/big.bin", "small",
                                        {.deflate = false, .level = 0, .modified = {}, .zip64 = true})
                    .has_value());
    ASSERT_TRUE(writer->Finish(path).has_value());
  }
  EXPECT_EQ(ReadBack(path), (std::vector<ReadEntry>{{"chunks/c/big.bin", 0, 0100644, "small"}}));
  EXPECT_NE(Shell("unzip -t " + Quote(path)).find("No errors detected"), std::string::npos);
  // "z.tmp" must be gone: finishing moves the package to its final name and leaves no second copy.
  EXPECT_EQ(Names(scratch.path()), std::set<std::string>{"z.zip"});
}

// Makes one manifest line. With the default time of 0, unpacking leaves the file's time as
// written, since only positive times are restored.
common::BundleFileEntry File(std::string path, std::uint64_t size, std::int64_t mtime = 0) {
  common::BundleFileEntry file;
  file.path = std::move(path);
  file.size = size;
  file.mtime = mtime;
  return file;
}

// Each package breaks one rule and is in order for the checks before it, so the expected text
// shows which check caught it. After name and data, a crafted entry may give a link flag, a
// recorded size and a CRC in place of the true ones.
TEST(ExtractZipTest, CraftedPackages) {
  struct Case {
    const char* what;
    std::vector<CraftedEntry> entries;
    std::vector<common::BundleFileEntry> files;
    std::string outcome;  // "" for success
  };
  const CraftedEntry a{"chunks/s/a.bin", "aaaa"};
  // Unsafe names are listed in the manifest with the right size, because the name check comes
  // last. The link is listed with 11 bytes, the length of "/etc/passwd". For "truncated", manifest
  // and record agree on 10 while only 4 bytes exist, so the fault appears only while reading.
  const Case cases[] = {
      {"extra chunks entry", {a, {"chunks/s/extra.bin", "x"}}, {File("chunks/s/a.bin", 4)},
       "'chunks/s/extra.bin' is not in the manifest"},
      {"link", {{"chunks/s/l", "/etc/passwd", true}}, {File("chunks/s/l", 11)},
       "'chunks/s/l' is a link"},
      {"wrong size", {a}, {File("chunks/s/a.bin", 5)}, "'chunks/s/a.bin' has the wrong size"},
      {"climbs out", {{"chunks/../x", "x"}}, {File("chunks/../x", 1)},
       "'chunks/../x' is not a safe file name"},
      {"one part after chunks", {{"chunks/x", "x"}}, {File("chunks/x", 1)},
       "'chunks/x' is not a safe file name"},
      {"empty part", {{"chunks//x", "x"}}, {File("chunks//x", 1)},
       "'chunks//x' is not a safe file name"},
      {"backslash", {{"chunks/s/..\\..\\x", "x"}}, {File("chunks/s/..\\..\\x", 1)},
       "'chunks/s/..\\..\\x' is not a safe file name"},
      {"listed twice", {a, {"chunks/s/a.bin", "bbbb"}}, {File("chunks/s/a.bin", 4)},
       "'chunks/s/a.bin' is in the package twice"},
      {"truncated", {{"chunks/s/a.bin", "aaaa", false, 10}}, {File("chunks/s/a.bin", 10)},
       "'chunks/s/a.bin' is truncated"},
      {"wrong crc", {{"chunks/s/a.bin", "aaaa", false, std::nullopt, 1234}},
       {File("chunks/s/a.bin", 4)}, "'chunks/s/a.bin' is damaged"},
      {"missing files", {a, {"chunks/s/b.bin", "b"}},
       {File("chunks/s/a.bin", 4), File("chunks/s/b.bin", 1), File("chunks/s/c.bin", 2)},
       "1 of 3 files are missing"},
      {"top-level extra and folder entry skipped",
       {{"notes.txt", "n"}, {"chunks/s/", ""}, a, {"chunks/t/deep/b.bin", "b"}},
       {File("chunks/s/a.bin", 4), File("chunks/t/deep/b.bin", 1)}, ""},
  };
  for (const Case& c : cases) {
    testutil::ScratchDir scratch("extract");
    const fs::path package = scratch.Path("p.zip");
    testing::WriteCraftedZip(package, c.entries);
    auto archive = open_archive(package);
    ASSERT_TRUE(archive.has_value()) << c.what;
    common::BundleManifest manifest;
    manifest.files = c.files;
    const fs::path root = scratch.Path("root");
    auto extracted = extract_zip(*archive, manifest, root, kIgnore, kNever);
    // Success becomes an empty string, so one comparison covers both outcomes and prints the
    // message when they differ.
    EXPECT_EQ(extracted ? std::string() : extracted.error().detail(), c.outcome) << c.what;
    // Nothing lands beside the root folder.
    std::set<std::string> names = Names(scratch.path());
    // The root may not exist if unpacking failed early; erasing an absent name does nothing.
    names.erase("root");
    EXPECT_EQ(names, std::set<std::string>{"p.zip"}) << c.what;
    if (c.outcome.empty()) {
      // The "chunks" part is dropped on the way: "chunks/s/a.bin" lands at "s/a.bin" below the
      // root.
      EXPECT_EQ(testutil::ReadFile(root / "s/a.bin"), "aaaa");
      EXPECT_EQ(testutil::ReadFile(root / "t/deep/b.bin"), "b");
      EXPECT_FALSE(fs::exists(root / "notes.txt"));
    }
  }
}

// The entry has a good name, size and manifest line, so it passes the checks on the package. The
// trap is on disk: "root/s" is a link to "outside", and the refusal has to come from making
// folders without following links.
TEST(ExtractZipTest, NeverWritesThroughALinkInTheRoot) {
  testutil::ScratchDir scratch("extract_link");
  const fs::path package = scratch.Path("p.zip");
  testing::WriteCraftedZip(package, {{"chunks/s/a.bin", "aaaa"}});
  fs::create_directories(scratch.Path("root"));
  fs::create_directories(scratch.Path("outside"));
  fs::create_directory_symlink(scratch.Path("outside"), scratch.Path("root/s"));
  auto archive = open_archive(package);
  ASSERT_TRUE(archive.has_value());
  common::BundleManifest manifest;
  manifest.files = {File("chunks/s/a.bin", 4)};
  auto extracted = extract_zip(*archive, manifest, scratch.Path("root"), kIgnore, kNever);
  ASSERT_FALSE(extracted.has_value());
  // The refusal is a system error and not one of the package messages. Its errno is left open
  // here.
  EXPECT_TRUE(std::holds_alternative<process::IoError>(extracted.error().cause));
  EXPECT_TRUE(fs::is_empty(scratch.Path("outside")));
}

TEST(ExtractZipTest, RestoresPositiveTimesReportsProgressAndCancels) {
  testutil::ScratchDir scratch("extract_times");
  const fs::path package = scratch.Path("p.zip");
  testing::WriteCraftedZip(package, {{"chunks/s/old.bin", "old"}, {"chunks/s/new.bin", "new!"}});
  common::BundleManifest manifest;
  // The manifest lists the files in the other order than the package, so a time matched by
  // position instead of by name would land on the wrong file.
  manifest.files = {File("chunks/s/new.bin", 4, 0), File("chunks/s/old.bin", 3, 1700000000)};
  std::vector<ArchiveProgress> reports;
  {
    // The inner block closes the package before it is opened again for the cancelled run.
    auto archive = open_archive(package);
    ASSERT_TRUE(archive.has_value());
    ASSERT_TRUE(extract_zip(*archive, manifest, scratch.Path("root"),
                            [&](const ArchiveProgress& p) { reports.push_back(p); }, kNever)
                    .has_value());
  }
  struct stat old_file {}, new_file {};
  ASSERT_EQ(::stat(scratch.Path("root/s/old.bin").c_str(), &old_file), 0);
  ASSERT_EQ(::stat(scratch.Path("root/s/new.bin").c_str(), &new_file), 0);
  EXPECT_EQ(old_file.st_mtime, 1700000000);
  // An hour of slack allows for clock differences, yet still tells a fresh time from 0 or the
  // other file's 2023 time.
  EXPECT_GT(new_file.st_mtime, std::time(nullptr) - 3600);  // left at the time of writing
  ASSERT_FALSE(reports.empty());
  // The totals come from the manifest: two files, 4 + 3 = 7 bytes.
  EXPECT_EQ(reports.front(), (ArchiveProgress{0, 2, 0, 7}));
  EXPECT_EQ(reports.back(), (ArchiveProgress{2, 2, 7, 7}));

  auto archive = open_archive(package);
  ASSERT_TRUE(archive.has_value());
  // Cancelling at the first question must stop the work before the first file, so not even its
  // folder "s" is made.
  auto cancelled = extract_zip(*archive, manifest, scratch.Path("again"), kIgnore, [] { return true; });
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(cancelled.error().cancelled());
  EXPECT_FALSE(fs::exists(scratch.Path("again/s")));
}

// One package holds all cases. "huge.json" records 536,870,913 bytes, one above the cap, and
// "edge.json" exactly 536,870,912, though both hold two bytes: the recorded size alone decides
// whether an entry is too large.
TEST(ReadJsonEntryTest, TextsAndCap) {
  testutil::ScratchDir scratch("read_json");
  const fs::path package = scratch.Path("p.zip");
  testing::WriteCraftedZip(
      package,
      {{"plain.json", R"({"a": 1, "a": 2})"},
       {"bad.json", "{\"a\":"},
       {"huge.json", "{}", false, kJsonEntryMaxBytes + 1},
       {"edge.json", "{}", false, kJsonEntryMaxBytes},
       {"twice.json", "{}"},
       {"twice.json", "[]"},
       {"project.json",
        R"({"projectId":"p","projectName":"Q","projectCreateUnixTimestamp":1,)"
        R"("projectLastModifiedUnixTimestamp":2,"tags":[],"other":1,"other":2,"tags":["t"]})"}});
  auto archive = open_archive(package);
  ASSERT_TRUE(archive.has_value());
  auto plain = read_json_entry(*archive, "plain.json");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ((*plain)["a"], 2);  // the later occurrence counts
  const struct {
    const char* name;
    std::string outcome;
  } cases[] = {
      {"absent.json", "'absent.json' is missing"},
      {"huge.json", "'huge.json' is too large"},
      {"twice.json", "'twice.json' is in the package twice"},
  };
  for (const auto& c : cases) {
    auto read = read_json_entry(*archive, c.name);
    EXPECT_EQ(read ? std::string("read") : read.error().detail(), c.outcome) << c.name;
  }
  auto bad = read_json_entry(*archive, "bad.json");
  ASSERT_FALSE(bad.has_value());
  // Only the start is compared, because the rest of the text is the JSON library's own wording.
  EXPECT_EQ(bad.error().detail().rfind("'bad.json': [json.exception.parse_error", 0), 0u)
      << bad.error().detail();
  // At the cap the entry is read, and found shorter than recorded.
  auto edge = read_json_entry(*archive, "edge.json");
  ASSERT_FALSE(edge.has_value());
  EXPECT_EQ(edge.error().detail(), "'edge.json' is truncated");
  auto project = read_json_entry<common::BundleProject>(*archive, "project.json");
  ASSERT_FALSE(project.has_value());
  // "other" is repeated too, and earlier than "tags", yet the error names `tags`: a repeat counts
  // only for the record's own fields. The untyped read above accepts a repeated key.
  EXPECT_EQ(project.error().detail(), "'project.json': duplicate field `tags`");
}

// The two failures differ in kind: a file that cannot be opened gives the system's text, a
// readable one without a zip directory gives a message.
TEST(OpenArchiveTest, NotOpenableAndNotAZip) {
  testutil::ScratchDir scratch("open_archive");
  testutil::WriteFile(scratch.Path("text.zip"), "not a zip at all");
  auto absent = open_archive(scratch.Path("absent.zip"));
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().detail(), "No such file or directory (os error 2)");
  auto text = open_archive(scratch.Path("text.zip"));
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().detail(), "not a zip archive");
}

TEST(SafeEntryNameTest, Table) {
  // `name` is a `std::string` so that one case can hold a NUL. Its length of 12 is given outright,
  // since a plain literal would end after "chunks/c/a". "..a" passes because only parts that are
  // exactly "." or ".." are refused, and "chunks/c/" fails on its empty last part.
  const struct {
    std::string name;
    bool safe;
  } cases[] = {
      {"chunks/c/a.bin", true},      {"chunks/c/d/e/f.bin", true}, {"chunks/c", false},
      {"chunks/c/", false},          {"chunks/./a", false},        {"chunks/c/../a", false},
      {"Chunks/c/a", false},         {"/chunks/c/a", false},       {"chunks/c/a\\b", false},
      {"chunks/c/a\tb", false},      {std::string("chunks/c/a\0b", 12), false},
      {"chunks/c/..a", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_safe_entry_name(c.name), c.safe) << c.name;
}

// The second path does not exist, so its answer has to come from the scratch folder, its nearest
// existing ancestor, and should roughly match the first.
TEST(AvailableSpaceTest, NearestExistingAncestor) {
  testutil::ScratchDir scratch("space");
  const auto here = available_space(scratch.path());
  const auto below = available_space(scratch.Path("not/yet/there"));
  ASSERT_TRUE(here.has_value());
  ASSERT_TRUE(below.has_value());
  // Other programs may write in between: the same volume within 256 MiB.
  const std::uint64_t difference = *here > *below ? *here - *below : *below - *here;
  EXPECT_LT(difference, 256ull << 20);
}

}  // namespace
}  // namespace corvane::project_bundle
