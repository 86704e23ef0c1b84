/*
 * Finds the files of one segment that go into a project package and gives each its entry name,
 * reading metadata and folder listings but no file contents. The products are first turned into a
 * list of roots, and each root is checked, walked if it is a folder, and recorded in a map keyed
 * by entry name. A second pass takes up further paths named in the record, and a last step handles
 * images kept outside the segment folder. Since the map keeps the first record under a name,
 * overlapping roots are harmless, but the order of the passes decides which source wins. The first
 * failure ends the work, except for missing images, which are counted to the end.
 */
#include "src/project_bundle/files.h"

#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <string>
#include <utility>

#include "src/common/json_text.h"
#include "src/common/log.h"
#include "src/pointcloud/index_build.h"
#include "src/pointcloud/sibling_path.h"
#include "src/project_bundle/package_errors.h"
#include "src/project_bundle/portable_paths.h"

namespace corvane::project_bundle {

namespace fs = std::filesystem;
using common::BundleProduct;
using common::ErrorContext;
using common::FrontendErrorMessage;
using common::ProjectChunk;
using common::SegmentPath;

namespace {

using Failure = std::unexpected<FrontendErrorMessage>;
using Step = std::expected<void, FrontendErrorMessage>;

// File names on Linux can be any bytes, while log lines and messages must be valid UTF-8. The
// result is for display only; files are opened through the original path.
std::string Text(const fs::path& path) { return common::ToValidUtf8Lossy(path.native()); }

// Joins path parts with '/', giving recon/sparse for the parts recon and sparse, and an empty text
// for no parts. The parts are made valid UTF-8 because the result goes into entry names and error
// messages.
std::string Joined(const std::vector<std::string_view>& parts) {
  std::string out;
  for (std::string_view part : parts) {
    if (!out.empty()) out += '/';
    out += common::ToValidUtf8Lossy(part);
  }
  return out;
}

FrontendErrorMessage RequiredMissing(const std::string& segment, std::string path) {
  // The path is moved only in the last call of the chain, after the message text has been built
  // from it.
  return FrontendErrorMessage::New(ErrorContext::kProjectExport, true, false, "123PB",
                                   "A file segment " + segment + " needs is missing: " + path)
      .with_param("segment", segment)
      .with_param("path", std::move(path));
}

FrontendErrorMessage ImagesNotFound(std::uint64_t missing, const std::string& segment) {
  return FrontendErrorMessage::New(ErrorContext::kProjectExport, true, false, "133PB",
                                   std::to_string(missing) + " images of segment " + segment +
                                       " were not found, so they can't be copied into the "
                                       "project package.")
      .with_param_value("missing", static_cast<double>(missing))
      .with_param("segment", segment);
}

void WarnSkipped(const fs::path& path) {
  log::Warn(kFilesTarget, "Bundle: skipping '{}', which is a link or special file", Text(path));
}

// Whether a metadata error says the path does not exist: no such entry, or
// a leading part that is a file rather than a folder.
bool DoesNotExist(std::error_code error) {
  // Other errors, such as a denied permission, are left out on purpose of the result: callers
  // report them as read failures instead of treating the file as absent.
  return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory;
}

std::int64_t ModificationSeconds(const struct stat& metadata) {
  // Fractions of a second are dropped, and a time before 1970 becomes 0, so the result is never
  // negative.
  return metadata.st_mtim.tv_sec > 0 ? static_cast<std::int64_t>(metadata.st_mtim.tv_sec) : 0;
}

// One segment's collection: the entry names seen so far and their records.
class Collection {
 public:
  // Names and folder are copied, but `system` is kept by reference and must outlive the
  // collection. The prefix ends in a slash, so a relative path can be appended to it directly.
  Collection(const ProjectChunk& record, const PackageSystem& system)
      : folder_(record.chunk_path),
        segment_(record.chunk_name),
        prefix_("chunks/" + record.chunk_id.ToString() + "/"),
        system_(system) {}

  const std::string& prefix() const { return prefix_; }

  // The metadata of `path` (following links or not), or the errno value.
  std::expected<struct stat, std::error_code> Metadata(const fs::path& path, bool follow) const {
    // The fault hook is asked before the file system, so a test can make an existing file fail,
    // and it sees the same path the real call would get.
    if (system_.read_fault) {
      if (auto fault = system_.read_fault(path)) return std::unexpected(*fault);
    }
    struct stat metadata {};
    // With `follow` false a link is described as a link, which is how the callers notice and skip
    // it. With `follow` true the target is described, and a dangling link is an error.
    const int status = follow ? ::stat(path.c_str(), &metadata) : ::lstat(path.c_str(), &metadata);
    if (status != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    return metadata;
  }

  // Takes one root through a fixed order: inside the folder, present, then folder, file or
  // something else. Being `required` matters only for a path that doesn't exist; a required root
  // that is a link or lies outside the folder is still just a warning.
  Step AddRoot(const fs::path& root, bool required) {
    const std::string text = root.native();
    // This test comes before any metadata call, so a path outside the segment folder is not
    // touched at all. It also has to hold for the relative path in the error below, which is
    // dereferenced without a further check.
    if (!lies_within(text, folder_)) {
      log::Warn(kFilesTarget, "Bundle: '{}' is outside segment '{}' and is not exported",
                Text(root), segment_);
      return {};
    }
    auto metadata = Metadata(root, false);
    if (!metadata) {
      if (DoesNotExist(metadata.error())) {
        if (!required) return {};
        return Failure(RequiredMissing(segment_, Joined(*parts_below(text, folder_))));
      }
      return Failure(ReadError(root, metadata.error()));
    }
    if (S_ISDIR(metadata->st_mode)) return Walk(root);
    if (!S_ISREG(metadata->st_mode)) {
      WarnSkipped(root);
      return {};
    }
    Add(root, *metadata);
    const std::string extension = root.extension().native();
    // Setting bit 0x20 turns an upper-case ASCII letter into its lower-case form, so .PLY and .Ply
    // match too: 'P' is 0x50 and becomes 0x70, 'p'. Companions are looked up only for a file that
    // is itself a root; in a walked folder they are found by the walk.
    if (extension.size() == 4 && (extension[1] | 0x20) == 'p' && (extension[2] | 0x20) == 'l' &&
        (extension[3] | 0x20) == 'y') {
      return AddPlyCompanions(root);
    }
    return {};
  }

  // The records in byte order of their entry names.
  std::vector<FileRecord> Take() {
    // Moves the records out of the map, so it is meant to be the last call on a collection. The
    // map compares names as unsigned bytes, which gives the promised order without a sort.
    std::vector<FileRecord> out;
    out.reserve(records_.size());
    for (auto& [name, record] : records_) out.push_back(std::move(record));
    return out;
  }

  // Inserts a record under `entry_name` unless the name is taken.
  void Insert(const fs::path& source, std::string entry_name, const struct stat& metadata) {
    // The record takes a copy of the name before the name itself is moved into the map as its key.
    // When the key exists already, emplace leaves the stored record as it is.
    FileRecord record{source, entry_name, static_cast<std::uint64_t>(metadata.st_size),
                      ModificationSeconds(metadata)};
    records_.emplace(std::move(entry_name), std::move(record));
  }

 private:
  static FrontendErrorMessage ReadError(const fs::path& path, std::error_code error) {
    return read_error_record(path.native(), process::IoError::FromSystem(error));
  }

  void Add(const fs::path& file, const struct stat& metadata) {
    // The entry name is the file's path relative to the segment folder behind the prefix. A path
    // with no parts below the folder has no such name and is left out.
    const auto rest = parts_below(file.native(), folder_);
    if (!rest || rest->empty()) return;
    Insert(file, prefix_ + Joined(*rest), metadata);
  }

  // Collects a folder with everything below it by calling itself for subfolders. Entries are
  // examined without following links, so a link to a parent folder can't make the walk run in
  // circles.
  Step Walk(const fs::path& folder) {
    if (system_.read_fault) {
      if (auto fault = system_.read_fault(folder)) return Failure(ReadError(folder, *fault));
    }
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    // The overloads that take an error code don't throw. A failed open or step ends the loop with
    // `error` set, and the check after the loop reports it, so a listing cut short is not mistaken
    // for a complete one.
    for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
      const fs::path path = entries->path();
      auto metadata = Metadata(path, false);
      // An entry that was listed but can't be examined is a failure even if it has vanished in the
      // meantime, unlike a missing optional root.
      if (!metadata) return Failure(ReadError(path, metadata.error()));
      if (S_ISDIR(metadata->st_mode)) {
        if (Step walked = Walk(path); !walked) return walked;
      } else if (!S_ISREG(metadata->st_mode)) {
        WarnSkipped(path);
      } else if (!path.filename().native().ends_with(".class.tmp")) {
        Add(path, *metadata);
      }
    }
    if (error) return Failure(ReadError(folder, error));
    return {};
  }

  // The suffixes are appended to the full file name, so cloud.ply leads to cloud.ply.class. The
  // index folder is a candidate only when index_dir_path returns a path.
  Step AddPlyCompanions(const fs::path& ply) {
    std::vector<fs::path> candidates;
    for (const char* suffix : {".class", ".deleted", ".vis"}) {
      candidates.push_back(pointcloud::append_to_file_name(ply, suffix));
    }
    if (auto index = pointcloud::index_build::index_dir_path(ply)) candidates.push_back(*index);
    for (const fs::path& candidate : candidates) {
      auto metadata = Metadata(candidate, false);
      if (!metadata) {
        // Companions are optional, so absence is skipped, while any other error stops the export
        // rather than packing the cloud without its companion.
        if (DoesNotExist(metadata.error())) continue;
        return Failure(ReadError(candidate, metadata.error()));
      }
      if (S_ISDIR(metadata->st_mode)) {
        if (Step walked = Walk(candidate); !walked) return walked;
      } else if (S_ISREG(metadata->st_mode)) {
        Add(candidate, *metadata);
      } else if (!S_ISLNK(metadata->st_mode)) {
        WarnSkipped(candidate);
      }
    }
    return {};
  }

  // The segment folder serves twice: it decides what is inside, and entry names are formed
  // relative to it.
  const std::string folder_;
  const std::string segment_;
  const std::string prefix_;
  const PackageSystem& system_;
  std::map<std::string, FileRecord> records_;
};

struct Root {
  fs::path path;
  bool required;
};

// The roots of the products, in product order.
std::vector<Root> ProductRoots(const ProjectChunk& record, SegmentPath kind,
                               const ProductSet& products) {
  const fs::path folder = record.chunk_path;
  const bool geo = kind == SegmentPath::kGeoreferenced;
  // An empty field means the default place below the chunk folder. A fallback that is already
  // absolute replaces the folder when joined with '/', which lets the splat case pass its full
  // folder path; this relies on an absolute chunk_path.
  const auto field_or = [&](const std::string& field, const fs::path& fallback) {
    return field.empty() ? folder / fallback : fs::path(field);
  };
  const auto& recon = record.reconstruction_info;
  const auto& georef = record.georeference_info;
  const auto& splat = record.splat_info;
  const fs::path splat_folder = folder / (geo ? "velmora_enu" : "velmora");
  std::vector<Root> roots;
  for (BundleProduct product : products) {
    switch (product) {
      case BundleProduct::kSparse: {
        // The two side files are named after the database actually in use, so work.db leads to
        // work.db-wal. SQLite can hold committed changes in the -wal file that are not yet in the
        // main file, so the database must not travel without it.
        const fs::path db = field_or(recon.db_path, "recon/database.db");
        roots.push_back({field_or(recon.sparse_dir_path, "recon/sparse"), true});
        roots.push_back({field_or(recon.sparse_reconstruction_ply_file_path, "recon/sparse_recon.ply"),
                         false});
        roots.push_back({pointcloud::append_to_file_name(db, "-wal"), false});
        roots.push_back({pointcloud::append_to_file_name(db, "-shm"), false});
        roots.push_back({db, false});
        roots.push_back({folder / "recon/camera_config.json", false});
        roots.push_back({field_or(recon.cube_image_projection_export_dir_path, "recon/cube_export"),
                         false});
        roots.push_back({folder / "ground_control", false});
        break;
      }
      case BundleProduct::kGeoSparse:
        roots.push_back({field_or(georef.sparse_enu_dir_path, "recon_geo/sparse"), true});
        roots.push_back({field_or(georef.sparse_reconstruction_enu_ply_file_path,
                                  "recon_geo/sparse_enu_geo_recon.ply"),
                         false});
        roots.push_back({folder / "recon_geo/image_geo_alignment_input_reference.txt", false});
        roots.push_back({folder / "recon_geo/image_geo_alignment_final_output.txt", false});
        break;
      case BundleProduct::kDense:
        roots.push_back({geo ? field_or(georef.dense_enu_dir_path, "recon_geo/enu_dense")
                             : field_or(recon.dense_dir_path, "recon/dense"),
                         true});
        break;
      case BundleProduct::kSplat:
        roots.push_back({field_or(geo ? splat.generated_enu_splats_dir_path
                                      : splat.generated_splats_dir_path,
                                  splat_folder),
                         true});
        // The named folder may be a subfolder, such as a single run. It is required, and the whole
        // splat folder is then added as an optional root to bring the files next to it; files
        // reached twice are stored once.
        roots.push_back({splat_folder, false});
        break;
      case BundleProduct::kRaster:
        roots.push_back({field_or(record.tiling_info.orthophoto_dir_path, "orthophoto"), true});
        roots.push_back({folder / "orthophoto", false});
        break;
      case BundleProduct::kMesh:
        roots.push_back({geo ? field_or(georef.mesh_enu_dir_path, "recon_geo/enu_mesh")
                             : field_or(recon.mesh_dir_path, "recon/mesh"),
                         true});
        break;
    }
  }
  return roots;
}

}  // namespace

// Product roots, then record paths, then outside images: this order decides which source keeps a
// name when two claim it.
std::expected<SegmentFiles, FrontendErrorMessage> collect_project_files(
    const ProjectChunk& record, SegmentPath kind, const ProductSet& products,
    common::ImageMode mode, const PackageSystem& system) {
  Collection collection(record, system);
  const std::string& folder = record.chunk_path;
  const std::string& image_origin = record.image_origin_path;
  std::vector<Root> roots = ProductRoots(record, kind, products);
  const bool images_inside = !image_origin.empty() && lies_within(image_origin, folder);
  if (images_inside) roots.push_back({image_origin, true});
  for (const Root& root : roots) {
    if (Step added = collection.AddRoot(root.path, root.required); !added) {
      return Failure(added.error());
    }
  }

  auto value = record.to_json_value();
  if (!value) return Failure(write_failed_error(value.error()));
  std::vector<std::string> referenced;
  // The callback can't return a failure, so the paths are gathered first and collected in the loop
  // below. The segment folder itself is excluded, because collecting it would pull in everything,
  // including products not selected.
  visit_json_strings(*value, [&](const std::string&, std::string& text) {
    const auto rest = parts_below(text, folder);
    if (is_absolute_path(text) && rest && !rest->empty()) referenced.push_back(text);
  });
  for (const std::string& path : referenced) {
    if (Step added = collection.AddRoot(path, false); !added) return Failure(added.error());
  }

  SegmentFiles result;
  // Images inside the folder came in as a root above, so this part would add them a second time.
  // With an empty origin no images are handled at all, whatever the image list holds.
  if (!image_origin.empty() && !images_inside) {
    const fs::path image_folder = image_origin;
    std::uint64_t missing = 0;
    common::LinkedImages linked;
    if (mode == common::ImageMode::kLink) {
      const std::vector<std::string_view> parts = path_parts(image_origin);
      linked.original_folder_name = parts.empty() ? "" : common::ToValidUtf8Lossy(parts.back());
      linked.original_folder_path = common::ToValidUtf8Lossy(image_origin);
    }
    for (const common::ImageExtractedInformation& image : record.image_extracted_information_list) {
      // An image's own path wins; without one the image is looked for by name in the image folder.
      const fs::path source =
          image.path.empty() ? image_folder / image.image_name : fs::path(image.path);
      // Links are followed here, unlike inside the segment, so an image folder made of links to
      // photos can be exported. A link to nothing or to a folder counts as not found.
      const auto metadata = collection.Metadata(source, true);
      const bool found = metadata && S_ISREG(metadata->st_mode);
      // Linked mode records an unreadable image without a size and goes on, so `missing` stays 0
      // and it can't fail on images.
      if (mode == common::ImageMode::kLink) {
        linked.images.push_back(
            {{}, image.image_name,
             found ? std::optional(static_cast<std::uint64_t>(metadata->st_size)) : std::nullopt});
      } else if (!found) {
        log::Warn(kFilesTarget, "Bundle: image '{}' not found", Text(source));
        ++missing;
      } else {
        // Insert is called directly because Add derives the name from a path below the segment
        // folder, which these images don't have.
        collection.Insert(source,
                          collection.prefix() + std::string(kSourceImagesFolder) + "/" +
                              image.image_name,
                          *metadata);
      }
    }
    if (missing > 0) return Failure(ImagesNotFound(missing, record.chunk_name));
    if (mode == common::ImageMode::kLink) result.linked_images = std::move(linked);
  }
  result.files = collection.Take();
  return result;
}

}  // namespace corvane::project_bundle
