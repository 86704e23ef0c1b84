// What a splat training run learns from: the chunk's images where they lie
// and a private copy of its sparse model, so that a run never reads or
// changes the chunk's own model while it trains.
//
// A frame or fisheye camera chunk trains from its images and the sparse
// model of the target frame (the georeferenced one for a georeferenced
// splat); its "cameras.bin" is rewritten into FULL_OPENCV cameras while it
// is staged. A spherical chunk is first re-projected into cube faces by the
// engine, and trains from the faces and the export's pinhole model, whose
// "cameras.bin" is copied as it is. Images are never copied, linked or
// moved; only the ".bin" files lying directly in the model folder are
// staged.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "src/common/project_chunk.h"
#include "src/velmora/velmora_generate.h"

namespace corvane::velmora {

inline constexpr std::string_view kDatasetTarget = "corvane_lib::velmora::velmora_dataset";


// Removes a folder with its content when it exists; a failure is a
// warning.
void remove_staged_model(const std::filesystem::path& folder);

// Owns a staged model folder and removes it when it goes.
class StagedModel {
 public:
  explicit StagedModel(std::filesystem::path folder) : folder_(std::move(folder)) {}
  StagedModel(StagedModel&& other) noexcept : folder_(std::move(other.folder_)) {
    other.folder_.clear();
  }
  StagedModel& operator=(StagedModel&&) = delete;
  StagedModel(const StagedModel&) = delete;
  ~StagedModel() {
    if (!folder_.empty()) remove_staged_model(folder_);
  }

  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
};

// The training source of `chunk` in the target frame; a spherical chunk is
// exported to cube faces with `engine` first ("107RD" when that fails).
std::expected<TrainingSource, TrainerRunError> prepare_dataset(const common::ProjectChunk& chunk,
                                                               bool georeferenced,
                                                               const std::filesystem::path& engine);

// Stages the source's model into `destination` ("151RD" on failure).
std::expected<StagedModel, TrainerRunError> stage_training_model(
    const TrainingSource& source, const std::filesystem::path& destination);

// Replaces `destination` with the ".bin" files of `source`, "cameras.bin"
// rewritten when `rewrite`. A failure removes what was staged.
std::expected<StagedModel, std::string> copy_model_files(const std::filesystem::path& source,
                                                         const std::filesystem::path& destination,
                                                         bool rewrite);

// The counts at the start of "images.bin" and "points3D.bin" of a model.
std::expected<std::uint64_t, std::string> read_images_bin_count(const std::filesystem::path& model);
std::expected<std::uint64_t, std::string> read_points3d_bin_count(
    const std::filesystem::path& model);

// The trainer's view of a source: its data set folder and the model's
// image and point counts (or why they could not be read).
TrainingDataset training_dataset(const TrainingSource& source);

}  // namespace corvane::velmora
