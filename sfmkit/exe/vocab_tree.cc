/*
 * Handlers for training a visual index, querying it, and matching the image pairs it proposes.
 * Each parses its options through `ParseWithExistingDatabase` and returns 1 before doing any work
 * if that fails. Training loads descriptors from the database, builds the visual words and writes
 * the index file. Retrieval reads such a file, adds the database images it lacks, then saves the
 * filled index, logs query results, or both. Matching passes the index path to a controller that
 * runs on its own and reports failure when it ends.
 */
#include "sfmkit/exe/vocab_tree.h"

#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "sfmkit/controllers/feature_matching.h"
#include "sfmkit/controllers/image_retrieval.h"
#include "sfmkit/controllers/option_manager.h"
#include "sfmkit/exe/database.h"
#include "sfmkit/retrieval/visual_index.h"
#include "sfmkit/scene/database.h"
#include "sfmkit/util/logging.h"
#include "sfmkit/util/misc.h"

namespace sfmkit {

int RunVocabTreeBuilder(int argc, char** argv) {
  std::filesystem::path vocab_tree_path;
  VisualIndex::BuildOptions build_options;
  // Limits how many images supply descriptors. It may not exceed the number of images in the
  // database: asking for 7 of 6 fails a check while loading.
  int max_num_images = -1;
  OptionManager options;
  options.AddDatabaseOptions();
  options.AddRequiredOption("vocab_tree_path", &vocab_tree_path);
  options.AddDefaultOption("num_visual_words", &build_options.num_visual_words);
  options.AddDefaultOption("num_iterations", &build_options.num_iterations);
  options.AddDefaultOption("num_checks", &build_options.num_checks);
  options.AddDefaultOption("num_threads", &build_options.num_threads);
  options.AddDefaultOption("num_rounds", &build_options.num_rounds);
  options.AddDefaultOption("max_num_images", &max_num_images);
  if (!ParseWithExistingDatabase(options, argc, argv)) return 1;

  LOG(INFO) << "Loading descriptors...";
  const VisualIndexDescriptors descriptors =
      LoadDatabaseDescriptors(options.database_path->string(), max_num_images);
  LOG(INFO) << "=> Loaded a total of " << descriptors.rows() << " descriptors";
  // Stopping here, before the index is created, means that a database without features leaves no
  // file at `vocab_tree_path`.
  if (descriptors.size() == 0) {
    LOG(ERROR) << "The database " << options.database_path->string()
               << " holds no descriptors to build a vocabulary tree from; extract or import "
                  "features first.";
    return 1;
  }

  std::unique_ptr<VisualIndex> visual_index = VisualIndex::Create(128, 64);
  LOG(INFO) << "Building index for visual words...";
  visual_index->Build(build_options, descriptors);
  LOG(INFO) << "=> Quantized descriptor space using " << visual_index->NumVisualWords()
            << " visual words";
  LOG(INFO) << "Saving index to file...";
  // Written last, once training is complete, so an error during the build does not touch an index
  // already at this path.
  visual_index->Write(vocab_tree_path.string());
  return 0;
}

// Works in a fixed order: read the index, choose the images, add those not yet indexed, prepare,
// save, query. The same `max_num_features` limit applies to indexed and query images.
int RunVocabTreeRetriever(int argc, char** argv) {
  std::filesystem::path vocab_tree_path;
  std::string database_image_list_path;
  std::string query_image_list_path;
  std::string output_index_path;
  VisualIndex::QueryOptions query_options;
  int max_num_features = -1;
  OptionManager options;
  options.AddDatabaseOptions();
  options.AddRequiredOption("vocab_tree_path", &vocab_tree_path);
  options.AddDefaultOption("database_image_list_path", &database_image_list_path);
  options.AddDefaultOption("query_image_list_path", &query_image_list_path);
  options.AddDefaultOption("output_index_path", &output_index_path);
  options.AddDefaultOption("num_images", &query_options.max_num_images);
  options.AddDefaultOption("num_neighbors", &query_options.num_neighbors);
  options.AddDefaultOption("num_checks", &query_options.num_checks);
  options.AddDefaultOption("num_threads", &query_options.num_threads);
  options.AddDefaultOption("num_images_after_verification",
                           &query_options.num_images_after_verification);
  options.AddDefaultOption("max_num_features", &max_num_features);
  if (!ParseWithExistingDatabase(options, argc, argv)) return 1;

  // Indexing has its own fixed settings. The command's `num_neighbors` and `num_checks` options
  // act on queries alone; only the thread count is shared.
  VisualIndex::IndexOptions index_options;
  index_options.num_neighbors = 1;
  index_options.num_checks = 64;
  index_options.num_threads = query_options.num_threads;

  std::unique_ptr<VisualIndex> visual_index = VisualIndex::Read(vocab_tree_path.string());
  Database database(*options.database_path);

  // With an empty list path this gives every image of the database.
  const std::vector<Image> database_images =
      ReadIndexImageList(database_image_list_path, &database);
  // Three cases: a query list selects its images; with neither a list nor an output path, all
  // database images are queried; with only an output path the vector stays empty and the run just
  // fills and saves the index.
  std::vector<Image> query_images;
  if (!query_image_list_path.empty()) {
    query_images = ReadIndexImageList(query_image_list_path, &database);
  } else if (output_index_path.empty()) {
    query_images = database.ReadAllImages();
  }

  for (size_t i = 0; i < database_images.size(); ++i) {
    // Logged before the skip below, so the counter covers all selected images, including those the
    // index already holds.
    LOG(INFO) << FormatString("Indexing image [%zu/%zu]", i + 1, database_images.size());
    const image_t image_id = database_images[i].ImageId();
    // Makes it possible to pass in an index saved by an earlier run: its images are not added
    // twice. They are recognised by id, not by name.
    if (visual_index->IsImageIndexed(static_cast<int>(image_id))) continue;
    FeatureKeypoints keypoints;
    VisualIndexDescriptors descriptors;
    ReadRetrievalFeatures(database, image_id, max_num_features, &keypoints, &descriptors);
    visual_index->Add(index_options, static_cast<int>(image_id), keypoints, descriptors);
  }
  // Runs once, after the last `Add` and before the index is saved or queried; images added later
  // would not be covered by it.
  visual_index->Prepare();

  // Saved before the queries, so the filled index is on disk even if a query fails.
  if (!output_index_path.empty()) visual_index->Write(output_index_path);

  if (!query_images.empty()) {
    // Results are named from the database images; an index read from a file
    // may also hold images of another database.
    std::unordered_map<int, std::string> image_names;
    for (const Image& image : database_images) {
      // The key is the same cast id that was given to `Add`, so it can be compared with the ids in
      // the scores.
      image_names.emplace(static_cast<int>(image.ImageId()), image.Name());
    }
    for (size_t i = 0; i < query_images.size(); ++i) {
      const Image& query_image = query_images[i];
      LOG(INFO) << FormatString("Querying for image %s [%zu/%zu]", query_image.Name().c_str(),
                                i + 1, query_images.size());
      FeatureKeypoints keypoints;
      VisualIndexDescriptors descriptors;
      ReadRetrievalFeatures(database, query_image.ImageId(), max_num_features, &keypoints,
                            &descriptors);
      std::vector<ImageScore> image_scores;
      visual_index->QueryWithVerification(query_options, keypoints, descriptors, &image_scores);
      for (const ImageScore& image_score : image_scores) {
        // An id without a name is still logged. For example, if the index holds images 1 to 6 but
        // the image list names only image 1, a hit on image 3 shows the placeholder text.
        const auto name = image_names.find(image_score.image_id);
        LOG(INFO) << FormatString(
            "  image_id=%d, image_name=%s, score=%f", image_score.image_id,
            name != image_names.end() ? name->second.c_str() : "(not a database image)",
            static_cast<double>(image_score.score));
      }
    }
  }
  database.Close();
  return 0;
}

int RunVocabTreeMatcher(int argc, char** argv) {
  OptionManager options;
  options.AddDatabaseOptions();
  options.AddVocabTreeMatchingOptions();
  if (!ParseWithExistingDatabase(options, argc, argv)) return 1;
  // The matching options do not mark this path as required, so it is checked by hand. The check
  // comes after parsing, so a missing database is reported first when both are wrong.
  if (options.vocab_tree_matching->vocab_tree_path.empty()) {
    LOG(ERROR) << "--VocabTreeMatching.vocab_tree_path is required: the vocabulary tree to "
                  "match with (see vocab_tree_builder).";
    return 1;
  }
  auto matcher = CreateVocabTreeFeatureMatcher(*options.vocab_tree_matching,
                                               *options.sift_matching, *options.two_view_geometry,
                                               options.database_path->string());
  // `Start` launches the work and `Wait` blocks until it ends; `Failed` is read only after that,
  // when the result is final.
  matcher->Start();
  matcher->Wait();
  // An error inside the controller, such as an unreadable index file, reaches the caller only
  // through this flag.
  return matcher->Failed() ? 1 : 0;
}

}  // namespace sfmkit
