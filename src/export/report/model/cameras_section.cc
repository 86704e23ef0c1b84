/*
 * Builds the camera rows of the report by joining the solved cameras of cameras.bin with the
 * chunk's data. Each solved camera that is not a sphere gets a row: its images vote on a make and
 * model text, this text leads to the sensor size and display name, and the chunk camera with the
 * same id supplies the initial parameter values. Parameters are matched by key, not position, as
 * the two sides may use different camera models. At the end the rows are cut to a limit, and the
 * cameras returned beside them are those with a kept row and the spheres.
 */
#include "src/export/report/model/cameras_section.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>

#include <fmt/format.h>

#include "src/common/read_sfmkit_output_binary.h"
#include "src/exif/sensor_widths.h"
#include "src/export/report/format.h"
#include "src/export/report/model/cameras.h"

namespace corvane::exports::report::model::cameras {
namespace {

using common::CameraModel;

// Knows ASCII white space only. It finds where a make and model text splits, after
// trim_white_space has already cleared both ends.
bool IsWhiteSpaceByte(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The named value of `key` among `params` of a camera of `model`: by its
// position, else "param.f" and "param.fx"/"param.fy" stand in for each other.
std::optional<double> Named(CameraModel model, const std::vector<double>& params,
                            std::string_view key) {
  const std::vector<std::string_view> keys = parameter_keys(model);
  const auto at = [&](std::string_view name) -> std::optional<double> {
    const auto found = std::find(keys.begin(), keys.end(), name);
    const auto index = static_cast<std::size_t>(found - keys.begin());
    // The second condition covers a parameter list shorter than its model's keys: the missing
    // values count as absent.
    if (found == keys.end() || index >= params.size()) return std::nullopt;
    return params[index];
  };
  if (auto value = at(key)) return value;
  // For a kFullOpencv camera with a kSimpleRadial prior, the prior's one focal length becomes the
  // initial value of both fx and fy. The other way round, only fx is taken, not a mean of the two.
  if (key == "param.f") return at("param.fx");
  if (key == "param.fx" || key == "param.fy") return at("param.f");
  return std::nullopt;
}

// Whether the initial value `i` of `key` is shown.
bool ShowsInitial(std::string_view key, double i, bool focal_rule) {
  if (key == "param.f" || key == "param.fx" || key == "param.fy") return !focal_rule;
  if (key.starts_with("param.k") || key.starts_with("param.p")) return i != 0.0;
  if (key == "param.c") return i != 1.0;
  if (key == "param.d" || key == "param.e" || key == "param.a3") return i != 0.0;
  if (key == "param.a2") return i != -0.3333333333333333;
  if (key == "param.a4") return i != -0.022222222222222223;
  return true;
}

// Makes one row per key that has an optimized value, in the order of the model's keys. The initial
// value and the delta are filled together or not at all; the percentage also needs an initial
// value that is not practically zero.
std::vector<common::ReportParameterRow> ParameterRows(
    const common::CameraIntrinsics& camera, const common::ChunkCamera* prior, bool focal_rule) {
  std::vector<common::ReportParameterRow> rows;
  for (std::string_view key : parameter_keys(camera.model)) {
    const std::optional<double> o = Named(camera.model, camera.params, key);
    if (!o) continue;
    std::optional<double> i;
    if (prior && !prior->params.empty()) i = Named(prior->model, prior->params, key);
    const bool shown = i && ShowsInitial(key, *i, focal_rule);
    // A coefficient such as 0.00123 would vanish at two decimals, so all but the focal lengths and
    // the principal point get five.
    const std::uint16_t decimals =
        (key == "param.f" || key == "param.fx" || key == "param.fy" || key == "param.cx" ||
         key == "param.cy")
            ? 2
            : 5;
    common::ReportParameterRow row;
    row.key = std::string(key);
    row.optimized = format::format_fixed(*o, decimals);
    if (shown) {
      row.initial = format::format_fixed(*i, decimals);
      // Taken from the unrounded values, so it need not equal the difference of the two texts:
      // 1.006 and 1.004 at two decimals show as 1.01 and 1.00, yet the delta is 0.00.
      row.delta = format::format_signed(*o - *i, decimals);
      if (std::abs(*i) > std::numeric_limits<double>::epsilon()) {
        // The divisor keeps its sign, so the percentage can differ in sign from the delta: from
        // -0.1 to -0.12 the delta is negative but the percentage is +20.00%.
        row.delta_percent = format::format_signed((*o - *i) / *i * 100.0, 2) + "%";
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// The most frequent text, the greatest of equally frequent ones.
std::optional<std::string> MostFrequent(const std::map<std::string, std::size_t>& counts) {
  // Stays unset for an empty map, which tells the caller that no image had a text.
  std::optional<std::string> best;
  std::size_t best_count = 0;
  for (const auto& [text, count] : counts) {  // ascending, so ">=" keeps the greatest
    if (count >= best_count) {
      best = text;
      best_count = count;
    }
  }
  return best;
}

}  // namespace

// Each list must follow the order of the values in that model's params, since Named uses the
// position of a key as the index of its value; a swapped pair would put values under the wrong
// names. In kFullOpencv p1 and p2 therefore stand before k3, unlike in the kFrameBrown models. A
// value outside the enumerators gives no keys and so no parameter rows.
std::vector<std::string_view> parameter_keys(CameraModel model) {
  switch (model) {
    case CameraModel::kSimplePinhole:
    case CameraModel::kSphereCamera:
      return {"param.f", "param.cx", "param.cy"};
    case CameraModel::kSimpleRadial:
      return {"param.f", "param.cx", "param.cy", "param.k1"};
    case CameraModel::kRadial:
      return {"param.f", "param.cx", "param.cy", "param.k1", "param.k2"};
    case CameraModel::kRadialExtended:
      return {"param.f", "param.cx", "param.cy", "param.k1", "param.k2", "param.k3"};
    case CameraModel::kFrameBrown:
      return {"param.f",  "param.cx", "param.cy", "param.k1",
              "param.k2", "param.k3", "param.p1", "param.p2"};
    case CameraModel::kFrameBrownFull:
      return {"param.f",  "param.cx", "param.cy", "param.k1", "param.k2",
              "param.k3", "param.p1", "param.p2", "param.k4"};
    case CameraModel::kFullOpencv:
      return {"param.fx", "param.fy", "param.cx", "param.cy", "param.k1", "param.k2",
              "param.p1", "param.p2", "param.k3", "param.k4", "param.k5", "param.k6"};
    case CameraModel::kScaramuzza:
      return {"param.f",  "param.cx", "param.cy", "param.a2", "param.a3",
              "param.a4", "param.c",  "param.d",  "param.e"};
  }
  return {};
}

// Keeps list order and repeats, so a caller that wants the distinct texts has to remove duplicates
// itself.
std::vector<std::string> collect_make_models(
    const std::vector<common::ImageExtractedInformation>& images) {
  std::vector<std::string> texts;
  for (const common::ImageExtractedInformation& image : images) {
    std::string text = trim_white_space(image.camera_make_model);
    if (!text.empty()) texts.push_back(std::move(text));
  }
  return texts;
}

std::expected<CameraSectionResult, std::string> cameras_section(
    const common::ProjectChunk& chunk, const std::filesystem::path& folder, NoteList& notes) {
  const auto model_cameras = common::read_cameras_bin(folder / "cameras.bin");
  if (!model_cameras) {
    return std::unexpected(fmt::format("Failed to read cameras.bin in {}: {}", folder.string(),
                                       model_cameras.error().message));
  }
  CameraSectionResult result;
  // A model without cameras is a success with no rows, unlike a file that cannot be read.
  if (model_cameras->empty()) return result;

  std::map<std::uint32_t, std::vector<std::string>> names_by_camera;
  // A failure to read images.bin is not fatal: each camera then shows 0 images and depends on the
  // segment's common text.
  if (auto images = common::read_images_bin(folder / "images.bin")) {
    for (const common::SparseImagePose& image : *images) {
      names_by_camera[image.camera_id].push_back(image.name);
    }
  }
  const std::vector<common::ImageExtractedInformation>& segment_images =
      chunk.image_extracted_information_list;
  std::optional<std::string> segment_text;
  {
    std::vector<std::string> texts = collect_make_models(segment_images);
    std::sort(texts.begin(), texts.end());
    texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
    // The fallback for cameras whose own images give no text. It is set only when the whole
    // segment agrees on one text, as with two there is no telling which one fits.
    if (texts.size() == 1) segment_text = texts.front();
  }

  // A set names each camera type once in the note, in sorted order, however many cameras share it.
  std::set<std::string> without_sensor;
  for (const common::CameraIntrinsics& camera : *model_cameras) {
    if (camera.model == CameraModel::kSphereCamera) continue;
    // operator[] adds an empty list for a camera without images, so the count below is 0.
    // References into a std::map stay valid when later cameras add entries.
    const std::vector<std::string>& names = names_by_camera[camera.camera_id];

    std::map<std::string, std::size_t> counts;
    for (const std::string& name : names) {
      const auto image = std::find_if(segment_images.begin(), segment_images.end(),
                                      [&](const auto& i) { return i.image_name == name; });
      if (image == segment_images.end()) continue;
      std::string text = trim_white_space(image->camera_make_model);
      if (!text.empty()) ++counts[text];
    }
    std::optional<std::string> text = MostFrequent(counts);
    if (!text) text = segment_text;

    common::ReportCameraEntry row;
    row.camera_id = camera.camera_id;
    if (text) {
      // The split is at the first white space: "Acme X1 Pro" is looked up as make "Acme" and model
      // "X1 Pro". A text of one word has no model part and gets no sensor size. The width is
      // checked here because it is a divisor below.
      const auto space = std::find_if(text->begin(), text->end(), IsWhiteSpaceByte);
      if (space != text->end() && camera.width != 0) {
        const std::string make(text->begin(), space);
        const std::string model(space + 1, text->end());
        if (const auto width_mm = exif::sensor_width_mm(make, model)) {
          // The height follows from the image's aspect ratio: a width of 13.2 mm for 5472 by 3648
          // pixels gives 8.8 mm. Multiplying first keeps the whole expression in double, without
          // an integer division.
          const double height_mm = *width_mm * camera.height / camera.width;
          row.sensor_size = fmt::format("{}\u00a0\u00d7\u00a0{}\u00a0mm",
                                        format::format_fixed(*width_mm, 1),
                                        format::format_fixed(height_mm, 1));
        }
      }
      // The first image with this text is taken, even if another camera took it; only its separate
      // make and model fields are needed.
      const auto image = std::find_if(segment_images.begin(), segment_images.end(), [&](const auto& i) {
        return trim_white_space(i.camera_make_model) == *text;
      });
      row.make_model = image == segment_images.end()
                           ? *text
                           : camera_display_name(image->camera_make, image->camera_model_name,
                                                 image->camera_make_model);
      if (!row.sensor_size) without_sensor.insert(*row.make_model);
    }
    row.image_count = names.size();
    row.image_count_display = format::format_thousands(row.image_count);
    row.resolution = format::format_pixel_dimensions(camera.width, camera.height);

    const auto prior = std::find_if(chunk.camera_list.begin(), chunk.camera_list.end(),
                                    [&](const auto& c) { return c.camera_id == camera.camera_id; });
    // Null when the chunk has no camera with this id; the row then has no family and no initial
    // values.
    const common::ChunkCamera* segment_camera =
        prior == chunk.camera_list.end() ? nullptr : &*prior;
    bool focal_rule = false;
    if (segment_camera) {
      row.family_key = fmt::format("camera.family.{}", common::enum_name(segment_camera->family));
      // When this holds, the focal lengths appear without an initial value, delta or percentage.
      focal_rule = segment_camera->family != common::CameraFamily::kSphere &&
                   segment_camera->prior_rung == common::CameraPriorRung::kC0;
    }
    row.parameters = ParameterRows(camera, segment_camera, focal_rule);
    result.rows.push_back(std::move(row));
  }

  // Collected from all rows before the cut below, so the note may name a camera whose row is then
  // dropped.
  if (!without_sensor.empty()) {
    notes.push_back(note_with_params("note.sensorSizeUnknown", NoteSeverity::kInfo,
                                     ReportScope::kCameras,
                                     {{"cameras", fmt::format("{}", fmt::join(without_sensor, ", "))}}));
  }
  // The surplus has to be counted before the resize, which drops the rows at the end: five rows
  // over the limit give a count of 5.
  if (result.rows.size() > kMaxCameraRows) {
    notes.push_back(note_with_params(
        "note.camerasOmitted", NoteSeverity::kInfo, ReportScope::kCameras,
        {{"count", format::format_thousands(result.rows.size() - kMaxCameraRows)}}));
    result.rows.resize(kMaxCameraRows);
  }
  // Going through the model's list again, not the rows, keeps its order and brings in the spheres,
  // which have no row and do not count towards the limit.
  for (const common::CameraIntrinsics& camera : *model_cameras) {
    const bool kept = std::any_of(result.rows.begin(), result.rows.end(),
                                  [&](const auto& r) { return r.camera_id == camera.camera_id; });
    if (kept || camera.model == CameraModel::kSphereCamera) result.cameras.push_back(camera);
  }
  return result;
}

}  // namespace corvane::exports::report::model::cameras
