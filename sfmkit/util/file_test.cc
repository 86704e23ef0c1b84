/*
 * Runs the path helpers, replace functions, staging classes and text reader of the utility library
 * and pins both their results and their error texts. The fixture tests build real files below
 * dir_, while the plain TEST cases work on path strings alone. Many tests are tables: a local Case
 * holds input and expectation, and the loop streams the input into the failure message so that a
 * broken row can be found. Tests of refusals capture the exception text and, where files are at
 * stake, check afterwards that the old content is still there. Rewording a library message can
 * therefore break tests here.
 */
#include "sfmkit/util/file.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sfmkit/util/testing.h"
#include <unistd.h>

namespace sfmkit {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testutil::ThrownMessage;

// A fresh directory per test, removed afterwards.
class FileTest : public testutil::ScratchDirTest {
 protected:
  // The qualified call is needed: inside the class the bare name finds this member first and would
  // call itself.
  static void WriteFile(const fs::path& path, const std::string& text) {
    testutil::WriteFile(path, text);
  }
  static std::string ReadFile(const fs::path& path) { return testutil::ReadFile(path); }
};

// Both predicates follow symbolic links, so a link counts as whatever it leads to and a dangling
// one as neither.
TEST_F(FileTest, ExistsFileAndDir) {
  const fs::path file = dir_ / "a.txt";
  WriteFile(file, "x");
  const fs::path sub = dir_ / "sub";
  fs::create_directory(sub);
  fs::create_symlink(file, dir_ / "link_file");
  fs::create_symlink(sub, dir_ / "link_dir");
  // A symbolic link stores just a path, so it can be created although its target does not exist.
  fs::create_symlink(dir_ / "missing", dir_ / "dangling");

  struct Case {
    fs::path path;
    bool is_file;
    bool is_dir;
  };
  // The empty path in the last row must give two plain false answers, not an exception.
  const std::vector<Case> cases = {
      {file, true, false},
      {sub, false, true},
      {dir_ / "link_file", true, false},
      {dir_ / "link_dir", false, true},
      {dir_ / "dangling", false, false},
      {dir_ / "missing", false, false},
      // A path through a regular file (ENOTDIR) does not exist either.
      {file / "child", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExistsFile(c.path), c.is_file) << c.path;
    EXPECT_EQ(ExistsDir(c.path), c.is_dir) << c.path;
  }
}

TEST_F(FileTest, ExistsThrowsOnOtherStatusErrors) {
  // A loop of symbolic links fails with ELOOP, which is not "missing".
  fs::create_symlink(dir_ / "loop_b", dir_ / "loop_a");
  // Closes the loop: each link leads to the other, so resolving either one reaches no real file.
  fs::create_symlink(dir_ / "loop_a", dir_ / "loop_b");
  try {
    ExistsFile(dir_ / "loop_a");
    // Reached only when the call above returns; without it a missing exception would let the test
    // pass.
    FAIL();
  } catch (const fs::filesystem_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("status"));
    // The error has to name the path the caller passed, not the link it leads to.
    EXPECT_EQ(e.path1(), dir_ / "loop_a");
  }
  EXPECT_THROW(ExistsDir(dir_ / "loop_b"), fs::filesystem_error);
}

// The requested extension is compared in lower case, but the file's own is taken as written:
// "a.ply" matches ".PLY", while "a.PLY" does not match ".ply". Only the part from the last dot
// counts, so "a.tar.gz" has ".gz" and not ".tar.gz".
TEST(HasFileExtension, CaseOfTheExtensionOnly) {
  struct Case {
    std::string name;
    std::string ext;
    bool result;
  };
  const std::vector<Case> cases = {
      {"a.PLY", ".ply", false}, {"a.ply", ".PLY", true},  {"a.ply", ".ply", true},
      {".ply", ".ply", false},  {"dir.x/a", ".x", false}, {"a.tar.gz", ".gz", true},
      {"a.tar.gz", ".tar.gz", false}, {"a.jpg", ".JPG", true}, {"a.JPG", ".jpg", false},
      {"a", ".a", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HasFileExtension(c.name, c.ext), c.result) << c.name << " " << c.ext;
  }
}

TEST(HasFileExtension, BadExtensionFailsTheCheck) {
  try {
    HasFileExtension("a.jpg", "jpg");
    FAIL();
  } catch (const std::invalid_argument& e) {
    // The whole text is compared, including the space that the check puts after the closing
    // parenthesis. Both operands are of type char, which is why they appear in quotes.
    EXPECT_STREQ(e.what(), "Check failed: ext.at(0) == '.' ('j' vs. '.') ");
  }
  try {
    HasFileExtension("a.jpg", "");
    FAIL();
  } catch (const std::invalid_argument& e) {
    // Emptiness has to be checked before ext.at(0) is read, since at() would throw
    // std::out_of_range, which this handler does not catch.
    EXPECT_STREQ(e.what(), "Check failed: !ext.empty() ");
  }
}

// A leading dot splits here, unlike in HasFileExtension: ".hidden" gives an empty root and the
// extension ".hidden", whereas ".ply" above has no extension.
TEST(SplitFileExtension, RootAndExtension) {
  struct Case {
    std::string path;
    std::string root;
    std::string ext;
  };
  // Root and extension do not always join back to the input: "a..b" gives "a" and ".b", and
  // "model." loses its dot altogether.
  const std::vector<Case> cases = {
      {"model.tar.gz", "model.tar", ".gz"},
      {"model", "model", ""},
      {"model.", "model", ""},
      {"a..b", "a", ".b"},
      {"dir/x.ply", "dir/x", ".ply"},
      {".hidden", "", ".hidden"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    // Both outputs start with junk, so a row that expects an empty string fails if the function
    // leaves an output untouched.
    std::string root = "stale";
    std::string ext = "stale";
    SplitFileExtension(c.path, &root, &ext);
    EXPECT_EQ(root, c.root) << c.path;
    EXPECT_EQ(ext, c.ext) << c.path;
  }
}

TEST_F(FileTest, CreateDirIfNotExists) {
  // Existing directories are left alone, recursive or not.
  WriteFile(dir_ / "keep", "k");
  CreateDirIfNotExists(dir_, false);
  CreateDirIfNotExists(dir_, true);
  EXPECT_EQ(ReadFile(dir_ / "keep"), "k");

  CreateDirIfNotExists(dir_ / "one");
  EXPECT_TRUE(ExistsDir(dir_ / "one"));

  // Without recursion the parent must exist already. The next line checks that the failed call has
  // not left x behind.
  EXPECT_THROW(CreateDirIfNotExists(dir_ / "x" / "y", false), fs::filesystem_error);
  EXPECT_FALSE(ExistsDir(dir_ / "x"));
  CreateDirIfNotExists(dir_ / "x" / "y", true);
  EXPECT_TRUE(ExistsDir(dir_ / "x" / "y"));

  // A file in the way is an error, not an existing directory.
  EXPECT_THROW(CreateDirIfNotExists(dir_ / "keep", false), fs::filesystem_error);
  EXPECT_THROW(CreateDirIfNotExists(dir_ / "keep", true), fs::filesystem_error);
}

// Trailing separators are dropped, unlike in std::filesystem's lexically_normal, which keeps one.
// This lets the temporary be a sibling: "out/stage/" gives "out/stage.tmp", while appending to the
// raw text would give "out/stage/.tmp", an entry inside the folder.
TEST(NormalizePath, Forms) {
  struct Case {
    std::string in;
    std::string normal;
    std::string temp;
  };
  // The root cannot lose its separator, so "/" stays as it is and its temporary is "/.tmp".
  const std::vector<Case> cases = {
      {"out/lod-meta.json", "out/lod-meta.json", "out/lod-meta.json.tmp"},
      {"out/stage/", "out/stage", "out/stage.tmp"},
      {"out//stage///", "out/stage", "out/stage.tmp"},
      {"a/./b/../c", "a/c", "a/c.tmp"},
      {"/data/x/", "/data/x", "/data/x.tmp"},
      {"/", "/", "/.tmp"},
      {"name", "name", "name.tmp"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NormalizePath(c.in).string(), c.normal) << c.in;
    EXPECT_EQ(MakeTempPath(c.in).string(), c.temp) << c.in;
  }
}

TEST_F(FileTest, ReplaceFileOverFile) {
  const fs::path final_path = dir_ / "out.txt";
  WriteFile(final_path, "old");
  const fs::path tmp_path = MakeTempPath(final_path);
  WriteFile(tmp_path, "new");
  ReplaceFileAtomically(final_path, tmp_path);
  EXPECT_EQ(ReadFile(final_path), "new");
  // The temporary name has to be free again; the second round below reuses it.
  EXPECT_FALSE(fs::exists(tmp_path));

  // No previous product.
  WriteFile(tmp_path, "first");
  fs::remove(final_path);
  ReplaceFileAtomically(final_path, tmp_path);
  EXPECT_EQ(ReadFile(final_path), "first");
}

// A plain POSIX rename fails when the target folder has content, so the nested old file makes this
// the harder case.
TEST_F(FileTest, ReplaceDirectoryOverNonEmptyDirectory) {
  const fs::path final_path = dir_ / "stage";
  fs::create_directories(final_path / "deep");
  WriteFile(final_path / "deep" / "old.txt", "old");
  // The trailing separator is on purpose: the temporary must still lie beside the folder, since a
  // folder cannot be replaced by something it contains.
  const fs::path tmp_path = MakeTempPath(dir_ / "stage/");
  EXPECT_EQ(tmp_path, dir_ / "stage.tmp");
  fs::create_directory(tmp_path);
  WriteFile(tmp_path / "new.txt", "new");

  ReplaceDirectoryAtomically(dir_ / "stage/", tmp_path);
  EXPECT_EQ(ReadFile(final_path / "new.txt"), "new");
  // The old content must be gone as a whole; a surviving subfolder would mix two products.
  EXPECT_FALSE(fs::exists(final_path / "deep"));
  EXPECT_FALSE(fs::exists(tmp_path));

  // A staged folder also replaces a file, or goes where nothing was.
  WriteFile(dir_ / "f", "file");
  fs::create_directory(dir_ / "f.tmp");
  WriteFile(dir_ / "f.tmp" / "x", "x");
  // POSIX rename does not put a directory over a regular file, so the old file has to be out of
  // the way first.
  ReplaceDirectoryAtomically(dir_ / "f", dir_ / "f.tmp");
  EXPECT_EQ(ReadFile(dir_ / "f" / "x"), "x");
}

// A file writer never removes a directory, whatever stands at the final
// path or in the temporary's place.
TEST_F(FileTest, ReplaceFileRefusesDirectories) {
  const fs::path user_dir = dir_ / "a";
  fs::create_directories(user_dir / "inner");
  WriteFile(user_dir / "inner" / "marker", "keep");
  WriteFile(dir_ / "a.tmp", "file");
  const std::string message = ThrownMessage<fs::filesystem_error>(
      [&] { ReplaceFileAtomically(user_dir, dir_ / "a.tmp"); });
  EXPECT_THAT(message, HasSubstr("Refusing to replace a directory with a file"));
  EXPECT_THAT(message, HasSubstr(user_dir.string()));
  // The marker lies in a subfolder, so it would be lost if the folder were removed, or moved aside
  // and not brought back.
  EXPECT_EQ(ReadFile(user_dir / "inner" / "marker"), "keep");
  // The temporary can never be put in place, so it does not stay behind.
  EXPECT_FALSE(fs::exists(dir_ / "a.tmp"));

  // A trailing separator names the same directory.
  WriteFile(dir_ / "a.tmp", "file");
  // The temporary had to be written again, because the first refusal removed it.
  EXPECT_THAT(ThrownMessage<fs::filesystem_error>(
                  [&] { ReplaceFileAtomically(dir_ / "a/", dir_ / "a.tmp"); }),
              HasSubstr("Refusing"));
  EXPECT_EQ(ReadFile(user_dir / "inner" / "marker"), "keep");

  // A directory as the temporary is refused and left where it is.
  WriteFile(dir_ / "f", "old");
  fs::create_directory(dir_ / "f.tmp");
  EXPECT_THAT(ThrownMessage<fs::filesystem_error>(
                  [&] { ReplaceFileAtomically(dir_ / "f", dir_ / "f.tmp"); }),
              HasSubstr("Refusing to put a directory in place of a file"));
  EXPECT_EQ(ReadFile(dir_ / "f"), "old");
  EXPECT_TRUE(fs::is_directory(dir_ / "f.tmp"));

  // CheckNotExistingDir makes the refusal on its own, without a temporary: it throws for a
  // directory and passes for a regular file or a missing path. At this point "f" is still the
  // regular file, as its replacement was refused.
  EXPECT_THAT(ThrownMessage<fs::filesystem_error>([&] { CheckNotExistingDir(user_dir); }),
              HasSubstr(user_dir.string()));
  EXPECT_NO_THROW(CheckNotExistingDir(dir_ / "f"));
  EXPECT_NO_THROW(CheckNotExistingDir(dir_ / "missing"));
}

TEST_F(FileTest, ReplaceWithMissingTemporaryKeepsTheOldProduct) {
  WriteFile(dir_ / "f", "old");
  fs::create_directory(dir_ / "d");
  WriteFile(dir_ / "d" / "x", "old");
  // For a file the error comes from the rename itself, and a rename that fails leaves the target
  // as it was.
  EXPECT_THAT(ThrownMessage<fs::filesystem_error>(
                  [&] { ReplaceFileAtomically(dir_ / "f", dir_ / "missing.tmp"); }),
              HasSubstr("rename"));
  // The folder form has to find out that the temporary is no directory before it moves the old
  // target; otherwise "d" would be lost or have to be restored.
  EXPECT_THAT(ThrownMessage<fs::filesystem_error>(
                  [&] { ReplaceDirectoryAtomically(dir_ / "d", dir_ / "missing.tmp"); }),
              HasSubstr("not a directory"));
  // A file is no staged folder either.
  WriteFile(dir_ / "d.tmp", "file");
  EXPECT_THROW(ReplaceDirectoryAtomically(dir_ / "d", dir_ / "d.tmp"), fs::filesystem_error);
  EXPECT_EQ(ReadFile(dir_ / "f"), "old");
  EXPECT_EQ(ReadFile(dir_ / "d" / "x"), "old");
}

// A staging folder is always fresh; a finished one replaces the target
// after the old target is moved aside, an abandoned one is removed.
TEST_F(FileTest, SiblingStagingDirStagesFreshAndReplacesWhole) {
  const fs::path target = dir_ / "out";
  fs::create_directories(dir_ / "out.tmp");
  // This folder has the very name that MakeTempPath would give for the target. The staging class
  // must choose another one, so the file in it has to survive the whole test.
  WriteFile(dir_ / "out.tmp" / "mine.txt", "the user's");
  // Lists the names directly below dir_ as they are at the time of the call. They are sorted
  // because directory_iterator promises no order and ElementsAre compares by position.
  const auto siblings = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  {
    // The block ends without ReplaceTarget, so the destructor has to remove the folder together
    // with half.txt.
    SiblingStagingDir abandoned(target);
    // A sibling normally shares the target's file system, which matters because a rename does not
    // work across file systems.
    EXPECT_EQ(abandoned.path().parent_path(), dir_);
    // The prefix ends in a dot, so the name cannot be equal to the user's "out.tmp".
    EXPECT_THAT(abandoned.path().filename().string(), testing::StartsWith("out.tmp."));
    EXPECT_TRUE(fs::is_empty(abandoned.path()));
    WriteFile(abandoned.path() / "half.txt", "x");
  }
  EXPECT_THAT(siblings(), ElementsAre("out.tmp"));

  // The first pass finds no target and the second finds the product of the first, so both cases
  // are covered.
  for (const std::string text : {"first", "second"}) {
    // Appending an empty path adds a separator, giving "out/", which must still stage beside the
    // folder and not in it.
    SiblingStagingDir staging(target / "");
    WriteFile(staging.path() / "product.txt", text);
    staging.ReplaceTarget();
    // After the first call the staging folder has become the target, so a second call has nothing
    // left to move and must throw.
    EXPECT_THAT(ThrownMessage([&] { staging.ReplaceTarget(); }),
                HasSubstr("was already put in place"));
  }
  EXPECT_EQ(ReadFile(target / "product.txt"), "second");
  // Neither a staging folder nor the old target that was moved aside may remain.
  EXPECT_THAT(siblings(), ElementsAre("out", "out.tmp"));
  EXPECT_EQ(ReadFile(dir_ / "out.tmp" / "mine.txt"), "the user's");
}

TEST_F(FileTest, CheckOutputFolderIsOwnRefusesFoldersOfOthers) {
  // The command's own layout: "index.json" and "<digit>/data.bin".
  const auto owns = [](const fs::path& relative, bool is_dir) {
    const std::vector<fs::path> parts(relative.begin(), relative.end());
    if (parts.size() == 1) return is_dir ? parts[0] == "0" : parts[0] == "index.json";
    // The size is tested first, so parts[1] is read only when it exists.
    return parts.size() == 2 && !is_dir && parts[0] == "0" && parts[1] == "data.bin";
  };
  struct Case {
    std::vector<std::string> files;
    std::string failure;  // Empty: passes.
  };
  // A lone "0/data.bin" fails although the predicate accepts it, because the marker file
  // index.json is absent. For "1/data.bin" the message names "1", so a directory is itself put to
  // the predicate, not just the files in it.
  const std::vector<Case> cases = {
      {{}, ""},
      {{"index.json", "0/data.bin"}, ""},
      {{"notes.txt"}, "is not empty and holds no index.json; refusing to replace a folder that "
                      "is not an earlier product output"},
      {{"0/data.bin"}, "holds no index.json"},
      {{"index.json", "0/data.bin", "0/extra.txt"},
       "holds \"0/extra.txt\", which the product does not write; refusing to replace it"},
      {{"index.json", "1/data.bin"}, "holds \"1\""},
  };
  for (size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    // Each row gets its own folder, out0, out1 and so on, so files of one row cannot affect
    // another. The link test below needs the folder "0" that the second row creates in out1.
    const fs::path output = dir_ / ("out" + std::to_string(k));
    fs::create_directories(output);
    for (const std::string& file : c.files) {
      // For "index.json" the parent is the output folder itself and nothing happens; for
      // "0/data.bin" this creates the folder "0".
      fs::create_directories((output / file).parent_path());
      WriteFile(output / file, "x");
    }
    const std::string message =
        ThrownMessage([&] { CheckOutputFolderIsOwn(output, "index.json", owns, "product"); });
    if (c.failure.empty()) {
      // ThrownMessage returns this text when the call throws nothing, so an unexpected exception
      // shows its own message in the failure output.
      EXPECT_EQ(message, "(nothing thrown)") << k;
    } else {
      EXPECT_THAT(message, HasSubstr("output_path \"" + output.string() + "\"")) << k;
      EXPECT_THAT(message, HasSubstr(c.failure)) << k;
    }
  }
  // A link is never the command's, even to a file of its own name.
  const fs::path linked = dir_ / "linked";
  fs::create_directories(linked);
  WriteFile(linked / "index.json", "{}");
  // The link is named "0" and leads to a directory, which the predicate would accept. It is
  // refused only if the check looks at the link itself instead of following it.
  fs::create_symlink(dir_ / "out1" / "0", linked / "0");
  EXPECT_THAT(ThrownMessage([&] { CheckOutputFolderIsOwn(linked, "index.json", owns, "p"); }),
              HasSubstr("holds \"0\""));
  // Absent folders pass.
  CheckOutputFolderIsOwn(dir_ / "absent", "index.json", owns, "product");
}

TEST_F(FileTest, IsSameOrInsidePath) {
  const fs::path base = dir_ / "in";
  fs::create_directories(base / "sub");
  fs::create_directories(dir_ / "input");
  // The alias lies beside "in" but leads into it, so comparing the text and comparing the resolved
  // paths give different answers.
  fs::create_directory_symlink(base / "sub", dir_ / "alias");

  struct Case {
    fs::path path;
    fs::path base;
    bool result;
  };
  // The path in/sub/../../input climbs from sub to in, then to dir_, and ends in input, outside
  // the base. The row with "not" and "yet" shows that the end of a path need not exist.
  const std::vector<Case> cases = {
      {base, base, true},
      {base / "", base, true},
      {base / "sub", base, true},
      {base / "sub" / "not" / "yet", base, true},
      {base / "sub" / ".." / ".." / "input", base, false},
      // A shared prefix of characters is not a shared element.
      {dir_ / "input", base, false},
      {dir_, base, false},
      // Symbolic links are resolved before comparing.
      {dir_ / "alias" / "file", base, true},
      {base, dir_ / "alias", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsSameOrInsidePath(c.path, c.base), c.result) << c.path << " in " << c.base;
  }

  // Relative paths are taken from the working directory.
  const fs::path cwd = fs::current_path();
  // The working directory belongs to the whole process, so it is put back at the end. EXPECT
  // macros carry on after a failed comparison and so still reach that line; ASSERT macros would
  // return early.
  fs::current_path(dir_);
  EXPECT_TRUE(IsSameOrInsidePath("in/sub", dir_ / "in"));
  EXPECT_TRUE(IsSameOrInsidePath(dir_ / "in" / "sub", "in"));
  EXPECT_FALSE(IsSameOrInsidePath("input", "in"));
  fs::current_path(cwd);
}

TEST(GetRelativePath, Forms) {
  struct Case {
    std::string path;
    std::string base;
    std::string relative;
  };
  // From /data/img two steps up reach the root, hence "../../other/a.jpg". An absolute and a
  // relative path have no common start and give an empty result. The base "a/b/.." reduces to "a",
  // so "a" seen from it is ".".
  const std::vector<Case> cases = {
      {"/data/img/a.jpg", "/data", "img/a.jpg"},
      {"/data/img/a.jpg", "/data/", "img/a.jpg"},
      {"/data", "/data", "."},
      {"/data/a.jpg", "/data/img", "../a.jpg"},
      {"/other/a.jpg", "/data/img", "../../other/a.jpg"},
      {"/data/a.jpg", "data", ""},
      {"data/a.jpg", "/data", ""},
      {"a/b", "a", "b"},
      {"a", "a/b/..", "."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetRelativePath(c.path, c.base).string(), c.relative)
        << c.path << " from " << c.base;
  }
}

TEST(GetNormalizedPathString, Forms) {
  EXPECT_EQ(GetNormalizedPathString("a/./b/../c"), "a/c");
  EXPECT_EQ(GetNormalizedPathString("a\\b\\c.jpg"), "a/b/c.jpg");
  // One trailing separator is kept here, whereas NormalizePath drops it.
  EXPECT_EQ(GetNormalizedPathString("/x//y/"), "/x/y/");
  // Bytes outside ASCII, here UTF-8 sequences, must pass through unchanged.
  EXPECT_EQ(GetNormalizedPathString("\xC3\xA9t\xC3\xA9/a"), "\xC3\xA9t\xC3\xA9/a");
}

TEST(GetPathBaseName, Forms) {
  struct Case {
    std::string path;
    std::string name;
  };
  // The path is reduced before its last element is taken, so "a/./b/.." gives "a". Trailing
  // separators are ignored, a backslash separates too, and the root has no base name.
  const std::vector<Case> cases = {
      {"a/b/c.txt", "c.txt"}, {"a/b/", "b"},  {"a/b//", "b"}, {"c.txt", "c.txt"},
      {"/", ""},              {"a\\b", "b"}, {"a/./b/..", "a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetPathBaseName(c.path), c.name) << c.path;
  }
}

TEST_F(FileTest, ReadTextFileLines) {
  // The text mixes both line endings and has no final line break. White space is cut from both
  // ends of a line, and a line left empty is dropped; the space within "first line" stays.
  WriteFile(dir_ / "list.txt", "  first line \r\n\n\t\n second\r\nthird");
  EXPECT_THAT(ReadTextFileLines(dir_ / "list.txt"),
              ElementsAre("first line", "second", "third"));

  // Lines of white space alone must give an empty list, not a list of empty strings.
  WriteFile(dir_ / "blank.txt", "\n  \n\r\n\t\n");
  EXPECT_THAT(ReadTextFileLines(dir_ / "blank.txt"), IsEmpty());
  WriteFile(dir_ / "empty.txt", "");
  EXPECT_THAT(ReadTextFileLines(dir_ / "empty.txt"), IsEmpty());
}

TEST_F(FileTest, ReadTextFileLinesRefusesMissingFilesAndDirectories) {
  // POSIX lets a directory be opened for reading, so a successful open alone does not show that
  // there is text to read. Both paths must give the same error.
  for (const fs::path& path : {dir_ / "missing.txt", dir_}) {
    try {
      ReadTextFileLines(path);
      FAIL() << path;
    } catch (const std::invalid_argument& e) {
      // The wording is that of THROW_CHECK_FILE_OPEN; the quotes appear because streaming a
      // std::filesystem::path adds them.
      EXPECT_EQ(std::string(e.what()),
                "Check failed: (file).is_open() Could not open \"" + path.string() +
                    "\". Is the path a directory or does the parent dir not exist?");
    }
  }
}

TEST(IsUri, Schemes) {
  EXPECT_TRUE(IsUri("http://x"));
  EXPECT_TRUE(IsUri("https://x/y"));
  EXPECT_TRUE(IsUri("file:///tmp/a"));
  EXPECT_FALSE(IsUri("HTTP://x"));
  EXPECT_FALSE(IsUri("ftp://x"));
  EXPECT_FALSE(IsUri("/tmp/http://x"));
  EXPECT_FALSE(IsUri(""));
}

// Files reach the output folder all together on Commit, or not at all.
TEST_F(FileTest, StagingFolderCommitsAllFilesOrNone) {
  const std::filesystem::path out = Path("out");
  std::filesystem::create_directories(out);
  WriteText("out/a.txt", "old");
  {
    const StagingFolder staging(out, "job");
    testutil::WriteFile((staging.path() / "a.txt").string(), "new");
    testutil::WriteFile((staging.path() / "b.txt").string(), "b");
    // Read while the staging folder is still alive: until Commit, the new text exists only there.
    EXPECT_EQ(ReadText((out / "a.txt").string()), "old");
  }
  // Dropped without a commit: the output is as it was, the staging gone.
  EXPECT_EQ(ReadText((out / "a.txt").string()), "old");
  // The single entry is a.txt, so b.txt has not arrived and no staging folder is left inside the
  // output.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(out), {}), 1);
  {
    const StagingFolder staging(out, "job");
    testutil::WriteFile((staging.path() / "a.txt").string(), "new");
    testutil::WriteFile((staging.path() / "b.txt").string(), "b");
    staging.Commit();
  }
  EXPECT_EQ(ReadText((out / "a.txt").string()), "new");
  EXPECT_EQ(ReadText((out / "b.txt").string()), "b");
  // The two entries are the committed files; a staging folder left inside the output would make it
  // three.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(out), {}), 2);
}

}  // namespace
}  // namespace sfmkit
