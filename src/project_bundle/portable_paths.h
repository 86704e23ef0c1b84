// Portable paths: the texts a package stores in place of the exporting
// computer's absolute paths, and their way back.
//
// A portable path is "<segment>" (the segment's folder) or "<images>" (the
// segment's image folder), alone or followed by "/" and relative parts
// joined with "/". On export every string of a segment record that lies
// within the segment folder, or within its image folder, becomes such a
// text; in image mode "copy" an image path becomes
// "<segment>/source_images/..." because the images travel inside the
// segment. On import the placeholders become the new segment folder and the
// image folder the user chose.
//
// Paths are texts compared part by part, case-sensitively: the parts are
// the pieces between "/" (empty pieces dropped) and a path is absolute when
// it starts with "/". A path lies within a folder when both are absolute
// (or both relative, the folder not empty), the folder's parts lead the
// path's and none of the remaining parts is "." or "..", so "/a/seg/../x"
// does not lie within "/a/seg".
//
// Strings are visited depth first: array elements in index order, object
// members in byte order of their keys (nlohmann::json's order); each is
// named by its JSON pointer ("" for the value itself, "/key" with "~"
// written "~0" and "/" written "~1", "/3" for an array index).
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/common/package_manifest.h"

namespace corvane::project_bundle {

inline constexpr std::string_view kSegmentPlaceholder = "<segment>";
inline constexpr std::string_view kImagesPlaceholder = "<images>";
inline constexpr std::string_view kSourceImagesFolder = "source_images";

// The non-empty pieces of `path` between "/".
std::vector<std::string_view> path_parts(std::string_view path);
bool is_absolute_path(std::string_view path);
// The parts of `path` below `folder` (empty when they are equal); none when
// the path does not lie within the folder.
std::optional<std::vector<std::string_view>> parts_below(std::string_view path,
                                                         std::string_view folder);
inline bool lies_within(std::string_view path, std::string_view folder) {
  return parts_below(path, folder).has_value();
}

// Calls `visitor` with the pointer and the string, changeable in place, for
// every string in `value`; keys are never changed.
using StringVisitor = std::function<void(const std::string& pointer, std::string& text)>;
void visit_json_strings(nlohmann::json& value, const StringVisitor& visitor);

// The placeholder alone for no parts, else "<placeholder>/<parts joined>";
// parts that are not valid UTF-8 have their bad bytes replaced by U+FFFD.
std::string portable_join(std::string_view placeholder,
                          const std::vector<std::string_view>& parts);

// `base` extended by the "/"-separated pieces of `text` (empty pieces
// dropped); each piece must be a plain file or folder name (not "." or
// "..", no NUL), else "'<piece>' is not a plain file or folder name".
std::expected<std::filesystem::path, std::string> from_portable(
    const std::filesystem::path& base, std::string_view text);

// The image folder of a segment on export, with the package's image mode.
struct ExportImageFolder {
  std::string path;
  common::ImageMode mode = common::ImageMode::kCopy;
};

// The state of one export rewrite: the segment folder, the optional image
// folder, and the pointers of the absolute paths left as they were.
struct ExportVisitor {
  std::string segment_folder;
  std::optional<ExportImageFolder> image_folder;
  std::vector<std::string> kept_absolute;
};

// The export rule for one string (see the file comment).
void make_portable(ExportVisitor& visitor, const std::string& pointer, std::string& text);

// Turns the portable paths of `record` into paths below `segment_folder`
// and `image_folder`, in place. The first bad string ends the rewrite with
// "<pointer>: an image path but no image folder" or "<pointer>: <the
// from_portable text>"; the record is then partly rewritten.
std::optional<std::string> resolve_portable_paths(
    nlohmann::json& record, const std::filesystem::path& segment_folder,
    const std::optional<std::filesystem::path>& image_folder);

// Makes every absolute path of `record` that lies neither within
// `segment_folder` nor within `image_folder` empty and answers their
// pointers in walk order, so that an imported record can name no folder
// outside the ones the import gave it.
std::vector<std::string> drop_outside_paths(nlohmann::json& record,
                                            const std::filesystem::path& segment_folder,
                                            const std::optional<std::filesystem::path>& image_folder);

}  // namespace corvane::project_bundle
