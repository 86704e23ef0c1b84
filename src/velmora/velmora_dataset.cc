/*
 * Turns a reconstructed chunk into what the splat trainer reads. prepare_dataset picks the photos
 * and the sparse model, exporting a spherical chunk as cube faces first. stage_training_model then
 * copies that model into a folder of its own, so the camera rewrite never touches the
 * reconstruction. training_dataset reads the image and point counts for the planning of the run.
 * Failures the user should see become explained errors with a code, while the technical cause goes
 * to the log.
 */
#include "src/velmora/velmora_dataset.h"

#include "src/common/binary_reader.h"
#include "src/common/log.h"
#include "src/common/sfmkit_camera_export.h"
#include "src/quendar/quendar_cubic_export.h"

namespace corvane::velmora {
namespace {

namespace fs = std::filesystem;

std::string ErrorText(const std::error_code& error) {
  return fmt::format("{} (os error {})", error.message(), error.value());
}

// Reads just the 64-bit count at the head of the file, so the cost does not grow with the model. A
// file shorter than eight bytes is an error; the records behind the count are not compared with
// it.
std::expected<std::uint64_t, std::string> ReadCount(const fs::path& file) {
  auto reader = common::BinaryReader::Open(file);
  if (!reader) return std::unexpected(reader.error().message);
  auto count = reader->read_u64_le();
  if (!count) return std::unexpected(count.error().message);
  return *count;
}

}  // namespace

// A missing folder is nothing to do. A failed removal is logged and not returned, so clearing up
// cannot turn a finished run into a failed one.
void remove_staged_model(const fs::path& folder) {
  std::error_code error;
  if (!fs::exists(folder, error)) return;
  fs::remove_all(folder, error);
  if (error) {
    log::Warn(kDatasetTarget, "Failed to remove the staged model {}: {}", folder.string(),
              ErrorText(error));
  }
}

std::expected<TrainingSource, TrainerRunError> prepare_dataset(const common::ProjectChunk& chunk,
                                                               bool georeferenced,
                                                               const fs::path& engine) {
  // The frame decides the model alone; the photos are the same for both frames.
  const fs::path model = georeferenced ? fs::path(chunk.georeference_info.sparse_enu_dir_path)
                                       : fs::path(chunk.reconstruction_info.sparse_dir_path);
  if (chunk.image_origin_device_type != common::DeviceType::kRgbSphere) {
    // The photos are used where they are. The true asks the staging to rewrite the camera models
    // of cameras.bin.
    return TrainingSource{chunk.image_origin_path, model, true};
  }
  const fs::path cube = chunk.reconstruction_info.cube_image_projection_export_dir_path;
  log::Info(kDatasetTarget, "Exporting sphere to cubic projection from {} into {}", model.string(),
            cube.string());
  if (auto exported = quendar::export_sphere_as_cubic(model, chunk.image_origin_path, cube, engine);
      !exported) {
    log::Error(kDatasetTarget, "Sphere to cubic projection export failed: {}",
               exported.error().debug_text());
    return std::unexpected(TrainerRunError::Explained(
        "107RD",
        "The 360° photos could not be prepared for splat training. The reconstruction may be "
        "damaged; running the reconstruction again may help."));
  }
  const fs::path sparse = cube / "sparse";
  std::error_code error;
  // A missing images.bin is only logged here. If the whole folder is missing, the staging cannot
  // list it and ends the run with "151RD".
  if (!fs::exists(sparse / "images.bin", error)) {
    log::Warn(kDatasetTarget, "The cubic projection export has no flat model at {}",
              sparse.string());
  }
  // The cube faces and their own model replace the photos and the chunk's model. Its cameras are
  // copied as they are, without the rewrite.
  return TrainingSource{cube, sparse, false};
}

std::expected<StagedModel, TrainerRunError> stage_training_model(const TrainingSource& source,
                                                                 const fs::path& destination) {
  log::Debug(kDatasetTarget, "Staging the full model {} in {}", source.model.string(),
             destination.string());
  // Wraps the plain copy for the run: the exact reason goes to the log, and the user gets advice
  // on disk space and write access.
  auto staged = copy_model_files(source.model, destination, source.rewrite_camera_models);
  if (!staged) {
    log::Error(kDatasetTarget, "Failed to stage the training model: {}", staged.error());
    return std::unexpected(TrainerRunError::Explained(
        "151RD",
        "The photos and camera positions could not be prepared for splat training. Please check "
        "that there is enough free disk space and that the project folder is not read-only."));
  }
  return std::move(*staged);
}

std::expected<StagedModel, std::string> copy_model_files(const fs::path& source,
                                                         const fs::path& destination,
                                                         bool rewrite) {
  std::error_code error;
  // Starts from an empty folder, so a .bin file left by an earlier run cannot mix with the new
  // model. It also matters for the copy below, since copy_file refuses an existing target.
  if (fs::exists(destination, error)) {
    fs::remove_all(destination, error);
    if (error) {
      return std::unexpected(
          fmt::format("cannot remove {}: {}", destination.string(), ErrorText(error)));
    }
  }
  // Made once the old folder is gone and before the new one is filled; the caller receives it only
  // when the whole copy succeeded.
  StagedModel staged(destination);
  fs::create_directories(destination, error);
  if (error) {
    return std::unexpected(
        fmt::format("cannot create {}: {}", destination.string(), ErrorText(error)));
  }
  fs::directory_iterator it(source, error);
  if (error) {
    return std::unexpected(fmt::format("cannot list {}: {}", source.string(), ErrorText(error)));
  }
  // A failed increment sets the error and ends the iteration, which looks like a normal end of the
  // loop. The check after the loop tells the two apart, so a half-listed model is not returned as
  // complete.
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    const bool folder = it->is_directory(error);
    if (error) break;
    // Byte comparison: "BIN" is not a model file, "Cameras" is not rewritten.
    if (folder || it->path().extension().string() != ".bin") continue;
    const fs::path target = destination / it->path().filename();
    // With rewrite set, cameras.bin alone goes through the conversion; images.bin, points3D.bin
    // and other .bin files are copied byte for byte.
    if (rewrite && it->path().stem().string() == "cameras") {
      if (auto written = common::rewrite_camera_models(it->path(), target); !written) {
        return std::unexpected(fmt::format("cannot rewrite {}: {}", it->path().string(),
                                           written.error().message));
      }
    } else if (!fs::copy_file(it->path(), target, error)) {
      return std::unexpected(
          fmt::format("cannot copy {}: {}", it->path().string(), ErrorText(error)));
    }
  }
  if (error) {
    return std::unexpected(fmt::format("cannot list {}: {}", source.string(), ErrorText(error)));
  }
  return staged;
}

std::expected<std::uint64_t, std::string> read_images_bin_count(const fs::path& model) {
  return ReadCount(model / "images.bin");
}

std::expected<std::uint64_t, std::string> read_points3d_bin_count(const fs::path& model) {
  return ReadCount(model / "points3D.bin");
}

// Counts come from the source model, so this does not depend on the staging. A count that cannot
// be read is passed on as its error text, and the caller decides what to do without it.
TrainingDataset training_dataset(const TrainingSource& source) {
  return {source.images, read_images_bin_count(source.model),
          read_points3d_bin_count(source.model)};
}

}  // namespace corvane::velmora
