// The database side of the vocabulary-tree commands: training descriptors
// for building a visual index, the image lists of retrieval, and the
// features of one image in the form the visual index takes.
#pragma once

#include <string>
#include <vector>

#include "sfmkit/feature/types.h"
#include "sfmkit/retrieval/visual_index.h"
#include "sfmkit/scene/database.h"
#include "sfmkit/scene/image.h"

namespace sfmkit {

// The descriptors (bytes as floats, one row each) of every image of the
// database, or of `max_num_images` images drawn at random with the engine's
// generator when that is not negative. Throws std::invalid_argument when
// `max_num_images` exceeds the number of images or the stored row counts
// disagree with the descriptors read.
VisualIndexDescriptors LoadDatabaseDescriptors(const std::string& database_path,
                                               int max_num_images);

// All images of the database (an empty path) or the images named in the
// list file (one name per line, trimmed, empty lines dropped), in list
// order. Throws std::invalid_argument for an unreadable list or a name the
// database does not hold.
std::vector<Image> ReadIndexImageList(const std::string& list_path, Database* database);

// The image's keypoints and descriptors as floats; with max_num_features
// above 0 and below the feature count, reduced by SelectKeypointsByGrid.
void ReadRetrievalFeatures(const Database& database, image_t image_id, int max_num_features,
                           FeatureKeypoints* keypoints, VisualIndexDescriptors* descriptors);

}  // namespace sfmkit
