/*
 * Pins the JSON names, log texts and read errors of the chunk enums to literal strings, so that a
 * renamed, reordered or added variant fails a test. ExpectNames walks a whole enum by ordinal and
 * checks writing and both accepted input forms. Outcome turns a read into one string, either the
 * variant name or the error text, which lets a single table mix enum types, successes and
 * failures. The tests share no state and can run in any order.
 */
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "src/common/project_chunk.h"

namespace corvane::common {
namespace {

using nlohmann::json;

// Every variant of E is written as its name and reads back from the name
// and from a one-key object with null; the names come in the given order.
template <typename E>
void ExpectNames(std::initializer_list<std::string_view> names) {
  // Ordinals start at 0 and rise by one per name, so the enumerators must be contiguous from zero.
  // For CameraFamily, 0 is frame, 1 is fisheye and 2 is sphere.
  std::size_t ordinal = 0;
  for (std::string_view name : names) {
    const auto value = static_cast<E>(ordinal);
    EXPECT_EQ(enum_name(value), name);
    EXPECT_EQ(enum_to_json_value(value), json(std::string(name)));
    // A failed read makes value() throw, which ends the test as a failure instead of comparing a
    // value that does not exist.
    EXPECT_EQ(enum_from_json_value<E>(json(std::string(name))).value(), value) << name;
    // The object form for "low" is {"low": null}: the key names the variant and null says that it
    // carries no data.
    EXPECT_EQ(enum_from_json_value<E>(json::object({{std::string(name), nullptr}})).value(), value)
        << name;
    ++ordinal;
  }
  // The loop sees only the listed names. Comparing the sizes catches a variant that was added to
  // the enum's name table but not to the list here.
  EXPECT_EQ(EnumNames<E>::kNames.size(), names.size());
}

// The order inside each list matters as much as the spelling, since position gives the enumerator
// value. A new variant has to be inserted at its declared position.
TEST(ChunkEnumsTest, NamesInDeclarationOrder) {
  ExpectNames<DeviceType>({"rgbDrone", "rgbCamera", "rgbSphere", "rgbFisheye"});
  ExpectNames<DeviceMake>(
      {"djiDrone", "autelDrone", "unknownDrone", "genericFrameCamera", "sphere", "fisheye"});
  ExpectNames<DeviceOrderType>({"unordered", "videoSequence"});
  ExpectNames<CameraFamily>({"frame", "fisheye", "sphere"});
  ExpectNames<CameraPriorRung>({"c0", "c1", "c2", "c3"});
  ExpectNames<CameraModel>({"simplePinhole", "simpleRadial", "radial", "radialExtended",
                            "frameBrown", "frameBrownFull", "fullOpencv", "sphereCamera",
                            "scaramuzza"});
  ExpectNames<ImageUndistortionQuality>({"low", "normal", "high", "ultra", "max"});
  ExpectNames<DensifyMode>({"normal", "fine"});
  ExpectNames<DensifyRefinement>({"pixel", "subpixel"});
  ExpectNames<GeoInformationOrigin>(
      {"nmea", "imageAnchorExif", "reconstructionImageExif", "gcpFile", "gcpAndExif"});
  ExpectNames<GroundControlPointKind>({"control", "orientation"});
  ExpectNames<GroundControlPointAxis>({"level", "north", "east", "up"});
  ExpectNames<GroundControlPointStatus>({"unused", "identified", "pending", "used", "failed"});
  ExpectNames<ReconstructionWorkflowStep>(
      {"none", "featureExtraction", "featureMatching", "reconstruction", "finished"});
  ExpectNames<DensifyWorkflowStep>({"none", "patchMatch", "fusion", "finished"});
  ExpectNames<OrthophotoWorkflowStep>({"none", "dsm", "orthorectification", "finished"});
  ExpectNames<MeshifyWorkflowStep>({"none", "delaunayMeshing", "meshOptimization",
                                    "meshDecimation", "meshTexturing", "meshDecimatedTexturing",
                                    "finished"});
}

// The text must be valid JSON, because json::parse throws on a syntax error before the enum reader
// is reached.
template <typename E>
std::string Outcome(const char* text) {
  const auto value = enum_from_json_value<E>(json::parse(text));
  if (!value) return value.error();
  return std::string(enum_name(*value));
}

// Log texts are the JSON names with the first letter in upper case: patchMatch becomes PatchMatch,
// and dsm becomes Dsm rather than DSM.
TEST(ChunkEnumsTest, LogTexts) {
  struct Case {
    std::string text, expected;
  };
  for (const Case& c : std::vector<Case>{
           {log_text(ReconstructionWorkflowStep::kFeatureExtraction), "FeatureExtraction"},
           {log_text(ReconstructionWorkflowStep::kNone), "None"},
           {log_text(DensifyWorkflowStep::kPatchMatch), "PatchMatch"},
           {log_text(MeshifyWorkflowStep::kMeshDecimation), "MeshDecimation"},
           {log_text(MeshifyWorkflowStep::kMeshDecimatedTexturing), "MeshDecimatedTexturing"},
           {log_text(OrthophotoWorkflowStep::kDsm), "Dsm"},
           {log_text(OrthophotoWorkflowStep::kFinished), "Finished"},
           {log_text(DeviceType::kRgbFisheye), "RgbFisheye"},
           {log_text(DeviceType::kRgbDrone), "RgbDrone"}}) {
    EXPECT_EQ(c.text, c.expected);
  }
}

TEST(ChunkEnumsTest, ReadFailures) {
  // Outcome has the same signature for every enum, so a plain function pointer is enough to select
  // the type for each case.
  struct Case {
    std::string (*read)(const char*);
    const char* text;
    const char* outcome;
  };
  // Matching is exact in case and spaces: "Fine" and " up" fail, while the blank before the quoted
  // meshtexturing lies outside the string and is skipped by the parser. Two variants are listed as
  // "`normal` or `fine`", longer lists as "one of". An empty object and one with two keys give the
  // same message, and a known key still fails unless its value is null.
  const Case cases[] = {
      {Outcome<DeviceType>, R"("RgbDrone")",
       "unknown variant `RgbDrone`, expected one of `rgbDrone`, `rgbCamera`, `rgbSphere`, "
       "`rgbFisheye`"},
      {Outcome<DensifyMode>, R"("coarse")", "unknown variant `coarse`, expected `normal` or `fine`"},
      {Outcome<DensifyMode>, R"("Fine")", "unknown variant `Fine`, expected `normal` or `fine`"},
      {Outcome<DensifyMode>, R"({"fine": null, "normal": null})",
       "invalid value: map, expected map with a single key"},
      {Outcome<ImageUndistortionQuality>, R"("medium")",
       "unknown variant `medium`, expected one of `low`, `normal`, `high`, `ultra`, `max`"},
      {Outcome<ImageUndistortionQuality>, R"("max")", "max"},
      {Outcome<CameraPriorRung>, R"({"c2": null})", "c2"},
      {Outcome<CameraPriorRung>, R"({"c2": 1})", "invalid type: integer `1`, expected unit"},
      {Outcome<CameraPriorRung>, R"({})", "invalid value: map, expected map with a single key"},
      {Outcome<DensifyWorkflowStep>, R"("Fusion")",
       "unknown variant `Fusion`, expected one of `none`, `patchMatch`, `fusion`, `finished`"},
      {Outcome<DensifyWorkflowStep>, R"({"fusion": 0})",
       "invalid type: integer `0`, expected unit"},
      {Outcome<ReconstructionWorkflowStep>, "3",
       "invalid type: integer `3`, expected string or map"},
      {Outcome<MeshifyWorkflowStep>, " \"meshtexturing\"",
       "unknown variant `meshtexturing`, expected one of `none`, `delaunayMeshing`, "
       "`meshOptimization`, `meshDecimation`, `meshTexturing`, `meshDecimatedTexturing`, "
       "`finished`"},
      {Outcome<GroundControlPointAxis>, R"(" up")",
       "unknown variant ` up`, expected one of `level`, `north`, `east`, `up`"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.read(c.text), c.outcome) << c.text;
  }
  // Here nullptr means that there is no value at all. It differs from a JSON null, which the
  // {"c2": null} case above accepts.
  EXPECT_EQ(enum_from_variant<DensifyWorkflowStep>("fusion", nullptr).error(), "value is missing");
}

}  // namespace
}  // namespace corvane::common
