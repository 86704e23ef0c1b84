// Where a run's exports go and how they are named. Pure path and text
// computations; nothing here touches the file system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "crates/marrel-error/error.h"

namespace marrel::process {

// The export directory: every "{dataset}" in `path_template` becomes the
// dataset folder's last component ("dataset" when there is no folder path or
// no ordinary last component), joined onto the folder's parent ("." without
// one; an absolute template stands alone) and normalised (no "." inside, no
// trailing separator). A dataset that is not a folder (an archive) has no
// folder path.
std::filesystem::path ExportDirectory(std::string_view path_template,
                                      const std::optional<std::filesystem::path>& dataset_folder);

// `name_template` with every "{iter}" replaced by `value`, zero-padded to the
// digit count of `width_of` (1 for 0); a longer number is not cut.
std::string ExportFileName(std::string_view name_template, uint32_t value, uint32_t width_of);

// `name_template` with every ".ply" replaced by "_lod{level}.ply".
std::string LodExportTemplate(std::string_view name_template, uint32_t level);

// export_dir / "eval_{step}" / the view's relative image path with the
// extension "png". Refuses roots, prefixes and ".." ("Eval image path must be
// relative and cannot traverse directories: {}") and paths with no name
// ("Eval image path is empty").
Result<std::filesystem::path> EvalImagePath(const std::filesystem::path& export_dir,
                                            uint32_t step,
                                            const std::filesystem::path& image_path);

}  // namespace marrel::process
