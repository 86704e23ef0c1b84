/*
 * Checks the rewriting of file paths between absolute form and the placeholders "<segment>" and
 * "<images>". Table-driven cases send single texts through export and whole JSON records through
 * import, comparing both the rewritten value and what is reported. Further tests fix the order and
 * pointers of the string walk, the joining of components, and the blanking of paths that lie
 * outside the known folders.
 */
#include "src/project_bundle/portable_paths.h"

#include <gtest/gtest.h>

namespace corvane::project_bundle {
namespace {

using common::ImageMode;
using nlohmann::json;

// Folders match by whole, case-sensitive components, so "/data/p/seg10/x" and "/data/p/Seg1/x" are
// not inside "/data/p/seg1". Repeated and trailing slashes collapse, while a ".." component keeps
// the text as it was.
TEST(PortablePathsTest, ExportRule) {
  const struct {
    const char* text;
    std::optional<ImageMode> mode;  // none: no image folder
    const char* portable;
    // True when the pointer must be reported. Relative and empty texts also stay unchanged, but
    // they are not absolute and so are not reported.
    bool kept_absolute;
  } cases[] = {
      {"/data/p/seg1/recon/sparse/0/cameras.bin", ImageMode::kLink,
       "<segment>/recon/sparse/0/cameras.bin", false},
      {"/data/p/seg1", std::nullopt, "<segment>", false},
      {"//data//p/seg1///x/", std::nullopt, "<segment>/x", false},
      {"/data/p/seg10/x", std::nullopt, "/data/p/seg10/x", true},
      {"/data/p/Seg1/x", std::nullopt, "/data/p/Seg1/x", true},
      {"/data/p/seg1/../x", std::nullopt, "/data/p/seg1/../x", true},
      {"/photos/site/DJI_0001.JPG", ImageMode::kLink, "<images>/DJI_0001.JPG", false},
      {"/photos/site/DJI_0001.JPG", ImageMode::kCopy, "<segment>/source_images/DJI_0001.JPG",
       false},
      {"/photos/site/DJI_0001.JPG", std::nullopt, "/photos/site/DJI_0001.JPG", true},
      {"DJI_0001.JPG", ImageMode::kLink, "DJI_0001.JPG", false},
      {"", ImageMode::kLink, "", false},
  };
  for (const auto& c : cases) {
    // A fresh visitor for each case, because kept_absolute collects pointers across calls.
    ExportVisitor visitor{"/data/p/seg1", std::nullopt, {}};
    if (c.mode) visitor.image_folder = ExportImageFolder{"/photos/site", *c.mode};
    std::string text = c.text;
    make_portable(visitor, "/p", text);
    EXPECT_EQ(text, c.portable) << c.text;
    EXPECT_EQ(visitor.kept_absolute, c.kept_absolute ? std::vector<std::string>{"/p"}
                                                     : std::vector<std::string>{})
        << c.text;
  }
}

TEST(PortablePathsTest, PointersInWalkOrder) {
  // The default json object iterates its keys in sorted order, so "a" is seen before "b" although
  // it is written second.
  json value = {{"b", {"/x", {{"a/b~c", "/y"}}}}, {"a", "/z"}, {"n", 1}, {"t", true}};
  std::vector<std::string> seen;
  visit_json_strings(value, [&](const std::string& pointer, std::string& text) {
    seen.push_back(pointer + "=" + text);
    text += "!";
  });
  // In a pointer "~" is written "~0" and "/" is written "~1", so the key "a/b~c" becomes
  // "a~1b~0c". The number and the boolean are not visited.
  EXPECT_EQ(seen, (std::vector<std::string>{"/a=/z", "/b/0=/x", "/b/1/a~1b~0c=/y"}));
  EXPECT_EQ(value["a"], "/z!");
  json text = "alone";
  visit_json_strings(text, [&](const std::string& pointer, std::string&) {
    EXPECT_EQ(pointer, "");
  });
}

// Import stops at the first error without undoing earlier work: in the last case "/a" is already
// rewritten, "/b" fails and "/c" keeps its placeholder.
TEST(PortablePathsTest, ImportRule) {
  const struct {
    json record;
    bool image_folder;
    json rewritten;        // the record afterwards
    std::string error;     // "" for none
  } cases[] = {
      {{{"a", "<segment>/recon/x.ply"}, {"b", "<segment>"}, {"c", "<images>/I.JPG"}},
       true,
       {{"a", "/new/seg/recon/x.ply"}, {"b", "/new/seg"}, {"c", "/pick/I.JPG"}},
       ""},
      {{{"a", "<segment>//a///b/"}, {"b", "<segmentx"}, {"c", "<images>x"}, {"d", "plain.jpg"}},
       false,
       {{"a", "/new/seg/a/b"}, {"b", "<segmentx"}, {"c", "<images>x"}, {"d", "plain.jpg"}},
       ""},
      {{{"a", "<images>/1.JPG"}, {"b", "<segment>/x"}},
       false,
       {{"a", "<images>/1.JPG"}, {"b", "<segment>/x"}},
       "/a: an image path but no image folder"},
      {{{"a", "<segment>/x"}, {"b", "<segment>/recon/../x"}, {"c", "<segment>/y"}},
       true,
       {{"a", "/new/seg/x"}, {"b", "<segment>/recon/../x"}, {"c", "<segment>/y"}},
       "/b: '..' is not a plain file or folder name"},
  };
  for (const auto& c : cases) {
    json record = c.record;
    const auto error = resolve_portable_paths(
        record, "/new/seg",
        c.image_folder ? std::optional<std::filesystem::path>("/pick") : std::nullopt);
    EXPECT_EQ(error.value_or(""), c.error) << c.record;
    EXPECT_EQ(record, c.rewritten) << c.record;
  }
}

TEST(PortablePathsTest, JoinAndOutsidePaths) {
  EXPECT_EQ(portable_join("<segment>", {}), "<segment>");
  // The byte 0xff is not valid UTF-8 and comes out as U+FFFD, the three bytes ef bf bd.
  EXPECT_EQ(portable_join("<segment>", {"a", "b\xff"}), "<segment>/a/b\xef\xbf\xbd");
  EXPECT_EQ(from_portable("/b", "./x").error(), "'.' is not a plain file or folder name");

  json record = {{"a", "/new/seg/x"}, {"b", "/etc"}, {"c", "/pick/1.JPG"}, {"d", "rel/x"},
                 {"e", "/new/seg/../x"}, {"f", "/new/segment"}};
  // A dropped path becomes an empty string and its key stays. "/new/segment" merely shares leading
  // characters with the segment folder, and the relative "rel/x" is left alone.
  EXPECT_EQ(drop_outside_paths(record, "/new/seg", std::filesystem::path("/pick")),
            (std::vector<std::string>{"/b", "/e", "/f"}));
  EXPECT_EQ(record, (json{{"a", "/new/seg/x"}, {"b", ""}, {"c", "/pick/1.JPG"}, {"d", "rel/x"},
                          {"e", ""}, {"f", ""}}));
}

}  // namespace
}  // namespace corvane::project_bundle
