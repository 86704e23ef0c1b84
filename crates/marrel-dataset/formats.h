// Loading a dataset: its errors, the engine's sparse model inside it (or in
// a model folder named apart), the views and the initial points.
//
// LoadDataset finds the model (every listed cameras.bin, then cameras.txt;
// with several, the one whose images file registers the most images, ties
// to the lesser path), reads it on the loader thread "sfmkit-loader" (the
// cameras and images, then the points; the first job's error wins), and
// turns every visited image into a view: its camera mapped to a render
// model, fields of view, principal point over the image size, the inverted
// pose, its image and mask files found in the dataset. Views are split into
// training and evaluation views; the model's points (or a PLY file of the
// dataset, init.ply first) become the initial splats; positions are divided
// by the units per metre. Images that cannot be used are left out with a
// message in `skipped`.
//
// Error texts: a FormatError shows "I/O error while loading dataset: {}",
// "Error decoding camera parameters: {}", "Error when decoding format: {}",
// "Error loading splat data: {}" or "Error loading image in data: {}"; a
// DatasetError shows its FormatError's text, "Failed to load initial point
// cloud: Error while deserializing ply: {}", "No SFMKIT model found:
// expected cameras.bin/.txt and images.bin/.txt (e.g. in sparse/0)" or
// "Model folder {dir}: {problem}". The causes are the carried I/O or codec
// errors (for the initial point cloud: the PLY reader's text, then the I/O
// error).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crates/marrel-dataset/load_config.h"
#include "crates/marrel-dataset/scene.h"
#include "crates/marrel-error/error.h"
#include "crates/marrel-error/io_error.h"
#include "crates/marrel-serde/import.h"
#include "crates/marrel-vfs/vfs.h"
#include "crates/sfmkit-reader/model_files.h"

namespace marrel::dataset {

class FormatError {
 public:
  enum class Kind { kIo, kInvalidCamera, kInvalidFormat, kPlyError, kImageError };

  static FormatError Io(IoError error) { return FormatError(Kind::kIo, error.message(), error); }
  static FormatError InvalidCamera(std::string text) {
    return FormatError(Kind::kInvalidCamera, std::move(text), std::nullopt);
  }
  static FormatError InvalidFormat(std::string text) {
    return FormatError(Kind::kInvalidFormat, std::move(text), std::nullopt);
  }
  static FormatError Ply(IoError error) {
    return FormatError(Kind::kPlyError, "Error while deserializing ply: " + error.message(), error);
  }
  static FormatError Image(std::string codec_error) {
    return FormatError(Kind::kImageError, codec_error, IoError(IoError::Kind::kOther, codec_error));
  }

  Kind kind() const { return kind_; }
  // The inner text, without this error's prefix.
  const std::string& detail() const { return detail_; }
  const std::optional<IoError>& io() const { return io_; }
  std::string Text() const;
  // The chain down to the innermost carried error.
  std::vector<std::string> Causes() const;

 private:
  FormatError(Kind kind, std::string detail, std::optional<IoError> io)
      : kind_(kind), detail_(std::move(detail)), io_(std::move(io)) {}
  Kind kind_;
  std::string detail_;
  std::optional<IoError> io_;
};

class DatasetError {
 public:
  enum class Kind { kFormat, kInitialPointCloud, kFormatNotSupported, kModelDir };

  DatasetError(FormatError error)  // NOLINT: a format error converts implicitly
      : kind_(Kind::kFormat), format_(std::move(error)) {}
  static DatasetError InitialPointCloud(IoError error) {
    DatasetError e(Kind::kInitialPointCloud);
    e.io_ = std::move(error);
    return e;
  }
  static DatasetError FormatNotSupported() { return DatasetError(Kind::kFormatNotSupported); }
  static DatasetError ModelDir(std::filesystem::path dir, std::string problem) {
    DatasetError e(Kind::kModelDir);
    e.dir_ = std::move(dir);
    e.problem_ = std::move(problem);
    return e;
  }

  Kind kind() const { return kind_; }
  const std::optional<FormatError>& format() const { return format_; }
  std::string Text() const;
  std::vector<std::string> Causes() const;
  // The trainer's error value: the text with the causes as its chain.
  Error ToError() const;

 private:
  explicit DatasetError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::optional<FormatError> format_;
  std::optional<IoError> io_;
  std::filesystem::path dir_;
  std::string problem_;
};

template <typename T>
using DatasetResult = std::expected<T, DatasetError>;

struct DatasetLoad {
  std::vector<std::string> skipped;
  std::optional<serde::SplatMessage> init;
  Dataset dataset;
};

// A model folder named apart from the dataset.
struct ExplicitModel {
  std::filesystem::path folder;
  std::optional<std::filesystem::path> init_ply;
  std::shared_ptr<const vfs::MarrelVfs> vfs;
};

// What the sparse model reader is asked to read.
struct ModelReadRequest {
  std::filesystem::path folder;  // messages only; empty for a searched model
  std::filesystem::path cameras;
  std::filesystem::path images;
  std::optional<std::filesystem::path> points;
  std::shared_ptr<const vfs::MarrelVfs> model_vfs;
  bool points_required = false;
  std::shared_ptr<const vfs::MarrelVfs> dataset_vfs;
  LoadDatasetConfig config;
};

struct SparseModelLoad {
  Dataset dataset;
  std::vector<std::string> skipped;
  std::optional<serde::SplatMessage> init;
};

DatasetResult<DatasetLoad> LoadDataset(std::shared_ptr<const vfs::MarrelVfs> vfs,
                                       const LoadDatasetConfig& config,
                                       const std::optional<ExplicitModel>& explicit_model);

// Reads the model on the loader thread "sfmkit-loader".
DatasetResult<SparseModelLoad> LoadSparseModel(ModelReadRequest request);

// The render model of a camera; FOV and SPHERE_CAMERA are refused, and so
// is a SCARAMUZZA camera whose parameters describe no lens.
DatasetResult<render::RenderCameraModel> CameraModelFromId(const sfmkit_reader::Camera& camera);

// The least listed path whose key ends with the name's key, outside any
// "masks" folder.
std::optional<std::filesystem::path> FindImagePath(const vfs::MarrelVfs& vfs, std::string_view name);
// The least listed path inside a "masks" folder (any ASCII case) whose
// stem is the image's name, stem or stem + ".mask" (ASCII case ignored) and
// whose folders after "masks" end the image's folder.
std::optional<std::filesystem::path> FindMaskPath(const vfs::MarrelVfs& vfs,
                                                  const std::filesystem::path& image);

// Views i with i mod n = 0 go to the evaluation list.
std::pair<std::vector<SceneView>, std::vector<SceneView>> SplitEval(
    std::vector<SceneView> views, std::optional<uint64_t> eval_split_every);
Dataset DatasetFromViews(std::vector<SceneView> train, std::vector<SceneView> eval);

DatasetResult<DatasetLoad> ApplyUnitsPerMeter(DatasetLoad load, float units_per_meter);

// The camera-to-world rotation (x y z w) and centre of a stored
// world-to-camera pose.
std::pair<std::array<float, 4>, std::array<float, 3>> InvertPose(
    const std::array<float, 4>& rotation_xyzw, const std::array<float, 3>& translation);

}  // namespace marrel::dataset
