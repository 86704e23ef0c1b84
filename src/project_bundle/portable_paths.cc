/*
 * Rewrites the path strings inside a JSON record, from folders on this machine to placeholder
 * texts and back. The record-wide functions walk the JSON through visit_json_strings and change
 * strings in place, while make_portable handles one string at a time and collects what it could
 * not convert in the ExportVisitor. Both the export rule and the dropping of outside paths rest on
 * parts_below, which compares whole parts as text and never looks at the file system. Many helpers
 * return views into the caller's text, so a new string must be complete before the old one is
 * overwritten.
 */
#include "src/project_bundle/portable_paths.h"

#include <utility>

#include "src/common/json_text.h"

namespace corvane::project_bundle {

namespace fs = std::filesystem;

namespace {

// A JSON pointer's reference token for an object key.
std::string EscapedKey(const std::string& key) {
  std::string out;
  // One pass over the input keeps an added "~" from being escaped again: "a/b~c" becomes
  // "a~1b~0c".
  for (char c : key) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

void VisitAt(nlohmann::json& value, const std::string& pointer, const StringVisitor& visitor) {
  if (value.is_string()) {
    // get_ref hands out the string stored in the JSON value, so the visitor's edits land in the
    // record itself. Numbers, booleans and null match no branch and are skipped.
    visitor(pointer, value.get_ref<std::string&>());
  } else if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      VisitAt(value[i], pointer + "/" + std::to_string(i), visitor);
    }
  } else if (value.is_object()) {
    for (auto& [key, member] : value.items()) VisitAt(member, pointer + "/" + EscapedKey(key), visitor);
  }
}

// nlohmann::json's dump throws on invalid UTF-8 by default, so bad bytes are replaced here; such a
// text no longer names the same file.
std::string PathText(const fs::path& path) { return common::ToValidUtf8Lossy(path.native()); }

// The rest after `placeholder` when `text` is the placeholder alone or the
// placeholder followed by "/".
std::optional<std::string_view> RestAfter(std::string_view text, std::string_view placeholder) {
  if (!text.starts_with(placeholder)) return std::nullopt;
  const std::string_view rest = text.substr(placeholder.size());
  if (rest.empty()) return rest;
  // "<segment>/a" gives "a", but "<segmented>" or "<segment>x" is ordinary text and gives none.
  if (rest.front() != '/') return std::nullopt;
  return rest.substr(1);
}

}  // namespace

std::vector<std::string_view> path_parts(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // For "/a//b/" the parts are "a" and "b". After the last piece start becomes size + 1, which
  // ends the loop.
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

bool is_absolute_path(std::string_view path) { return path.starts_with('/'); }

std::optional<std::vector<std::string_view>> parts_below(std::string_view path,
                                                         std::string_view folder) {
  // An empty folder has no parts and would otherwise contain every relative path.
  if (folder.empty() || is_absolute_path(path) != is_absolute_path(folder)) return std::nullopt;
  const std::vector<std::string_view> path_list = path_parts(path);
  const std::vector<std::string_view> folder_list = path_parts(folder);
  if (path_list.size() < folder_list.size()) return std::nullopt;
  // Whole parts are compared, so "/a/segment" is not below "/a/seg", and a trailing "/" on the
  // folder makes no difference.
  for (std::size_t i = 0; i < folder_list.size(); ++i) {
    if (path_list[i] != folder_list[i]) return std::nullopt;
  }
  std::vector<std::string_view> rest(path_list.begin() + static_cast<std::ptrdiff_t>(folder_list.size()),
                                     path_list.end());
  for (std::string_view part : rest) {
    if (part == "." || part == "..") return std::nullopt;
  }
  return rest;
}

void visit_json_strings(nlohmann::json& value, const StringVisitor& visitor) {
  VisitAt(value, "", visitor);
}

std::string portable_join(std::string_view placeholder,
                          const std::vector<std::string_view>& parts) {
  std::string out(placeholder);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    out += '/';
    out += common::ToValidUtf8Lossy(parts[i]);
  }
  return out;
}

std::expected<fs::path, std::string> from_portable(const fs::path& base, std::string_view text) {
  fs::path out = base;
  for (std::string_view piece : path_parts(text)) {
    if (piece == "." || piece == ".." || piece.find('\0') != std::string_view::npos) {
      return std::unexpected("'" + std::string(piece) + "' is not a plain file or folder name");
    }
    // A piece holds no "/", so it cannot be absolute, which would make /= discard the base.
    out /= std::string(piece);
  }
  return out;
}

void make_portable(ExportVisitor& visitor, const std::string& pointer, std::string& text) {
  if (text.empty()) return;
  // The segment is tried first, so an image folder inside it yields "<segment>/..." in either
  // image mode.
  if (auto rest = parts_below(text, visitor.segment_folder)) {
    text = portable_join(kSegmentPlaceholder, *rest);
    return;
  }
  if (visitor.image_folder) {
    if (auto rest = parts_below(text, visitor.image_folder->path)) {
      if (visitor.image_folder->mode == common::ImageMode::kLink) {
        text = portable_join(kImagesPlaceholder, *rest);
      } else {
        // With image folder "/photos", "/photos/a/1.jpg" becomes
        // "<segment>/source_images/a/1.jpg".
        text = portable_join(
            std::string(kSegmentPlaceholder) + "/" + std::string(kSourceImagesFolder), *rest);
      }
      return;
    }
  }
  // Relative texts, which include plain names and labels, stay unchanged and unreported.
  if (is_absolute_path(text)) visitor.kept_absolute.push_back(pointer);
}

std::optional<std::string> resolve_portable_paths(nlohmann::json& record,
                                                  const fs::path& segment_folder,
                                                  const std::optional<fs::path>& image_folder) {
  std::optional<std::string> error;
  visit_json_strings(record, [&](const std::string& pointer, std::string& text) {
    // The walk cannot be stopped from inside a visitor, so after the first error the remaining
    // strings are passed over.
    if (error) return;
    const fs::path* folder = nullptr;
    std::optional<std::string_view> rest = RestAfter(text, kImagesPlaceholder);
    if (rest) {
      if (!image_folder) {
        error = pointer + ": an image path but no image folder";
        return;
      }
      folder = &*image_folder;
    } else if ((rest = RestAfter(text, kSegmentPlaceholder))) {
      folder = &segment_folder;
    } else {
      return;
    }
    auto built = from_portable(*folder, *rest);
    if (!built) {
      error = pointer + ": " + built.error();
      return;
    }
    // rest is a view into text; built already holds its own copy, so text can now be replaced.
    text = PathText(*built);
  });
  return error;
}

std::vector<std::string> drop_outside_paths(nlohmann::json& record, const fs::path& segment_folder,
                                            const std::optional<fs::path>& image_folder) {
  // The same conversion as in resolve_portable_paths, so that resolved paths still match a folder
  // whose name has invalid bytes.
  const std::string segment = PathText(segment_folder);
  const std::optional<std::string> images =
      image_folder ? std::optional(PathText(*image_folder)) : std::nullopt;
  std::vector<std::string> dropped;
  visit_json_strings(record, [&](const std::string& pointer, std::string& text) {
    if (!is_absolute_path(text) || lies_within(text, segment)) return;
    if (images && lies_within(text, *images)) return;
    // The emptied string stays in place, so array indexes and the pointers already collected
    // remain valid.
    text.clear();
    dropped.push_back(pointer);
  });
  return dropped;
}

}  // namespace corvane::project_bundle
