/*
 * Extracts SIFT features from a set of images on the GPU, or imports them from text files, and
 * stores them in the database. Extraction is a pipeline: the controller thread reads images,
 * optional resizers shrink them, one extractor per selected GPU computes and filters keypoints,
 * and a single writer stores the results in reading order. The stages pass ImageData through
 * bounded queues, and a failed image travels on with its status set so that the writer still sees
 * its index. Shutdown stops the queues before joining threads, since a thread may be blocked on
 * one. Import does the same storing step by step on one thread, without queues.
 */
#include "sfmkit/controllers/feature_extraction.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <iomanip>
#include <sstream>
#include <utility>

#include "gpu_sift/gpu_sift.h"
#include "sfmkit/feature/sift_text.h"
#include "sfmkit/util/file.h"
#include "sfmkit/util/logging.h"
#include "sfmkit/util/misc.h"
#include "sfmkit/util/timer.h"
#include "sfmkit/util/vulkan.h"

namespace sfmkit {
namespace {

// std::quoted also escapes quotes and backslashes inside the path, so a"b is logged as "a\"b" and
// the end of the path stays clear.
std::string Quoted(const std::filesystem::path& path) {
  std::ostringstream stream;
  stream << std::quoted(path.string());
  return stream.str();
}

// Keeps the keypoints for which keep(index) holds, packing them and their
// descriptor rows to the front in order.
template <typename Keep>
void KeepKeypoints(const Keep& keep, FeatureKeypoints* keypoints,
                   FeatureDescriptors* descriptors) {
  // Row i of the descriptors belongs to keypoint i; with unequal counts the packing below would
  // pair the wrong ones or read past the end.
  THROW_CHECK_EQ(static_cast<size_t>(descriptors->rows()), keypoints->size());
  size_t num_kept = 0;
  for (size_t i = 0; i < keypoints->size(); ++i) {
    // keep(i) may read keypoint i from the same vector: num_kept is at most i, so slot i has not
    // been overwritten yet. Keeping 0, 2 and 3 of four moves 2 to slot 1 and 3 to slot 2.
    if (!keep(i)) continue;
    if (num_kept != i) {
      (*keypoints)[num_kept] = (*keypoints)[i];
      descriptors->row(num_kept) = descriptors->row(i);
    }
    ++num_kept;
  }
  keypoints->resize(num_kept);
  // conservativeResize keeps the packed rows; a plain resize of an Eigen matrix may discard its
  // contents.
  descriptors->conservativeResize(static_cast<Eigen::Index>(num_kept), descriptors->cols());
}

}  // namespace

////////////////////////////////////////////////////////////////////////////////
// Pipeline stages
////////////////////////////////////////////////////////////////////////////////

class ImageResizerThread : public Thread {
 public:
  // The queues are borrowed from the controller, which joins this thread before it destroys them.
  // Several resizers share the same two queues.
  ImageResizerThread(int max_image_size, JobQueue<ImageData>* input_queue,
                     JobQueue<ImageData>* output_queue)
      : max_image_size_(max_image_size), input_queue_(input_queue), output_queue_(output_queue) {}
  ~ImageResizerThread() override = default;

 private:
  void Run() override {
    while (!IsStopped()) {
      auto job = input_queue_->Pop();
      // Pop hands out an invalid job once the queue has been stopped, which is the normal end of
      // this loop.
      if (!job.IsValid()) break;
      ImageData& data = job.Data();
      try {
        internal::ResizeImageData(max_image_size_, &data);
      } catch (const std::exception& e) {
        LOG(ERROR) << data.image.Name() << " could not be resized: " << e.what();
        // The image is passed on as a failure rather than dropped: the writer waits for each index
        // in turn, and a missing one would hold back the images after it.
        data.status = ImageReader::Status::FAILURE;
        data.bitmap = Bitmap();
        data.mask = Bitmap();
      }
      output_queue_->Push(std::move(data));
    }
  }

  const int max_image_size_;
  JobQueue<ImageData>* input_queue_;
  JobQueue<ImageData>* output_queue_;
};

// Runs one GPU extractor on its own thread. Create, use and destruction of the extractor all take
// place in Run, and the controller waits for the setup signal before it reads any image.
class SiftFeatureExtractorThread : public Thread {
 public:
  SiftFeatureExtractorThread(const SiftExtractionOptions& sift_options,
                             JobQueue<ImageData>* input_queue, JobQueue<ImageData>* output_queue)
      : sift_options_(sift_options), input_queue_(input_queue), output_queue_(output_queue) {
    THROW_CHECK(sift_options_.Check());
  }
  ~SiftFeatureExtractorThread() override = default;

 private:
  void Run() override {
    LOG(INFO) << "Creating GpuSift GPU feature extractor";
    std::unique_ptr<FeatureExtractor> extractor;
    try {
      extractor = GpuSiftFeatureExtractor::Create(sift_options_);
    } catch (const std::exception& e) {
      LOG(ERROR) << e.what();
    }
    // Setup can fail by an exception or by a null result, and both end here. The signal must be
    // sent before returning, because the controller is waiting for it in CheckValidSetup.
    if (extractor == nullptr) {
      LOG(ERROR) << "Failed to create feature extractor.";
      SignalInvalidSetup();
      return;
    }
    SignalValidSetup();

    while (!IsStopped()) {
      auto job = input_queue_->Pop();
      if (!job.IsValid()) break;
      ImageData& data = job.Data();
      try {
        internal::ExtractImageData(extractor.get(), sift_options_.sphere_max_latitude_deg, &data);
      } catch (const std::exception& e) {
        LOG(ERROR) << data.image.Name() << " " << e.what();
        // ExtractImageData handles errors of the extractor itself, so this catches those of its
        // later steps, such as rescaling and masking. Keypoints and descriptors may be half
        // filtered by then and are emptied together to keep their counts equal.
        data.status = ImageReader::Status::FAILURE;
        data.keypoints.clear();
        data.descriptors.resize(0, 128);
        data.bitmap = Bitmap();
        data.mask = Bitmap();
        data.camera_mask.reset();
      }
      output_queue_->Push(std::move(data));
    }
    // Releases the extractor on the thread that created it and before the thread ends, hence
    // before the controller unloads Vulkan after joining.
    extractor.reset();
  }

  // A copy, because each extractor has its own gpu_index.
  SiftExtractionOptions sift_options_;
  JobQueue<ImageData>* input_queue_;
  JobQueue<ImageData>* output_queue_;
};

// The last stage and the one thread that stores features during extraction. It puts the images
// back in reading order before it hands them to Store.
class FeatureWriterThread : public Thread {
 public:
  FeatureWriterThread(size_t num_images, Database* database, JobQueue<ImageData>* input_queue)
      : num_images_(num_images), database_(database), input_queue_(input_queue) {}
  ~FeatureWriterThread() override = default;

  // Images that have features in the database after this run: stored now,
  // or already there before (IMAGE_EXISTS). Read after Wait.
  size_t NumImagesWithFeatures() const { return num_with_features_; }

 private:
  // Several resizers (and extractors of several GPUs) may finish images out
  // of order; storing them in reading order keeps the ids the database gives
  // new images independent of the thread timing.
  void Run() override {
    internal::ReadingOrder reading_order;
    std::vector<ImageData> ready;
    while (!IsStopped()) {
      auto job = input_queue_->Pop();
      if (!job.IsValid()) break;
      // Push empties ready and fills it with the images whose turn has come, which may be none or
      // several.
      reading_order.Push(std::move(job.Data()), &ready);
      for (ImageData& data : ready) Store(&data);
    }
    // After a stop, images can be left waiting for an index that was cleared from a queue. They
    // are complete, so they are stored too.
    for (ImageData& data : reading_order.TakeHeld()) Store(&data);
  }

  void Store(ImageData* data) {
    ++num_stored_;
    // Failed and already existing images count as well, so the progress can reach num_images_ in a
    // run with errors.
    LOG(INFO) << internal::FormatExtractionProgress(num_stored_, num_images_,
                                                    data->keypoints.size());
    if (data->status != ImageReader::Status::SUCCESS) {
      if (data->status == ImageReader::Status::IMAGE_EXISTS) ++num_with_features_;
      LOG(ERROR) << data->image.Name() << " " << ImageReader::StatusToString(data->status);
      return;
    }
    try {
      internal::WriteImageData(database_, data);
      // Counted after the write returned, so an image whose write threw does not count as having
      // features.
      ++num_with_features_;
    } catch (const std::exception& e) {
      // The transaction rolled back: nothing of this image was stored.
      LOG(ERROR) << data->image.Name() << " Failed to write the features: " << e.what();
    }
  }

  const size_t num_images_;
  Database* database_;
  JobQueue<ImageData>* input_queue_;
  // Jobs handed to Store so far, the progress counter.
  size_t num_stored_ = 0;
  // Written on the writer thread and read by the controller to decide whether the run failed.
  std::atomic<size_t> num_with_features_{0};
};

////////////////////////////////////////////////////////////////////////////////
// FeatureExtractorController
////////////////////////////////////////////////////////////////////////////////

FeatureExtractorController::FeatureExtractorController(
    const std::filesystem::path& database_path, const ImageReaderOptions& reader_options,
    const SiftExtractionOptions& sift_options)
    : reader_options_(reader_options),
      sift_options_(sift_options),
      database_(std::make_unique<Database>(database_path)),
      image_reader_(std::make_unique<ImageReader>(reader_options_, database_.get())) {
  // The reader was built in the initializer list from database_.get(), so database_ has to be
  // initialised before image_reader_.
  THROW_CHECK(reader_options_.Check());
  THROW_CHECK(sift_options_.Check());

  camera_mask_ = internal::LoadCameraMask(reader_options_.camera_mask_path);
  for (const auto& [config_name, config] : reader_options_.camera_configs) {
    if (config.mask_path.empty()) continue;
    // A mask that cannot be loaded gets no entry, and GetCameraMask then falls back to the common
    // camera mask for images of that configuration.
    if (auto mask = internal::LoadCameraMask(config.mask_path)) {
      camera_masks_.emplace(config_name, std::move(mask));
    }
  }

  const int num_threads = GetEffectiveNumThreads(sift_options_.num_threads);

  // A capacity of one job makes a fast stage wait for the next slower one, which bounds the number
  // of decoded bitmaps held in memory.
  resizer_queue_ = std::make_unique<JobQueue<ImageData>>(1);
  extractor_queue_ = std::make_unique<JobQueue<ImageData>>(1);
  writer_queue_ = std::make_unique<JobQueue<ImageData>>(1);

  // With no size limit there are no resizers, and Run must then push straight to the extractor
  // queue; its resize flag uses the same condition.
  if (sift_options_.max_image_size > 0) {
    for (int i = 0; i < num_threads; ++i) {
      resizers_.push_back(std::make_unique<ImageResizerThread>(
          sift_options_.max_image_size, resizer_queue_.get(), extractor_queue_.get()));
    }
  }

  // Loads the process-wide instance unless it exists already.
  if (!LoadVulkanApi()) {
    LOG(ERROR) << "Failed to load Vulkan API for GpuSift";
  }

  // The extractors share both queues, so an image goes to whichever GPU is free next. Each gets
  // its own options with a single GPU index.
  for (const int gpu_index : SelectDiscreteGpus(sift_options_.use_multi_gpu, "Feature extraction")) {
    SiftExtractionOptions gpu_options = sift_options_;
    gpu_options.gpu_index = std::to_string(gpu_index);
    extractors_.push_back(std::make_unique<SiftFeatureExtractorThread>(
        gpu_options, extractor_queue_.get(), writer_queue_.get()));
  }

  writer_ = std::make_unique<FeatureWriterThread>(image_reader_->NumImages(), database_.get(),
                                                  writer_queue_.get());
}

// The controller thread has to end first, because Run uses the queues and the stage threads.
// StopPipeline then joins whatever is still running before the members are destroyed.
FeatureExtractorController::~FeatureExtractorController() {
  Stop();
  Wait();
  StopPipeline();
}

// Stops the stages without waiting for queued work. It can run twice, once from a failed Run and
// again from the destructor.
void FeatureExtractorController::StopPipeline() {
  // Every queue is stopped before the first join: a resizer may be blocked pushing to the
  // extractor queue, and joining it earlier could wait forever.
  for (auto* queue : {resizer_queue_.get(), extractor_queue_.get(), writer_queue_.get()}) {
    if (queue != nullptr) queue->Stop();
  }
  for (auto& resizer : resizers_) {
    resizer->Stop();
    resizer->Wait();
  }
  for (auto& extractor : extractors_) {
    extractor->Stop();
    extractor->Wait();
  }
  if (writer_ != nullptr) {
    writer_->Stop();
    writer_->Wait();
  }
}

// Looks for the mask of the image's camera configuration first and uses the common mask otherwise.
// The result may be null, meaning no mask; the bitmap is shared between images, not copied.
std::shared_ptr<Bitmap> FeatureExtractorController::GetCameraMask(
    const std::string& image_name) const {
  const auto config = reader_options_.image_camera_configs.find(image_name);
  if (config != reader_options_.image_camera_configs.end()) {
    const auto mask = camera_masks_.find(config->second);
    if (mask != camera_masks_.end()) return mask->second;
  }
  return camera_mask_;
}

void FeatureExtractorController::Run() {
  PrintHeading1("Feature extraction");
  Timer run_timer;
  run_timer.Start();

  for (auto& resizer : resizers_) resizer->Start();
  for (auto& extractor : extractors_) extractor->Start();
  writer_->Start();

  bool setup_valid = true;
  for (auto& extractor : extractors_) {
    // CheckValidSetup stands on the left of && so that it is called for every extractor. The other
    // way round, the first failure would skip waiting for the rest.
    setup_valid = extractor->CheckValidSetup() && setup_valid;
  }
  if (!setup_valid) {
    // No image is read; the threads already running wait on their queues
    // and are released and joined here.
    failed_ = true;
    StopPipeline();
    return;
  }

  const bool resize = sift_options_.max_image_size > 0;
  try {
    while (image_reader_->NextIndex() < image_reader_->NumImages()) {
      if (IsStopped()) {
        // Images not yet resized or extracted are dropped. Clearing the queues keeps the waits
        // after the loop from blocking on jobs that no thread will take, while the writer queue
        // stays open so that finished images are still stored.
        resizer_queue_->Stop();
        extractor_queue_->Stop();
        resizer_queue_->Clear();
        extractor_queue_->Clear();
        break;
      }

      ImageData data;
      // Taken before the call to Next, which moves the reader on. The writer restores the reading
      // order from this number.
      data.index = image_reader_->NextIndex();
      try {
        data.status = image_reader_->Next(&data.rig, &data.camera, &data.image, &data.pose_prior,
                                          &data.bitmap, &data.mask);
      } catch (const std::exception& e) {
        LOG(ERROR) << "Failed to read the next image: " << e.what();
        data.status = ImageReader::Status::FAILURE;
      }
      if (data.status == ImageReader::Status::SUCCESS) {
        data.camera_mask = GetCameraMask(data.image.Name());
      } else {
        // A refused image still goes through the pipeline for its index and its log line, but its
        // pixels are no longer needed.
        data.bitmap = Bitmap();
        data.mask = Bitmap();
      }

      if (resize) {
        THROW_CHECK(resizer_queue_->Push(std::move(data)));
      } else {
        THROW_CHECK(extractor_queue_->Push(std::move(data)));
      }
    }
  } catch (const std::exception& e) {
    // Reached, for example, when a queue refuses a job and THROW_CHECK throws. The remaining
    // stages are stopped rather than drained.
    LOG(ERROR) << "Feature extraction stopped: " << e.what();
    failed_ = true;
    StopPipeline();
    return;
  }

  // The stages are drained front to back. Joining the resizers matters before the extractor queue
  // is waited on: a thread may have taken the last job and not pushed it yet, and stopping the
  // next queue too early would lose that image.
  resizer_queue_->Wait();
  resizer_queue_->Stop();
  for (auto& resizer : resizers_) resizer->Wait();

  extractor_queue_->Wait();
  extractor_queue_->Stop();
  for (auto& extractor : extractors_) extractor->Wait();

  writer_queue_->Wait();
  writer_queue_->Stop();
  writer_->Wait();

  // A run in which every image was refused stored nothing: that is a failure,
  // not a success (a run where only some images fail still succeeds).
  if (!IsStopped() && image_reader_->NumImages() > 0 && writer_->NumImagesWithFeatures() == 0) {
    LOG(ERROR) << FormatString("Feature extraction failed: none of the %zu images could be used",
                               image_reader_->NumImages());
    failed_ = true;
  }

  // The writer has been joined, so none of its transactions is still open.
  database_->CheckpointWal();
  run_timer.PrintMinutes();
  // The extractors were released on their own threads, which were joined above, so none of them
  // still uses the Vulkan instance.
  gpusift_unloadVulkan();
}

////////////////////////////////////////////////////////////////////////////////
// FeatureImporterController
////////////////////////////////////////////////////////////////////////////////

FeatureImporterController::FeatureImporterController(const std::filesystem::path& database_path,
                                                     const ImageReaderOptions& reader_options,
                                                     const std::filesystem::path& import_path)
    : database_path_(database_path), reader_options_(reader_options), import_path_(import_path) {}

// Joins the thread before the options and paths that Import reads are destroyed.
FeatureImporterController::~FeatureImporterController() {
  Stop();
  Wait();
}

void FeatureImporterController::Run() {
  try {
    Import();
  } catch (const std::exception& e) {
    // Only the set-up of the database and the reader can end up here.
    LOG(ERROR) << "Feature import failed: " << e.what();
    failed_ = true;
  }
}

// Handles one image at a time: read its header data, look for its feature file, store both.
// Problems with a single image are logged and skipped; a missing import directory fails the run.
void FeatureImporterController::Import() {
  PrintHeading1("Feature import");
  Timer run_timer;
  run_timer.Start();

  if (!ExistsDir(import_path_)) {
    LOG(ERROR) << "Import directory does not exist.";
    failed_ = true;
    return;
  }

  Database database(database_path_);
  ImageReader image_reader(reader_options_, &database);

  while (image_reader.NextIndex() < image_reader.NumImages()) {
    if (IsStopped()) break;
    LOG(INFO) << FormatString("Processing file [%zu/%zu]", image_reader.NextIndex() + 1,
                              image_reader.NumImages());

    Rig rig;
    Camera camera;
    Image image;
    PosePrior pose_prior;
    Bitmap bitmap;
    ImageReader::Status status = ImageReader::Status::FAILURE;
    try {
      // No mask is requested, since imported keypoints are stored as the text file gives them,
      // without filtering or rescaling.
      status = image_reader.Next(&rig, &camera, &image, &pose_prior, &bitmap, nullptr);
    } catch (const std::exception& e) {
      LOG(ERROR) << "Failed to read the next image: " << e.what();
      continue;
    }
    if (status != ImageReader::Status::SUCCESS) continue;

    const std::filesystem::path path = import_path_ / (image.Name() + ".txt");
    if (!ExistsFile(path)) {
      LOG(INFO) << "SKIP: No features found at " << Quoted(path);
      continue;
    }

    // The camera is left out because WriteImageData does not read it.
    ImageData data;
    data.status = status;
    data.rig = std::move(rig);
    data.image = std::move(image);
    data.pose_prior = std::move(pose_prior);
    try {
      // The file is parsed completely before WriteImageData opens its transaction, so a malformed
      // file leaves the database untouched.
      ReadSiftFeaturesText(path, &data.keypoints, &data.descriptors);
      internal::WriteImageData(&database, &data);
    } catch (const std::exception& e) {
      // The image keeps no features; the import goes on with the next one.
      LOG(ERROR) << data.image.Name() << " Failed to import the features at " << Quoted(path)
                 << ": " << e.what();
    }
  }

  run_timer.PrintMinutes();
}

////////////////////////////////////////////////////////////////////////////////
// Stage steps
////////////////////////////////////////////////////////////////////////////////

namespace internal {

// Null stands for "no mask", whether none was configured or the file could not be used. An
// unusable mask is logged and does not stop the run.
std::shared_ptr<Bitmap> LoadCameraMask(const std::filesystem::path& path) {
  if (path.empty()) return nullptr;
  if (!ExistsFile(path)) {
    LOG(ERROR) << "Mask at " << Quoted(path) << " does not exist.";
    return nullptr;
  }
  auto mask = std::make_shared<Bitmap>();
  if (!mask->Read(path.string(), /*as_rgb=*/false)) {
    LOG(ERROR) << "Failed to read invalid mask file at: " << Quoted(path)
               << ". No mask is going to be used.";
    return nullptr;
  }
  return mask;
}

// Drops keypoints that fall on a zero mask pixel or outside the mask. The keypoints must already
// be in the pixel coordinates of the mask.
void MaskKeypoints(const Bitmap& mask, FeatureKeypoints* keypoints,
                   FeatureDescriptors* descriptors) {
  const int width = mask.Width();
  const int height = mask.Height();
  const int channels = mask.Channels();
  const std::vector<uint8_t>& pixels = mask.RowMajorData();
  KeepKeypoints(
      [&](size_t i) {
        // With any other channel count, no keypoint is kept. For three channels the lookup below
        // tests the first channel alone.
        if (channels != 1 && channels != 3) return false;
        const FeatureKeypoint& keypoint = (*keypoints)[i];
        // Truncation toward zero: -0.5 lands in column 0.
        const float fx = std::trunc(keypoint.x);
        const float fy = std::trunc(keypoint.y);
        // The range is tested on the floats, before the casts, because converting a negative or
        // too large float to size_t is undefined. Writing it as a negated "inside" test also drops
        // NaN, for which each comparison is false.
        if (!(fx >= 0 && fy >= 0 && fx < static_cast<float>(width) &&
              fy < static_cast<float>(height))) {
          return false;
        }
        const size_t x = static_cast<size_t>(fx);
        const size_t y = static_cast<size_t>(fy);
        // In a one-channel mask 10 pixels wide, a keypoint at (3.7, 2.2) reads index 2 * 10 + 3 =
        // 23.
        return pixels[(y * static_cast<size_t>(width) + x) * static_cast<size_t>(channels)] != 0;
      },
      keypoints, descriptors);
}

// Shrinks the bitmap so that its longer side fits the limit, and does not enlarge. For a limit of
// 1600, 4000x3000 gives a scale of 0.4 and 1600x1200. Camera and masks keep the full size, and
// ExtractImageData scales the keypoints back to it.
void ResizeImageData(int max_image_size, ImageData* data) {
  if (data->status != ImageReader::Status::SUCCESS) return;
  const int width = data->bitmap.Width();
  const int height = data->bitmap.Height();
  if (width <= max_image_size && height <= max_image_size) return;
  const double scale = static_cast<double>(max_image_size) / std::max(width, height);
  const int new_width = static_cast<int>(width * scale);
  const int new_height = static_cast<int>(height * scale);
  data->bitmap.Rescale(new_width, new_height);
}

// Turns a bitmap into filtered keypoints in camera pixels. The order matters: rescaling comes
// first, since the latitude limit and both masks work in full-size coordinates. An image that
// arrives with a failure skips to the clean-up.
void ExtractImageData(FeatureExtractor* extractor, double sphere_max_latitude_deg,
                      ImageData* data) {
  if (data->status == ImageReader::Status::SUCCESS) {
    bool extracted = false;
    try {
      extracted = extractor->Extract(data->bitmap, &data->keypoints, &data->descriptors);
      // Never store descriptors that do not belong row by row to the
      // keypoints.
      extracted = extracted &&
                  static_cast<size_t>(data->descriptors.rows()) == data->keypoints.size() &&
                  (data->keypoints.empty() || data->descriptors.cols() == 128);
    } catch (const std::exception& e) {
      LOG(ERROR) << data->image.Name() << " " << e.what();
      extracted = false;
    }

    if (extracted) {
      const Camera& camera = data->camera;
      if (static_cast<uint64_t>(data->bitmap.Width()) != camera.width ||
          static_cast<uint64_t>(data->bitmap.Height()) != camera.height) {
        // Separate factors, because the resizer truncates each side on its own. From 4000x3000 to
        // 1600x1200 both are 2.5, and (100, 200) becomes (250, 500).
        const float scale_x =
            static_cast<float>(camera.width) / static_cast<float>(data->bitmap.Width());
        const float scale_y =
            static_cast<float>(camera.height) / static_cast<float>(data->bitmap.Height());
        for (FeatureKeypoint& keypoint : data->keypoints) keypoint.Rescale(scale_x, scale_y);
      }

      // A limit of 90 degrees or more covers the whole sphere, so the filter is skipped.
      if (camera.model_id == CameraModelId::kSphereCamera && sphere_max_latitude_deg < 90) {
        const double cx = camera.PrincipalPointX();
        const double cy = camera.PrincipalPointY();
        // Twice the principal point gives the image size when it is centred, and the larger side
        // stands for 360 degrees. With cx 1000 and cy 500, d is 2000, and a keypoint at y 900 has
        // latitude 400 / 2000 * 360 = 72 degrees.
        const double d = std::max(2 * cx, 2 * cy);
        if (d > 0) {
          KeepKeypoints(
              [&](size_t i) {
                return std::abs((data->keypoints[i].y - cy) / d) * 360 <= sphere_max_latitude_deg;
              },
              &data->keypoints, &data->descriptors);
        }
      }

      // Both masks apply one after the other, so a keypoint has to pass the camera mask and the
      // image's own mask.
      if (data->camera_mask != nullptr) {
        MaskKeypoints(*data->camera_mask, &data->keypoints, &data->descriptors);
      }
      if (!data->mask.IsEmpty()) {
        MaskKeypoints(data->mask, &data->keypoints, &data->descriptors);
      }
    } else {
      data->status = ImageReader::Status::FAILURE;
      data->keypoints.clear();
      data->descriptors.resize(0, 128);
    }
  }

  // Frees the pixels on success and failure alike, so images held back by the writer carry just
  // their features.
  data->bitmap = Bitmap();
  data->mask = Bitmap();
  data->camera_mask.reset();
}

// Takes one image and returns those whose turn has come. If 0 is next and 1 is held, pushing 1
// again is not needed: pushing 0 returns 0 and 1 and makes 2 the next index. Pushing 3 then
// returns nothing until 2 arrives.
void ReadingOrder::Push(ImageData data, std::vector<ImageData>* ready) {
  ready->clear();
  const size_t index = data.index;
  held_.emplace(index, std::move(data));
  for (auto next = held_.find(next_index_); next != held_.end(); next = held_.find(next_index_)) {
    ready->push_back(std::move(next->second));
    held_.erase(next);
    ++next_index_;
  }
}

// Gives up waiting for missing indices and hands over the images held behind them. Meant for the
// end of the input, as next_index_ is not moved.
std::vector<ImageData> ReadingOrder::TakeHeld() {
  std::vector<ImageData> held;
  for (auto& [index, data] : held_) held.push_back(std::move(data));
  held_.clear();
  return held;
}

// Stores one image with its features in a single transaction, so an exception leaves neither
// behind. Both checks come before the transaction starts and throw without touching the database.
void WriteImageData(Database* database, ImageData* data) {
  THROW_CHECK(data->status == ImageReader::Status::SUCCESS);
  THROW_CHECK_EQ(static_cast<size_t>(data->descriptors.rows()), data->keypoints.size());
  DatabaseTransaction transaction(database);
  ImageReader::WriteNewImage(database, data->rig, &data->image, &data->pose_prior);
  // The id is read after WriteNewImage, which receives the image by pointer; the features are
  // stored under this id.
  const image_t image_id = data->image.ImageId();
  // Keypoints and descriptors are checked separately, and whatever the database already holds for
  // this image is kept rather than replaced.
  if (!database->ExistsKeypoints(image_id)) {
    database->WriteKeypoints(image_id, data->keypoints);
  }
  if (!database->ExistsDescriptors(image_id)) {
    database->WriteDescriptors(image_id, data->descriptors);
  }
}

// Builds a single line with a JSON object after the prefix, for example QUENDAR: {"current_image":
// 3, "total_images": 10, "features_per_image": 512}. A failed image reports 0 features.
std::string FormatExtractionProgress(size_t current_image, size_t total_images,
                                     size_t features_per_image) {
  return FormatString(
      "QUENDAR: {\"current_image\": %zu, \"total_images\": %zu, \"features_per_image\": %zu}",
      current_image, total_images, features_per_image);
}

}  // namespace internal
}  // namespace sfmkit
