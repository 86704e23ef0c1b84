// Which files of one segment go into a project package.
//
// `collect_project_files` works on the segment's trimmed record, so only the
// paths of exported products lead it to files. It reads metadata only.
//  1. Each product of the set, in product order, adds its roots (a record
//     field, or its default place in the chunk folder when the field is
//     empty), required or optional; the image folder when it lies within
//     the segment folder is a required root.
//  2. Every root is collected: a root outside the segment folder is skipped
//     with the warning "Bundle: '<root>' is outside segment '<name>' and is
//     not exported"; a missing optional root adds nothing, a missing
//     required one fails with 123PB (its path relative to the segment
//     folder); a link or a special file (FIFO, socket, device) is skipped
//     with "Bundle: skipping '<path>', which is a link or special file"; a
//     folder is walked (links and special files skipped alike, files ending
//     in ".class.tmp" skipped silently); a file is added, and a ".ply" file
//     brings its ".class", ".deleted" and ".vis" siblings and its ".pcidx"
//     index folder when they exist (a link among them skipped silently).
//     Metadata or a listing that cannot be read fails with 145PB.
//  3. Every other absolute path of the record that lies below the segment
//     folder is collected as an optional root.
//  4. Images outside the segment folder: in mode "copy" each image file is
//     added as "source_images/<imageName>"; one that is missing or no
//     regular file is warned about ("Bundle: image '<path>' not found") and,
//     after all images, their number fails the collection with 133PB. In
//     mode "link" they are only listed with their sizes (null when unknown).
// Entry names are "chunks/<segment id>/" and the path below the segment
// folder; the first record under a name wins and the result is in byte
// order of the names.
#pragma once

#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "src/common/frontend_error_message.h"
#include "src/common/package_manifest.h"
#include "src/common/project_chunk.h"
#include "src/project_bundle/archive.h"

namespace corvane::project_bundle {

inline constexpr std::string_view kFilesTarget = "corvane_lib::project_bundle::files";

// The products of a package in product order, each once.
using ProductSet = std::vector<common::BundleProduct>;

// The files of one segment and, when its images stay outside the package,
// the list of them.
struct SegmentFiles {
  std::vector<FileRecord> files;  // in byte order of their entry names
  std::optional<common::LinkedImages> linked_images;
};

// `system` supplies the read faults of tests only.
std::expected<SegmentFiles, common::FrontendErrorMessage> collect_project_files(
    const common::ProjectChunk& record, common::SegmentPath kind, const ProductSet& products,
    common::ImageMode mode, const PackageSystem& system = {});

}  // namespace corvane::project_bundle
