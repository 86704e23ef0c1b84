/*
 * Runs the file operations and FolderFiles against real files in a temporary folder that is made
 * before each fixture test and deleted after it. Tests usually set up files with Write, call one
 * operation, then compare contents through Read and the folder's listing through Names. As ReadDir
 * also lists dot files, an exact match of Names doubles as proof that no temporary file was left
 * behind.
 */
#include "platform/webview/file_system.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/webview/folder_files.h"

namespace platform::webview {
namespace {

namespace fs = std::filesystem;

class FileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Test name and process id keep test processes running side by side apart; the removal below
    // clears what an earlier run with the same id may have left.
    dir_ = fs::temp_directory_path() /
           (std::string("fs_") + info->name() + "_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path Write(const std::string& name, const std::string& text) {
    // The unnamed stream closes at the end of this statement, so the text is in the file before
    // the path is returned. Folders within the name must already exist.
    std::ofstream(dir_ / name, std::ios::binary) << text;
    return dir_ / name;
  }
  static std::string Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The names in the folder, sorted.
  std::string Names() const {
    std::string names;
    auto entries = ReadDir(dir_);
    // The result is used without a check, so the folder must be readable. A link to a folder also
    // gets the slash, because the flag follows links.
    for (const DirEntry& entry : *entries) names += entry.name + (entry.is_directory ? "/ " : " ");
    return names;
  }

  fs::path dir_;
};

TEST_F(FileSystemTest, WritesWholeFilesAndLeavesNoTemporaryFile) {
  const fs::path target = Write("a.json", "old");
  // The explicit length carries the text past its NUL: 3 + 1 + 5 = 9 bytes.
  ASSERT_TRUE(WriteWhole(target, std::string("new\0bytes", 9)).has_value());
  EXPECT_EQ(Read(target), std::string("new\0bytes", 9));
  EXPECT_EQ(Names(), "a.json ");

  // Failures change nothing and leave nothing behind.
  fs::create_directory(dir_ / "folder");
  const auto onto_folder = WriteWhole(dir_ / "folder", "x");
  ASSERT_FALSE(onto_folder.has_value());
  EXPECT_EQ(onto_folder.error(), (dir_ / "folder").string() + ": is a folder");
  EXPECT_FALSE(WriteWhole(dir_ / "missing" / "b.json", "x").has_value());
  EXPECT_EQ(Names(), "a.json folder/ ");
}

TEST_F(FileSystemTest, FilesInPartsReplaceTheTargetOnlyWhenWhole) {
  struct Part {
    std::string bytes;
    std::uint64_t offset;
    bool last;
    bool ok;
  };
  struct Case {
    std::string name;
    std::vector<Part> parts;
    std::string content;  // of the target afterwards
  };
  // Offsets count the bytes before a part: "new " is 4 long and "whole " is 6, so "file" belongs
  // at 10. In the failing cases the offset differs from the bytes written so far, or there is no
  // first part at all.
  const Case cases[] = {
      {"three parts", {{"new ", 0, false, true}, {"whole ", 4, false, true}, {"file", 10, true, true}},
       "new whole file"},
      {"one last part", {{"single", 0, true, true}}, "single"},
      {"second part does not follow the first",
       {{"new ", 0, false, true}, {"whole ", 6, false, false}}, "old"},
      {"a later part without its first", {{"whole ", 4, true, false}}, "old"},
      {"restarted after a failure",
       {{"new ", 0, false, true}, {"x", 9, false, false}, {"again", 0, true, true}}, "again"},
  };
  for (const Case& c : cases) {
    // Each case puts "old" back, so finding "old" afterwards shows that the failed parts did not
    // reach the target.
    const fs::path target = Write("splat.ply", "old");
    for (const Part& part : c.parts) {
      EXPECT_EQ(WritePart(target, part.bytes, part.offset, part.last).has_value(), part.ok) << c.name;
    }
    EXPECT_EQ(Read(target), c.content) << c.name;
    // This holds after failed sequences too, since a refused part removes the temporary file.
    EXPECT_EQ(Names(), "splat.ply ") << c.name;
  }
  EXPECT_FALSE(WritePart(dir_ / "missing" / "a.ply", "x", 0, true).has_value());
  EXPECT_EQ(Names(), "splat.ply ");
}

TEST_F(FileSystemTest, CopiesWholeFilesOnly) {
  // The size exceeds the 65536-byte copy buffer, so the copy needs more than one round.
  const fs::path from = Write("from.bin", std::string(100000, 'z'));
  ASSERT_TRUE(CopyWhole(from, dir_ / "to.bin").has_value());
  EXPECT_EQ(Read(dir_ / "to.bin"), std::string(100000, 'z'));
  fs::create_directory(dir_ / "folder");
  EXPECT_FALSE(CopyWhole(dir_ / "folder", dir_ / "copy").has_value());
  EXPECT_EQ(Names(), "folder/ from.bin to.bin ");
}

TEST_F(FileSystemTest, RemovesOneRegularFileAndNothingElse) {
  const fs::path file = Write("doomed.txt", "x");
  fs::create_directory(dir_ / "folder");
  Write("folder/inside.txt", "kept");
  // If the link were followed, removing it could reach the folder behind it; the check of
  // inside.txt at the end covers that.
  fs::create_symlink(dir_ / "folder", dir_ / "link");
  for (const char* refused : {"folder", "link", "missing"}) {
    EXPECT_FALSE(RemoveRegularFile(dir_ / refused).has_value()) << refused;
  }
  ASSERT_TRUE(RemoveRegularFile(file).has_value());
  // The slash after "link" comes from ReadDir following the link; the entry itself is still the
  // link.
  EXPECT_EQ(Names(), "folder/ link/ ");
  EXPECT_EQ(Read(dir_ / "folder" / "inside.txt"), "kept");
}

TEST_F(FileSystemTest, QueriesAndFolders) {
  Write("f.txt", "12345");
  ASSERT_TRUE(MakeDir(dir_ / "a" / "b", true).has_value());
  EXPECT_TRUE(MakeDir(dir_ / "a" / "b", true).has_value());  // already there: fine
  // Without the recursive flag an existing folder is an error, and so is the missing parent in the
  // next line.
  EXPECT_FALSE(MakeDir(dir_ / "a" / "b", false).has_value());
  EXPECT_FALSE(MakeDir(dir_ / "x" / "y", false).has_value());
  EXPECT_EQ(Names(), "a/ f.txt ");

  const auto stat = StatPath(dir_ / "f.txt");
  ASSERT_TRUE(stat.has_value());
  EXPECT_EQ(stat->size, 5u);
  EXPECT_TRUE(stat->is_file);
  EXPECT_FALSE(stat->is_directory);
  EXPECT_TRUE(StatPath(dir_ / "a")->is_directory);
  EXPECT_FALSE(StatPath(dir_ / "none").has_value());
  EXPECT_TRUE(*PathExists(dir_ / "a"));
  // Dereferencing needs a value: a missing path is a successful false here, while StatPath above
  // fails on it.
  EXPECT_FALSE(*PathExists(dir_ / "none"));
  EXPECT_FALSE(ReadDir(dir_ / "f.txt").has_value());
}

TEST(AbsolutePathTest, OnlyAbsolutePaths) {
  EXPECT_EQ(*AbsolutePath("/tmp/a b"), fs::path("/tmp/a b"));
  EXPECT_EQ(AbsolutePath("relative/x").error(), "relative/x: not an absolute path");
  EXPECT_EQ(AbsolutePath("").error(), "the path is empty");
  // Length 4 keeps the NUL and the "b" after it in the argument.
  EXPECT_FALSE(AbsolutePath(std::string("/a\0b", 4)).has_value());
}

TEST_F(FileSystemTest, FolderFilesServeEveryRegularFileBelowTheFolder) {
  fs::create_directories(dir_ / "assets");
  Write("index.html", "<html></html>");
  Write("assets/app.js", "run()");
  // The link lies inside the folder but points out of it, so it must not show up among the served
  // files.
  fs::create_symlink("/etc/hostname", dir_ / "assets" / "outside");
  auto folder = FolderFiles::Load(dir_);
  ASSERT_TRUE(folder.has_value()) << folder.error();
  // The table holds views into the object's own strings; reading through the moved object checks
  // that they survive the move.
  const FolderFiles moved = std::move(*folder);
  ASSERT_EQ(moved.files().size(), 2u);
  const EmbeddedFile* script = FindFile(moved.files(), "assets/app.js");
  ASSERT_NE(script, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(script->bytes.data()), script->bytes.size()),
            "run()");
  EXPECT_EQ(script->mime, "text/javascript; charset=utf-8");
  EXPECT_EQ(FindFile(moved.files(), "assets/outside"), nullptr);
  EXPECT_FALSE(FolderFiles::Load(dir_ / "index.html").has_value());
}

}  // namespace
}  // namespace platform::webview
