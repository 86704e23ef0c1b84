// The registry of one engine command's options.
//
// The manager owns one record of every option group, filled with the group's
// defaults, and a command-line parser. A command registers the groups it
// needs and its own options, calls Parse once and then reads the records. An
// option is "--<Group>.<field>" followed by exactly one value. Copies of a
// manager share its paths, records and parser.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "sfmkit/controllers/image_reader.h"
#include "sfmkit/estimators/bundle_adjustment.h"
#include "sfmkit/estimators/two_view_geometry.h"
#include "sfmkit/feature/pairing.h"
#include "sfmkit/feature/sift.h"
#include "sfmkit/mvs/patch_match_options.h"

namespace CLI {
class App;
}  // namespace CLI

namespace sfmkit {

struct ClothGroundFilterOptions;
namespace mvs {
struct MeshSimplificationOptions;
}  // namespace mvs

namespace mvs {
struct MeshTextureMappingOptions;
struct StereoFusionOptions;
}  // namespace mvs

namespace mvs {
struct DelaunayMeshingOptions;
}  // namespace mvs

class OptionManager {
 public:
  // Builds the records with their defaults, routes log lines to standard
  // error and registers "random_seed" and "log_to_stderr".
  OptionManager();

  std::shared_ptr<std::filesystem::path> database_path;
  std::shared_ptr<std::filesystem::path> image_path;

  std::shared_ptr<ImageReaderOptions> image_reader;
  std::shared_ptr<SiftExtractionOptions> sift_extraction;
  std::shared_ptr<SiftMatchingOptions> sift_matching;
  std::shared_ptr<TwoViewGeometryOptions> two_view_geometry;
  std::shared_ptr<ExhaustiveMatchingOptions> exhaustive_matching;
  std::shared_ptr<SequentialMatchingOptions> sequential_matching;
  std::shared_ptr<VocabTreeMatchingOptions> vocab_tree_matching;
  std::shared_ptr<SpatialMatchingOptions> spatial_matching;
  std::shared_ptr<TransitiveMatchingOptions> transitive_matching;
  // Set by the command that imports pairs; no command-line options.
  std::shared_ptr<ImagePairsMatchingOptions> image_pairs_matching;
  std::shared_ptr<BundleAdjustmentOptions> bundle_adjustment;
  // Stereo fusion; its bounding box has no command-line option.
  std::shared_ptr<mvs::StereoFusionOptions> stereo_fusion;
  // Dense patch-match stereo; checked by its command, not by Check.
  std::shared_ptr<mvs::PatchMatchOptions> patch_match_stereo;
  std::shared_ptr<mvs::MeshSimplificationOptions> mesh_simplification;
  // Delaunay meshing; checked by the meshing itself.
  std::shared_ptr<mvs::DelaunayMeshingOptions> delaunay_meshing;
  // Read by the command that textures meshes; not checked by Check().
  std::shared_ptr<mvs::MeshTextureMappingOptions> mesh_texture_mapping;

  std::shared_ptr<CLI::App> app;

  // Group registrations; each runs at most once per manager.
  void AddLogOptions();
  void AddRandomOptions();
  void AddDatabaseOptions();
  void AddImageOptions();
  // ImageReader and SiftExtraction groups.
  void AddExtractionOptions();
  // SiftMatching and TwoViewGeometry groups.
  void AddMatchingOptions();
  // Each of these registers the matching groups first.
  void AddExhaustiveMatchingOptions();
  void AddSequentialMatchingOptions();
  void AddVocabTreeMatchingOptions();
  void AddSpatialMatchingOptions();
  void AddTransitiveMatchingOptions();
  // The BundleAdjustment group: five solver settings, then the record's own.
  void AddBundleAdjustmentOptions();
  // The StereoFusion group: the fusion record's twelve options.
  void AddStereoFusionOptions();
  // The PatchMatchStereo group: 57 options "PatchMatchStereo.<field>".
  void AddPatchMatchStereoOptions();
  // The MeshSimplification group of the mesh simplifier.
  void AddMeshSimplificationOptions();
  // The DelaunayMeshing group: "DelaunayMeshing.<field>" for the eight
  // fields of the meshing record.
  void AddDelaunayMeshingOptions();
  // The terrain filter's options "--dtm_cloth_resolution", "--dtm_rigidness",
  // "--dtm_time_step", "--dtm_class_threshold", "--dtm_max_iterations" and
  // "--dtm_slope_smooth", bound to the fields of `options` with their
  // current values as defaults. Nothing is validated here; the gap width
  // is left to the commands that offer it.
  void AddDtmOptions(ClothGroundFilterOptions* options);
  // The MeshTextureMapping group: the fifteen fields of the texture
  // mapping record, in the record's order.
  void AddMeshTextureMappingOptions();

  // One option "--<name>" bound to a variable the caller owns; the value is
  // assigned only when it converts to the variable's type.
  void AddDefaultOption(const std::string& name, std::string* option,
                        const std::string& help_text = "");
  void AddDefaultOption(const std::string& name, std::filesystem::path* option,
                        const std::string& help_text = "");
  void AddDefaultOption(const std::string& name, int32_t* option,
                        const std::string& help_text = "");
  void AddDefaultOption(const std::string& name, uint64_t* option,
                        const std::string& help_text = "");
  void AddDefaultOption(const std::string& name, double* option,
                        const std::string& help_text = "");
  void AddDefaultOption(const std::string& name, bool* option,
                        const std::string& help_text = "");
  // A path option that must be given.
  void AddRequiredOption(const std::string& name, std::filesystem::path* option,
                         const std::string& help_text = "");
  // An integer option that must be given.
  void AddRequiredOption(const std::string& name, int32_t* option,
                         const std::string& help_text = "");

  // Refuses, when the command line is parsed, a value of "--<name>" below
  // `minimum`; the parse error names the option and the value.
  void AddMinimumCheck(const std::string& name, double minimum);

  // Sets the paths to empty and the records to their defaults.
  void ResetOptions();

  // Validates the registered paths and every record of the feature and
  // bundle-adjustment groups; logs the first failure and the option it
  // concerns.
  bool Check();

  // For a record that its command checks after parsing (the dense groups):
  // true when `passed`, which is the record's Check(); otherwise logs the
  // option as ReportInvalidOption does, then "Invalid options provided.".
  bool CheckGroup(bool passed, const std::string& prefix) const;

  // After a record's Check returned false: logs at ERROR "Invalid value for
  // --<prefix><field>: ..." for the option whose field the last failed
  // option check named (`prefix` is e.g. "StereoFusion."), or the failed
  // check alone when it names no option of this manager.
  void ReportInvalidOption(const std::string& prefix) const;

  // Parses the command line (argv[0] is the command name). A help request
  // logs the version, prints the options with their types and defaults to
  // standard output and ends the process with status 0. Returns false after
  // one ERROR line when an argument is not understood (the recognised
  // options keep the values they were given), when a floating-point value is
  // NaN, or when Check fails.
  bool Parse(int argc, char** argv);

 private:
  // The checks of the database and image paths (CHECK_OPTION form).
  bool CheckDatabasePath() const;
  bool CheckImagePath() const;

  bool added_log_options_ = false;
  bool added_random_options_ = false;
  bool added_database_options_ = false;
  bool added_image_options_ = false;
  bool added_extraction_options_ = false;
  bool added_match_options_ = false;
  bool added_exhaustive_match_options_ = false;
  bool added_sequential_match_options_ = false;
  bool added_vocab_tree_match_options_ = false;
  bool added_spatial_match_options_ = false;
  bool added_transitive_match_options_ = false;
  bool added_ba_options_ = false;
  bool added_stereo_fusion_options_ = false;
  bool added_patch_match_stereo_options_ = false;
  bool added_mesh_simplification_options_ = false;
  bool added_delaunay_meshing_options_ = false;
  bool added_mesh_texture_mapping_options_ = false;
};

}  // namespace sfmkit
