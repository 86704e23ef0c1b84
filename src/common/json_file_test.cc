/*
 * Reads small files from a scratch folder as GeoidModel records and checks the success and both
 * kinds of failure. The table compares only the start of each message; the two checks after the
 * loop compare whole messages and depend on what the loop left in the folder.
 */
#include "src/common/json_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/common/project_chunk.h"
#include "src/common/testing.h"

namespace corvane::common {
namespace {

TEST(ReadJsonFile, RecordOrTheReadOrParseFailure) {
  testutil::ScratchDir dir;
  const std::string model = R"({"id":"a","name":"EGM","fileName":"a.tif","builtin":false})";
  struct Case {
    std::string name;
    std::string content;  // "<dir>": the path is a folder; "<none>": no file
    std::string failure;  // the start of the failure; empty: success
  };
  // Each name doubles as the file name, so names must stay unique.
  const std::vector<Case> cases = {
      {"good", model + " \n\t", ""},
      {"trailing text", model + " x", "Failed to parse "},
      {"not a record", R"({"id":"a"})", "Failed to parse "},
      {"empty", "", "Failed to parse "},
      {"missing", "<none>", "Failed to read "},
      {"folder", "<dir>", "Failed to read "},
  };
  for (const Case& c : cases) {
    const std::filesystem::path path = dir.path() / c.name;
    if (c.content == "<dir>") {
      std::filesystem::create_directory(path);
    } else if (c.content != "<none>") {
      testutil::WriteFile(path, c.content);
    }
    const auto read = read_json_file<GeoidModel>(path);
    if (c.failure.empty()) {
      ASSERT_TRUE(read.has_value()) << read.error();
      EXPECT_EQ(read->file_name, "a.tif");
    } else {
      ASSERT_FALSE(read.has_value()) << c.name;
      // With a start position of 0, rfind can match only at the beginning, so this is a prefix
      // test.
      EXPECT_EQ(read.error().rfind(c.failure + path.string() + ": ", 0), 0u) << read.error();
    }
  }
  // The object lacks other keys as well, but the message names just one.
  EXPECT_EQ(read_json_file<GeoidModel>(dir.path() / "not a record").error(),
            "Failed to parse " + (dir.path() / "not a record").string() + ": missing field `name`");
  EXPECT_EQ(read_json_file<GeoidModel>(dir.path() / "missing").error(),
            "Failed to read " + (dir.path() / "missing").string() +
                ": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace corvane::common
