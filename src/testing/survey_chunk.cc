/*
 * Writes a synthetic survey to disk and describes it in a chunk record. The survey files come
 * first, because the record is filled from the paths the writer returns; the same record is then
 * saved as chunk.json and handed to the caller.
 */
#include "src/testing/survey_chunk.h"

#include <fstream>
#include <stdexcept>

#include "sfmkit/testing/synthetic_survey.h"

namespace corvane::testing {

namespace fs = std::filesystem;

common::ProjectChunk write_survey_chunk(const fs::path& folder, const SurveyChunkOptions& options) {
  sfmkit::SyntheticSurveyOptions survey_options;
  survey_options.ground_slope = options.ground_slope;
  survey_options.checker_size = options.checker_size;
  const sfmkit::SyntheticSurvey survey = sfmkit::SyntheticSurvey::Make(survey_options);
  const fs::path dense = folder / "dense";
  const sfmkit::SyntheticSurveyFiles files =
      sfmkit::WriteSyntheticSurvey(survey, sfmkit::SurveyCloudOptions{}, dense);
  std::error_code ignored;
  // The error code overload keeps a sidecar that is already absent from being a failure.
  if (!options.visibility) fs::remove(files.dense_ply.string() + ".vis", ignored);

  common::ProjectChunk chunk;
  chunk.chunk_name = "Survey";
  chunk.chunk_path = folder.string();
  chunk.image_origin_path = files.images.string();
  common::GeoreferenceInfo& geo = chunk.georeference_info;
  geo.is_georeferenced = true;
  geo.is_dense_reconstructed = true;
  geo.dense_reconstruction_enu_ply_file_path = files.dense_ply.string();
  geo.dense_enu_dir_path = dense.string();
  geo.sparse_enu_dir_path = files.sparse.string();
  // The origin is read from the options that made the survey, so the record and the cloud agree.
  geo.enu_geo_origin = {survey_options.origin.x(), survey_options.origin.y(),
                        survey_options.origin.z()};
  auto text = chunk.to_pretty_json();
  if (!text) throw std::runtime_error("chunk record: " + text.error());
  std::ofstream out(folder / "chunk.json", std::ios::binary | std::ios::trunc);
  out << *text << "\n";
  // Closed before the check so that a failed flush is seen too.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + (folder / "chunk.json").string());
  return chunk;
}

}  // namespace corvane::testing
