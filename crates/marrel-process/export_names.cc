/*
 * Builds export paths and names by filling placeholders in templates and rebuilding paths
 * component by component. The three template functions share one plain text replacement, and both
 * path functions use the same test for what counts as a real name.
 */
#include "crates/marrel-process/export_names.h"

#include <fmt/format.h>

namespace marrel::process {
namespace {

// `from` must not be empty, or the search would match at start forever. Inserted text is not
// searched again, so a dataset folder named "{dataset}" can't cause a loop.
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  size_t start = 0;
  while (true) {
    const size_t hit = text.find(from, start);
    out.append(text.substr(start, hit - start));
    if (hit == std::string_view::npos) return out;
    out.append(to);
    start = hit + from.size();
  }
}

bool IsOrdinaryName(const std::filesystem::path& p) {
  return !p.empty() && p != "." && p != ".." && p != "/";
}

}  // namespace

std::filesystem::path ExportDirectory(std::string_view path_template,
                                      const std::optional<std::filesystem::path>& dataset_folder) {
  std::string name = "dataset";
  std::filesystem::path base = ".";
  if (dataset_folder) {
    // A trailing separator leaves an empty last component; look past it.
    const std::filesystem::path folder = dataset_folder->has_filename()
                                             ? *dataset_folder
                                             : dataset_folder->parent_path();
    if (IsOrdinaryName(folder.filename())) name = folder.filename().string();
    // The root is its own parent, so for "/" the base stays "." and the name stays "dataset".
    if (folder.has_parent_path() && folder.parent_path() != folder) base = folder.parent_path();
  }
  const std::filesystem::path joined = base / ReplaceAll(path_template, "{dataset}", name);
  std::filesystem::path normal;
  bool first = true;
  for (const auto& part : joined) {
    // A leading "." is kept, so "./dataset_exports" stays visibly relative. ".." is also kept:
    // folding it away could name another place when a folder is a symbolic link.
    if (part.empty() || (part == "." && !first)) continue;
    normal /= part;
    first = false;
  }
  return normal;
}

std::string ExportFileName(std::string_view name_template, uint32_t value, uint32_t width_of) {
  // Counts decimal digits: 30000 gives width 5, so 500 becomes "00500".
  const size_t width = fmt::formatted_size("{}", width_of);
  return ReplaceAll(name_template, "{iter}", fmt::format("{:0{}}", value, width));
}

std::string LodExportTemplate(std::string_view name_template, uint32_t level) {
  return ReplaceAll(name_template, ".ply", fmt::format("_lod{}.ply", level));
}

Result<std::filesystem::path> EvalImagePath(const std::filesystem::path& export_dir,
                                            uint32_t step,
                                            const std::filesystem::path& image_path) {
  std::filesystem::path relative;
  for (const auto& part : image_path) {
    // Skipped before the name test, which would refuse them: "./a/./b.jpg" becomes "a/b.jpg".
    if (part == "." || part.empty()) continue;
    if (!IsOrdinaryName(part) || part.has_root_path()) {
      return std::unexpected(Error(fmt::format(
          "Eval image path must be relative and cannot traverse directories: {}",
          image_path.string())));
    }
    relative /= part;
  }
  if (relative.empty()) return std::unexpected(Error("Eval image path is empty"));
  // Replaces only what follows the last dot, so "frame.0001.jpg" keeps its number and becomes
  // "frame.0001.png".
  relative.replace_extension("png");
  return export_dir / fmt::format("eval_{}", step) / relative;
}

}  // namespace marrel::process
