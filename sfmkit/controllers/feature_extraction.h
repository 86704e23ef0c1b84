// The controllers of feature extraction and feature import: they walk the
// images of a camera configuration, store cameras, rigs, images and priors
// in the feature database and add each image's keypoints and descriptors,
// computed on the GPU or read from SIFT text files.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "sfmkit/controllers/image_reader.h"
#include "sfmkit/feature/sift.h"
#include "sfmkit/feature/sift_extractor.h"
#include "sfmkit/feature/types.h"
#include "sfmkit/scene/camera.h"
#include "sfmkit/scene/database.h"
#include "sfmkit/scene/database_records.h"
#include "sfmkit/scene/image.h"
#include "sfmkit/sensor/bitmap.h"
#include "sfmkit/sensor/rig.h"
#include "sfmkit/util/job_queue.h"
#include "sfmkit/util/threading.h"

namespace sfmkit {

// One image travelling through the extraction pipeline; moved, never copied.
struct ImageData {
  // Position of the image in reading order (0 for the first image read); the
  // writer stores the images in this order.
  size_t index = 0;
  ImageReader::Status status = ImageReader::Status::FAILURE;
  Rig rig;
  Camera camera;
  Image image;
  PosePrior pose_prior;
  // Grey pixels, released once extraction is done.
  Bitmap bitmap;
  // Per-image mask, or empty.
  Bitmap mask;
  // Mask of the image's camera configuration, or null.
  std::shared_ptr<Bitmap> camera_mask;
  // In camera (full-size image) pixels.
  FeatureKeypoints keypoints;
  FeatureDescriptors descriptors;

  ImageData() = default;
  ImageData(ImageData&&) = default;
  ImageData& operator=(ImageData&&) = default;
  ImageData(const ImageData&) = delete;
  ImageData& operator=(const ImageData&) = delete;
};

class ImageResizerThread;
class SiftFeatureExtractorThread;
class FeatureWriterThread;

// Reads, scales down, extracts on every chosen GPU and stores, as a pipeline
// of threads joined by queues of capacity 1; logs one progress line
// "QUENDAR: {...}" per image that reaches the writer. The parallel stages may
// finish images out of order; the writer stores them (and so gives new images
// their ids) in reading order all the same, whatever the thread timing.
class FeatureExtractorController : public Thread {
 public:
  // Opens the database and builds the whole pipeline without starting it.
  // Throws std::invalid_argument for options that fail their checks and when
  // no discrete GPU is available.
  FeatureExtractorController(const std::filesystem::path& database_path,
                             const ImageReaderOptions& reader_options,
                             const SiftExtractionOptions& sift_options);
  // Stops and joins every thread of the pipeline, then closes the database.
  ~FeatureExtractorController() override;

  // True after a run that ended before reading any image because an
  // extractor could not be set up (or the pipeline broke down), and after a
  // run in which no image could be used, so that nothing was stored.
  bool Failed() const { return failed_; }

 private:
  void Run() override;
  std::shared_ptr<Bitmap> GetCameraMask(const std::string& image_name) const;
  // Stops every queue and thread and joins them.
  void StopPipeline();

  ImageReaderOptions reader_options_;
  SiftExtractionOptions sift_options_;
  std::unique_ptr<Database> database_;
  std::unique_ptr<ImageReader> image_reader_;
  std::shared_ptr<Bitmap> camera_mask_;
  std::unordered_map<std::string, std::shared_ptr<Bitmap>> camera_masks_;
  std::vector<std::unique_ptr<ImageResizerThread>> resizers_;
  std::vector<std::unique_ptr<SiftFeatureExtractorThread>> extractors_;
  std::unique_ptr<FeatureWriterThread> writer_;
  std::unique_ptr<JobQueue<ImageData>> resizer_queue_;
  std::unique_ptr<JobQueue<ImageData>> extractor_queue_;
  std::unique_ptr<JobQueue<ImageData>> writer_queue_;
  std::atomic<bool> failed_{false};
};

// Stores features computed elsewhere: for every image of the configuration
// the SIFT text file "<import_path>/<image name>.txt".
class FeatureImporterController : public Thread {
 public:
  // Keeps the arguments; the database is opened by Run.
  FeatureImporterController(const std::filesystem::path& database_path,
                            const ImageReaderOptions& reader_options,
                            const std::filesystem::path& import_path);
  // Stops and joins a running import.
  ~FeatureImporterController() override;

  // True after a run whose import folder does not exist or whose database
  // or image reader could not be set up.
  bool Failed() const { return failed_; }

 private:
  void Run() override;
  void Import();

  std::filesystem::path database_path_;
  ImageReaderOptions reader_options_;
  std::filesystem::path import_path_;
  std::atomic<bool> failed_{false};
};

namespace internal {

// Puts jobs arriving in any order back into reading order (ImageData::index,
// counted from 0): a job is handed on once every job read before it has been
// handed on.
class ReadingOrder {
 public:
  // Takes a job; replaces `ready` by the jobs now due, in reading order.
  void Push(ImageData data, std::vector<ImageData>* ready);
  // The jobs still held because an earlier one never arrived (it was
  // dropped by a stop request), in reading order; none are held afterwards.
  std::vector<ImageData> TakeHeld();

 private:
  size_t next_index_ = 0;
  std::map<size_t, ImageData> held_;
};

// A shared grey mask read from `path`; null for an empty, missing (logged)
// or unreadable (logged) file.
std::shared_ptr<Bitmap> LoadCameraMask(const std::filesystem::path& path);

// Keeps the keypoints (and their descriptor rows, in order) whose truncated
// pixel lies inside the mask on a non-zero value; a mask with neither one nor
// three channels keeps nothing.
void MaskKeypoints(const Bitmap& mask, FeatureKeypoints* keypoints,
                   FeatureDescriptors* descriptors);

// Scales a SUCCESS job's bitmap down so that its larger side is
// `max_image_size` (sizes truncated); smaller images stay as they are.
void ResizeImageData(int max_image_size, ImageData* data);

// Extracts the features of a SUCCESS job and brings them to camera pixels:
// rescaled to the camera's size, latitude-filtered for sphere cameras below
// `sphere_max_latitude_deg`, then masked by the camera mask and the image
// mask. A refused image (or an inconsistent result) becomes FAILURE with no
// features. Every job leaves without pixels and without camera mask.
void ExtractImageData(FeatureExtractor* extractor, double sphere_max_latitude_deg,
                      ImageData* data);

// Writes a SUCCESS job in one transaction: the image, prior and frame rows of
// a new image, then keypoints and descriptors unless already stored.
void WriteImageData(Database* database, ImageData* data);

// The progress line of the extraction pipeline.
std::string FormatExtractionProgress(size_t current_image, size_t total_images,
                                     size_t features_per_image);

}  // namespace internal
}  // namespace sfmkit
