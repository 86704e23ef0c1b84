/*
 * Runs one mapping job from the command line, from parsed options to a finished model on disk.
 * Option values land directly in the settings record, and the folder and database checks come
 * first so that bad input ends the run before any work is done. When a GPS reference file is
 * given, its positions go into the database before the pipeline starts, and the origin used to
 * convert them is stored in the settings, so both describe one frame. The pipeline then works in a
 * staging folder and hands its models back through a shared manager; the first one is written
 * there and the commit comes last.
 */
#include "sfmkit/exe/hsfm.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "sfmkit/controllers/option_manager.h"
#include "sfmkit/exe/database.h"
#include "sfmkit/geometry/gps_reader.h"
#include "sfmkit/hsfm/options.h"
#include "sfmkit/hsfm/pipeline.h"
#include "sfmkit/scene/database.h"
#include "sfmkit/scene/reconstruction.h"
#include "sfmkit/util/file.h"
#include "sfmkit/util/logging.h"
#include "sfmkit/util/misc.h"

namespace sfmkit {
namespace {

namespace fs = std::filesystem;

// The mapper's command-line options, bound to the record's fields.
void AddMapperOptions(HsfmOptions* o, fs::path* output_path, std::string* ref_images_path,
                      OptionManager* m) {
  // Each call takes a pointer into the caller's variables, so these must stay in place until
  // parsing is done; RunHierarchicalMapper moves the record into the pipeline only after that.
  m->AddRequiredOption("database_path", &o->database_path);
  m->AddRequiredOption("image_path", &o->image_path);
  m->AddRequiredOption("output_path", output_path);

  m->AddDefaultOption("min_num_matches", &o->min_num_matches);
  m->AddDefaultOption("ignore_watermarks", &o->ignore_watermarks);
  m->AddDefaultOption("extract_colors", &o->extract_colors);
  m->AddDefaultOption("num_workers", &o->num_workers);
  m->AddDefaultOption("max_num_threads", &o->max_num_threads);
  m->AddDefaultOption("run_two_view_calibration", &o->run_two_view_calibration);
  m->AddDefaultOption("run_calibration_layer", &o->run_calibration_layer);
  m->AddDefaultOption("run_calibration_pilots", &o->run_calibration_pilots);
  m->AddDefaultOption("pilot_num_frames", &o->pilot_num_frames);

  // The nested records are bound by reference. A copy here would receive the parsed values and be
  // lost on return, leaving the caller's record unchanged.
  PartitionOptions& p = o->partition;
  m->AddDefaultOption("leaf_max_num_frames", &p.leaf_max_num_frames);
  m->AddDefaultOption("overlap_frac", &p.overlap_frac);
  m->AddDefaultOption("min_overlap_frames", &p.min_overlap_frames);
  m->AddDefaultOption("max_overlap_frames", &p.max_overlap_frames);
  m->AddDefaultOption("repair_small_groups", &p.repair_small_groups);
  m->AddDefaultOption("min_group_frames", &p.min_group_frames);
  m->AddDefaultOption("fragment_max_imbalance", &p.fragment_max_imbalance);
  m->AddDefaultOption("fragment_max_cut_increase", &p.fragment_max_cut_increase);
  m->AddDefaultOption("split_weak_seams", &p.split_weak_seams);
  m->AddDefaultOption("weak_seam_max_conductance", &p.weak_seam_max_conductance);
  m->AddDefaultOption("weak_seam_min_part_frames", &p.weak_seam_min_part_frames);
  m->AddDefaultOption("weak_seam_bisection_max_imbalance", &p.weak_seam_bisection_max_imbalance);
  m->AddDefaultOption("rehome_stranded_frames", &p.rehome_stranded_frames);
  m->AddDefaultOption("light_frame_max_degree_frac", &p.light_frame_max_degree_frac);

  m->AddDefaultOption("coverage_exponent", &o->graph.coverage_exponent);
  m->AddDefaultOption("max_calib_pairs_per_group", &o->graph.max_calib_pairs_per_group);

  // k1, k2 and k3 each have their own image count, D_r, quadrant and radial gap settings, so a new
  // kind of threshold needs three lines here to be adjustable for each of them.
  CalibGateOptions& c = o->calibration;
  m->AddDefaultOption("focal_min_reg_images", &c.focal_min_reg_images);
  m->AddDefaultOption("k1_min_reg_images", &c.k1_min_reg_images);
  m->AddDefaultOption("k2_min_reg_images", &c.k2_min_reg_images);
  m->AddDefaultOption("k3_min_reg_images", &c.k3_min_reg_images);
  m->AddDefaultOption("pp_min_reg_images", &c.pp_min_reg_images);
  m->AddDefaultOption("rtk_gate_enabled", &c.rtk_gate_enabled);
  m->AddDefaultOption("rtk_max_horizontal_sigma_m", &c.rtk_max_horizontal_sigma_m);
  m->AddDefaultOption("rtk_max_vertical_sigma_m", &c.rtk_max_vertical_sigma_m);
  m->AddDefaultOption("rtk_min_stated_frac", &c.rtk_min_stated_frac);
  m->AddDefaultOption("f_gate_D_rot", &c.f_gate_D_rot);
  m->AddDefaultOption("f_gate_D_z", &c.f_gate_D_z);
  m->AddDefaultOption("f_gate_min_altitude_range_m", &c.f_gate_min_altitude_range_m);
  m->AddDefaultOption("f_gate_altitude_range_sigma_mult", &c.f_gate_altitude_range_sigma_mult);
  m->AddDefaultOption("altitude_range_quantile", &c.altitude_range_quantile);
  m->AddDefaultOption("k1_gate_D_r", &c.k1_gate_D_r);
  m->AddDefaultOption("k2_gate_D_r", &c.k2_gate_D_r);
  m->AddDefaultOption("k3_gate_D_r", &c.k3_gate_D_r);
  m->AddDefaultOption("k1_gate_min_quadrants", &c.k1_gate_min_quadrants);
  m->AddDefaultOption("k2_gate_min_quadrants", &c.k2_gate_min_quadrants);
  m->AddDefaultOption("k3_gate_min_quadrants", &c.k3_gate_min_quadrants);
  m->AddDefaultOption("k1_gate_max_radial_gap", &c.k1_gate_max_radial_gap);
  m->AddDefaultOption("k2_gate_max_radial_gap", &c.k2_gate_max_radial_gap);
  m->AddDefaultOption("k3_gate_max_radial_gap", &c.k3_gate_max_radial_gap);
  m->AddDefaultOption("radial_gap_band_width", &c.radial_gap_band_width);
  m->AddDefaultOption("radial_gap_band_min_count", &c.radial_gap_band_min_count);
  m->AddDefaultOption("hold_focal_when_freeing_k3", &c.hold_focal_when_freeing_k3);
  m->AddDefaultOption("pp_gate_D_pp", &c.pp_gate_D_pp);
  m->AddDefaultOption("gate_max_reproj_error_px", &c.gate_max_reproj_error_px);
  m->AddDefaultOption("gate_confirmations", &c.gate_confirmations);
  m->AddDefaultOption("pp_sigma_frac_c0", &c.pp_sigma_frac_c0);
  m->AddDefaultOption("pp_sigma_frac_c1", &c.pp_sigma_frac_c1);
  m->AddDefaultOption("focal_sigma_log_c1", &c.focal_sigma_log_c1);
  m->AddDefaultOption("focal_sigma_log_c2", &c.focal_sigma_log_c2);
  m->AddDefaultOption("pp_sigma_max_px", &c.pp_sigma_max_px);
  m->AddDefaultOption("pp_bound_frac", &c.pp_bound_frac);
  m->AddDefaultOption("global_stop_min_improvement_frac", &c.global_stop_min_improvement_frac);
  m->AddDefaultOption("global_stop_absolute_error_floor_px",
                      &c.global_stop_absolute_error_floor_px);

  // All option names share one flat list, and these fields of the nested mapper record are
  // registered without a prefix, so no other record may use the same names.
  m->AddDefaultOption("init_min_num_inliers", &o->mapper.init_min_num_inliers);
  m->AddDefaultOption("abs_pose_min_num_inliers", &o->mapper.abs_pose_min_num_inliers);
  m->AddDefaultOption("filter_max_reproj_error", &o->mapper.filter_max_reproj_error);

  m->AddDefaultOption("ba_global_max_refinements", &o->ba_global_max_refinements);
  m->AddDefaultOption("ba_global_max_num_iterations", &o->ba_global_max_num_iterations);
  m->AddDefaultOption("ba_refine_sensor_from_rig", &o->ba_refine_sensor_from_rig);
  m->AddDefaultOption("ba_use_gpu", &o->ba_use_gpu);
  m->AddDefaultOption("ba_gpu_index", &o->ba_gpu_index);
  m->AddDefaultOption("ba_use_block_solver", &o->ba_use_block_solver);

  // This record and the root record both have a field called enabled; the prefixes in the option
  // names keep the two switches apart on the command line.
  m->AddDefaultOption("cluster_gates_enabled", &o->cluster_gates.enabled);
  m->AddDefaultOption("cluster_min_registered_frame_ratio",
                      &o->cluster_gates.min_registered_frame_ratio);

  HsfmMergeOptions& g = o->merge;
  m->AddDefaultOption("merge_min_common_observations", &g.min_common_observations);
  m->AddDefaultOption("merge_accept_min_inlier_frac", &g.accept_min_inlier_frac);
  m->AddDefaultOption("merge_accept_max_reproj_error", &g.accept_max_reproj_error);
  m->AddDefaultOption("merge_sim3_max_error_px", &g.sim3_max_error_px);
  m->AddDefaultOption("merge_sim3_sphere_max_error_px", &g.sim3_sphere_max_error_px);
  m->AddDefaultOption("merge_sim3_fallback_max_error_frac", &g.sim3_fallback_max_error_frac);
  m->AddDefaultOption("merge_sim3_min_inlier_ratio", &g.sim3_min_inlier_ratio);
  m->AddDefaultOption("merge_reconcile_enabled", &g.reconcile_enabled);
  m->AddDefaultOption("merge_residual_pattern_test", &g.residual_pattern_test);
  m->AddDefaultOption("merge_seam_ba_enabled", &g.seam_ba_enabled);

  HsfmRootOptions& r = o->root;
  m->AddDefaultOption("root_enabled", &r.enabled);
  m->AddDefaultOption("root_reduced_obs_per_image", &r.reduced_obs_per_image);
  m->AddDefaultOption("root_num_retriangulation_rounds", &r.num_retriangulation_rounds);
  m->AddDefaultOption("root_final_dense_points_only", &r.final_dense_points_only);
  m->AddDefaultOption("root_max_round_attempts", &r.max_round_attempts);

  // This path is not part of the settings record. RunHierarchicalMapper uses it up before the
  // pipeline is built, and an empty value skips the whole GPS step.
  m->AddDefaultOption("ref_images_path", ref_images_path);
  m->AddDefaultOption("enu_origin_path", &o->geo.enu_origin_path);

  HsfmGeoOptions& e = o->geo;
  m->AddDefaultOption("prior_position_weight_K", &e.prior_position_weight_K);
  m->AddDefaultOption("use_robust_loss_on_prior_position", &e.use_robust_loss_on_prior_position);
  m->AddDefaultOption("prior_position_loss_scale", &e.prior_position_loss_scale);
  m->AddDefaultOption("robust_loss_max_stddev_m", &e.robust_loss_max_stddev_m);
  // The option and field names part ways here: prior_default_sigma_m sets default_sigma_m,
  // prior_min_sigma_m sets min_sigma_m, and prior_alignment_min_error_m sets
  // alignment_ransac_min_error_m. A search for the option name alone does not lead to the field.
  m->AddDefaultOption("prior_default_sigma_m", &e.default_sigma_m);
  m->AddDefaultOption("prior_min_sigma_m", &e.min_sigma_m);
  m->AddDefaultOption("prior_alignment_min_error_m", &e.alignment_ransac_min_error_m);

  m->AddDefaultOption("check_observation_invariant", &o->check_observation_invariant);
}

}  // namespace

// Names are matched exactly, through a map built once, so the cost is one pass over the images
// plus one lookup per reference line. The mapper must later be given the same origin, since the
// stored coordinates have no meaning without it.
size_t LoadGpsReferenceIntoPosePriors(const std::string& ref_images_path,
                                      const std::string& database_path, const EnuOrigin& origin) {
  // Three parallel lists: entry i of each belongs to the same reference line, which the loop below
  // relies on.
  std::vector<std::string> names;
  std::vector<Eigen::Vector3d> positions;
  std::vector<Eigen::Matrix3d> covariances;
  // The file is read before the database is opened, so a failure while reading it leaves the
  // database untouched.
  ReadGpsReferenceEnu(ref_images_path, origin, &names, &positions, &covariances);
  LOG(INFO) << FormatString("=> Loaded %zu GPS reference locations from %s into the ENU frame at %s",
                            names.size(), ref_images_path.c_str(), origin.ToString().c_str());

  Database database(database_path);
  size_t num_updated = 0;
  {
    // The inner block ends the transaction before Close is called, while the connection it works
    // on is still open.
    DatabaseTransaction transaction(&database);
    std::unordered_map<std::string, image_t> image_ids;
    for (const Image& image : database.ReadAllImages()) {
      image_ids.emplace(image.Name(), image.ImageId());
    }
    for (size_t i = 0; i < names.size(); ++i) {
      // An unknown name costs only its own line and leaves the counter alone: three lines with one
      // unknown name return 2.
      const auto it = image_ids.find(names[i]);
      if (it == image_ids.end()) {
        LOG(WARNING) << "Image not found in database: " << names[i];
        continue;
      }
      // The positions are already converted to the local frame, so the prior has to be tagged
      // CARTESIAN; under a geographic tag the metres would be taken for degrees.
      const PosePrior prior(positions[i], PosePrior::CARTESIAN, covariances[i]);
      // The check is made for each line and not once up front, because a name listed twice may
      // insert its prior the first time and must then update it the second time.
      if (database.ExistsPosePrior(it->second)) {
        database.UpdatePosePrior(it->second, prior);
      } else {
        database.WritePosePrior(it->second, prior);
      }
      ++num_updated;
    }
    LOG(INFO) << FormatString("=> Updated %zu pose priors in database", num_updated);
  }
  database.Close();
  return num_updated;
}

// The failures reported here with 1 leave before staging.Commit, which keeps them from publishing
// a partial model. A new early exit belongs above that call too.
int RunHierarchicalMapper(int argc, char** argv) {
  HsfmOptions hsfm_options;
  fs::path output_path;
  std::string ref_images_path;
  OptionManager options;
  AddMapperOptions(&hsfm_options, &output_path, &ref_images_path, &options);
  // A run with options other than those asked for would report success for
  // the wrong job, so a command line that does not parse ends here.
  if (!options.Parse(argc, argv)) return 1;

  if (!fs::is_directory(output_path)) {
    LOG(ERROR) << "`output_path` is not a directory.";
    return 1;
  }
  // The images give the model its point colours; a mistyped folder would
  // leave every point grey.
  if (!fs::is_directory(hsfm_options.image_path)) {
    LOG(ERROR) << "`image_path` is not a directory: " << hsfm_options.image_path.string();
    return 1;
  }
  // Opening a missing database would create an empty one, and opening a
  // file that is not a feature database would write the tables into it.
  if (!CheckDatabaseExists(hsfm_options.database_path)) return 1;

  // This step has to come before the pipeline is built: the positions reach the mapper through the
  // database, and the origin through the settings record, which is moved away below.
  if (!ref_images_path.empty()) {
    std::optional<EnuOrigin> origin;
    if (hsfm_options.geo.enu_origin_path.empty()) {
      // Without a pinned origin the frame depends on the reference positions themselves, so runs
      // with different reference files can end up in different frames. A pinned origin keeps their
      // models in one.
      origin = EnuOriginFromGpsReference(ref_images_path);
    } else {
      origin = ReadEnuOrigin(hsfm_options.geo.enu_origin_path);
      // An unreadable pinned origin ends the run instead of falling back to the computed one,
      // which would put the model in another frame than the one asked for.
      if (!origin) {
        LOG(ERROR) << "could not read the pinned ENU origin from "
                   << hsfm_options.geo.enu_origin_path;
        return 1;
      }
    }
    LoadGpsReferenceIntoPosePriors(ref_images_path, hsfm_options.database_path.string(), *origin);
    // The origin is stored whether it was pinned or computed, so the settings describe the frame
    // the priors are now in.
    hsfm_options.geo.enu_origin = *origin;
  }

  // Ownership is shared with the pipeline; the finished models come back to this function through
  // it.
  auto reconstruction_manager = std::make_shared<ReconstructionManager>();
  // Both the pipeline and the final write below use this folder, not the output folder. Leaving
  // the function without Commit publishes nothing.
  const StagingFolder staging(output_path, "dorvik_mapper");
  // hsfm_options must not be read after this move. output_path is a separate variable for that
  // reason and is still usable in the closing message.
  hsfm::HsfmPipeline pipeline(std::move(hsfm_options), reconstruction_manager);
  pipeline.SetOutputPath(staging.path().string());
  // Run reports nothing that is used here; an empty manager afterwards is what counts as failure.
  pipeline.Run();

  if (reconstruction_manager->Size() == 0) {
    LOG(ERROR) << "failed to create sparse model";
    return 1;
  }
  // Only the first model is shipped, however many the manager holds. The reference stays valid
  // because the manager lives to the end of the function.
  const Reconstruction& reconstruction = *reconstruction_manager->Get(0);
  reconstruction.WriteBinary(staging.path().string());
  // The commit has to follow WriteBinary, since what it publishes is the content of the staging
  // folder at this moment.
  staging.Commit();
  LOG(INFO) << FormatString("=> Wrote reconstruction with %zu images and %zu points to %s",
                            reconstruction.NumRegImages(), reconstruction.NumPoints3D(),
                            output_path.string().c_str());
  return 0;
}

}  // namespace sfmkit
