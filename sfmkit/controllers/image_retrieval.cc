/*
 * Loads images, keypoints and descriptors from the database and converts byte descriptors to the
 * float rows of the visual index. Training descriptors are gathered in two passes: the rows are
 * counted first, then copied into one matrix of that size. The other two functions serve
 * retrieval, one choosing the images and one reading the features of a single image.
 */
#include "sfmkit/controllers/image_retrieval.h"

#include <cstdint>
#include <filesystem>
#include <numeric>

#include "sfmkit/feature/utils.h"
#include "sfmkit/math/random.h"
#include "sfmkit/util/file.h"
#include "sfmkit/util/logging.h"

namespace sfmkit {

VisualIndexDescriptors LoadDatabaseDescriptors(const std::string& database_path,
                                               const int max_num_images) {
  Database database(database_path);
  DatabaseTransaction transaction(&database);
  const std::vector<Image> images = database.ReadAllImages();

  std::vector<size_t> image_idxs;
  int64_t num_descriptors = 0;
  if (max_num_images < 0) {
    image_idxs.resize(images.size());
    std::iota(image_idxs.begin(), image_idxs.end(), size_t{0});
    // The stored row counts size the matrix once, before descriptors are read; the final check
    // compares them with what was really copied.
    num_descriptors = database.SumColumn("rows", "descriptors");
  } else {
    // Has to precede the copy below, which would run past the end of the index list for a larger
    // count.
    THROW_CHECK_LE(max_num_images, images.size());
    std::vector<size_t> all_idxs(images.size());
    std::iota(all_idxs.begin(), all_idxs.end(), size_t{0});
    // The first max_num_images places are what is used: for 2 of 5 images, entries 0 and 1 of the
    // shuffled list.
    Shuffle(static_cast<uint32_t>(max_num_images), &all_idxs);
    image_idxs.assign(all_idxs.begin(), all_idxs.begin() + max_num_images);
    for (const size_t idx : image_idxs) {
      num_descriptors += database.NumDescriptorsForImage(images[idx].ImageId());
    }
  }

  VisualIndexDescriptors descriptors(num_descriptors, 128);
  int64_t descriptor_row = 0;
  for (const size_t idx : image_idxs) {
    const FeatureDescriptors image_descriptors = database.ReadDescriptors(images[idx].ImageId());
    // Skipped before the column check, since an empty matrix need not have 128 columns.
    if (image_descriptors.rows() == 0) continue;
    THROW_CHECK_EQ(image_descriptors.cols(), 128);
    // Checked before the copy, so a count that is too low cannot lead to writing past the matrix.
    THROW_CHECK_LE(descriptor_row + image_descriptors.rows(), num_descriptors);
    descriptors.middleRows(descriptor_row, image_descriptors.rows()) =
        image_descriptors.cast<float>();
    descriptor_row += image_descriptors.rows();
  }
  // A smaller sum would leave uninitialised rows at the end of the matrix.
  THROW_CHECK_EQ(descriptor_row, num_descriptors);
  return descriptors;
}

std::vector<Image> ReadIndexImageList(const std::string& list_path, Database* database) {
  if (list_path.empty()) return database->ReadAllImages();
  if (!std::filesystem::is_regular_file(list_path)) {
    THROW_ERROR() << "Image list file does not exist: " << list_path;
  }
  DatabaseTransaction transaction(database);
  std::vector<Image> images;
  for (const std::string& name : ReadTextFileLines(list_path)) {
    const std::optional<Image> image = database->ReadImageWithName(name);
    if (!image.has_value()) {
      THROW_ERROR() << "Image " << name << " of " << list_path << " does not exist in the database.";
    }
    THROW_CHECK_NE(image->ImageId(), kInvalidImageId);
    images.push_back(*image);
  }
  return images;
}

void ReadRetrievalFeatures(const Database& database, const image_t image_id,
                           const int max_num_features, FeatureKeypoints* keypoints,
                           VisualIndexDescriptors* descriptors) {
  *keypoints = Database::ReadKeypointsBlob(database.ReadKeypoints(image_id));
  FeatureDescriptors bytes = database.ReadDescriptors(image_id);
  // Zero or a negative number means no limit. The keypoints and descriptors are reduced together,
  // so row i of both still belongs to the same feature.
  if (max_num_features > 0 && static_cast<Eigen::Index>(max_num_features) < bytes.rows()) {
    SelectKeypointsByGrid(keypoints, &bytes, static_cast<size_t>(max_num_features));
  }
  *descriptors = bytes.cast<float>();
}

}  // namespace sfmkit
