/*
 * Checks the decoder against rows of the real command table, then the typed reading of decoded
 * values, and last the JSON handling of two import records. Most tests send JSON text through
 * `Decode`, which finds the row, builds a call and runs `decode_args`; the test of reading by key
 * uses a small row of its own. Failures are compared as whole messages, so a change of wording in
 * a reader shows up here.
 */
#include "src/command/command_args.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "src/lib/command_table.h"

namespace corvane::command {
namespace {

namespace wv = ::platform::webview;

// The arguments `args` (a JSON object text in which $chunk stands for a
// chunk) as a call of `name`.
wv::Call MakeCall(const std::string& name, std::string args) {
  // Built once from a default chunk and reused by later calls; `value()` throws if the chunk
  // cannot be written as JSON.
  static const std::string chunk = common::ProjectChunk{}.to_json_value().value().dump();
  // Replaces each $chunk in turn, 6 being the length of that marker. The search begins again from
  // the front after each replacement, so the loop ends only because the chunk's own JSON does not
  // contain the marker. The dollar sign keeps the key "projectChunk" from matching.
  for (auto at = args.find("$chunk"); at != std::string::npos; at = args.find("$chunk")) {
    args.replace(at, 6, chunk);
  }
  wv::Call call;
  call.name = name;
  // Malformed JSON throws here, so a typing slip in a test's text ends the test with an exception
  // and is not mistaken for a decoding error.
  call.args = nlohmann::json::parse(args);
  return call;
}

// The row of the command table named `name`.
const CommandRow& Row(const std::string& name) {
  const CommandRow* row = lib::find_command(name);
  // Throwing names the unknown command in the test's failure, where following the null pointer
  // would end the whole test program.
  if (row == nullptr) throw std::invalid_argument("no command row " + name);
  return *row;
}

// The result keeps a pointer to the row, so it depends on the row that `find_command` gave staying
// alive. The call is a temporary that is gone on return, so the decoded values are read after
// their JSON has been destroyed.
std::expected<DecodedArgs, std::string> Decode(const std::string& name, std::string args) {
  return decode_args(Row(name), MakeCall(name, std::move(args)));
}

// The argument types as the front end sends them: each row decodes (empty
// error) or fails with the detail of its key.
TEST(CommandArgsTest, ArgumentTypes) {
  // A complete coordinate system apart from its label, which may be left out. Giving the label as
  // null is different: a case below expects "invalid type: null, expected a string".
  const std::string kSource = R"({"mode":"WGS84","epsgCode":4326,"heightReference":)"
                              R"({"kind":"ellipsoidal"}})";
  // A valid import configuration in object form, shared by the cases for ground control files and
  // for image position priors.
  const std::string kConfig = R"({"sourceCrs":)" + kSource +
                              R"(,"separator":{"kind":"comma"},"columnRoles":["gcp_id",)"
                              R"("coord_e","coord_n","coord_h"]})";
  // Three corners that mix whole numbers with 1.5, since a coordinate may be any JSON number.
  const std::string kPolygon = R"([[0,0],[1,0],[1,1.5]])";
  // An empty `key` means that the call decodes; otherwise `key` is the argument named in the error
  // and `detail` the text after the prefix. For a fault deep inside a record, `key` is still the
  // outer argument: a missing `heightReference` is reported under `importConfig`. Decoding order
  // matters to some cases. The volume call with ["fixed",-2.5] lacks `gsd` and fails there, which
  // shows that the array form of `baseMode` was accepted first, while the calls with a bad
  // `baseMode` also lack `gsd` but fail earlier.
  const struct {
    std::string command, args, key, detail;
  } cases[] = {
      {"velmora_generate_gaussian_splat_command",
       R"({"projectChunk":$chunk,"targetAspect":"auto","trainingLevel":"intensive",)"
       R"("shDegree":3,"runPreview":false,"viewRealtimeUpdates":true,"useMultiGpu":false})",
       "", ""},
      {"velmora_generate_gaussian_splat_command",
       R"({"projectChunk":$chunk,"targetAspect":"auto","trainingLevel":"Balanced"})",
       "trainingLevel", "unknown variant `Balanced`, expected `balanced` or `intensive`"},
      {"velmora_generate_gaussian_splat_command",
       R"({"projectChunk":$chunk,"targetAspect":"auto","trainingLevel":"balanced",)"
       R"("shDegree":3.0})",
       "shDegree", "invalid type: floating point `3.0`, expected u32"},
      {"velmora_update_view_command",
       R"({"projectChunk":$chunk,"targetAspect":"georeferenced","chunks":[[3,1],)"
       R"({"block":0,"level":2}]})",
       "", ""},
      {"velmora_update_view_command",
       R"({"projectChunk":$chunk,"targetAspect":"georeferenced","chunks":[{"block":0}]})", "chunks",
       "missing field `level`"},
      {"velmora_rebuild_lod_command",
       R"({"projectChunk":$chunk,"targetAspect":"auto","tiles":[0,1.5]})", "tiles",
       "invalid type: floating point `1.5`, expected u32"},
      {"add_gcp_command",
       R"({"projectChunk":$chunk,"gcpId":"g1","name":"G1","kind":"control","coordinate":)"
       R"({"sourceCrs":{"mode":"LOCAL","epsgCode":null,"heightReference":["ellipsoidal"]},)"
       R"("x":1,"y":2.5,"z":-3}})",
       "", ""},
      {"add_gcp_command",
       R"({"projectChunk":$chunk,"gcpId":"g1","name":"G1","kind":"control","coordinate":)" +
           std::string("[") + kSource + ",1,2]}",
       "coordinate", "invalid length 3, expected struct GcpCoordinateInput with 4 elements"},
      {"add_gcp_command",
       R"({"projectChunk":$chunk,"gcpId":"g1","name":"G1","kind":"control","coordinate":)"
       R"({"sourceCrs":{"mode":"WGS84","label":null,"heightReference":{"kind":"ellipsoidal"}},)"
       R"("x":1,"y":2,"z":3}})",
       "coordinate", "invalid type: null, expected a string"},
      {"add_gcp_command",
       R"({"projectChunk":$chunk,"gcpId":"g1","name":"G1","kind":"control","coordinate":)"
       R"({"sourceCrs":["LOCAL",null],"x":1,"y":2,"z":3}})",
       "coordinate", "invalid length 2, expected struct ImportSourceCrs with 4 elements"},
      {"add_gcp_command",
       R"({"projectChunk":$chunk,"gcpId":"g1","name":"G1","kind":"control","coordinate":)"
       R"({"sourceCrs":{"mode":"wgs84","heightReference":{"kind":"ellipsoidal"}},)"
       R"("x":1,"y":2,"z":3}})",
       "coordinate", "unknown variant `wgs84`, expected one of `WGS84`, `SPECIFIC_EPSG`, `LOCAL`"},
      {"load_gcp_file_command",
       R"({"projectChunk":$chunk,"gcpFilePath":"/g.txt","importConfig":)" + kConfig + "}", "", ""},
      {"load_gcp_file_command",
       R"({"projectChunk":$chunk,"gcpFilePath":"/g.txt","importConfig":{"sourceCrs":)" + kSource +
           R"(,"separator":{"kind":"custom","value":"::"},"columnRoles":[]}})",
       "", ""},
      {"load_gcp_file_command",
       R"({"projectChunk":$chunk,"gcpFilePath":"/g.txt","importConfig":{"sourceCrs":)" + kSource +
           R"(,"separator":{"kind":"space"},"columnRoles":[]}})",
       "importConfig",
       "unknown variant `space`, expected one of `whitespace`, `tab`, `comma`, `semicolon`, "
       "`custom`"},
      {"load_gcp_file_command",
       R"({"projectChunk":$chunk,"gcpFilePath":"/g.txt","importConfig":{"sourceCrs":)" + kSource +
           R"(,"separator":{"kind":"custom"},"columnRoles":[]}})",
       "importConfig", "missing field `value`"},
      {"load_gcp_file_command",
       R"({"projectChunk":$chunk,"gcpFilePath":"/g.txt","importConfig":{"sourceCrs":)" + kSource +
           R"(,"separator":{"kind":"tab"},"columnRoles":["gcp_id","x"]}})",
       "importConfig",
       "unknown variant `x`, expected one of `gcp_id`, `image_name`, `pixel_x`, `pixel_y`, "
       "`coord_e`, `coord_n`, `coord_h`, `std_horizontal`, `std_east`, `std_north`, `std_up`, "
       "`ignore`"},
      {"load_gcp_file_command",
       R"({"projectChunk":$chunk,"gcpFilePath":"/g.txt","importConfig":{"sourceCrs":)"
       R"({"mode":"WGS84"},"separator":{"kind":"tab"},"columnRoles":[]}})",
       "importConfig", "missing field `heightReference`"},
      {"load_gcp_file_command",
       R"({"projectChunk":$chunk,"gcpFilePath":"/g.txt","importConfig":[)" + kSource +
           R"(,{"kind":"tab"}]})",
       "importConfig", "invalid length 2, expected struct ColumnImportConfig with 3 elements"},
      {"gcp_georegistration_command",
       R"({"projectChunk":$chunk,"minTriangulationAngleDeg":null,"skipAlignment":false,)"
       R"("useImageGpsSupport":true})",
       "", ""},
      {"gcp_georegistration_command",
       R"({"projectChunk":$chunk,"minTriangulationAngleDeg":2,"useImageGpsSupport":true})",
       "skipAlignment", "command gcp_georegistration_command missing required key skipAlignment"},
      {"georeference_chunk_based_on_nmea_command",
       R"({"projectChunk":$chunk,"nmeaAssignments":[{"cameraId":1,"nmeaFilePath":"/a.nmea"},)"
       R"([2,"/b.nmea"]]})",
       "", ""},
      {"georeference_chunk_based_on_nmea_command",
       R"({"projectChunk":$chunk,"nmeaAssignments":[{"cameraId":1}]})", "nmeaAssignments",
       "missing field `nmeaFilePath`"},
      {"generate_contours_command", R"({"projectChunk":$chunk,"interval":2})", "", ""},
      {"generate_contours_command", R"({"projectChunk":$chunk,"interval":"2"})", "interval",
       "invalid type: string \"2\", expected f64"},
      {"pointcloud_points_at", R"({"plyPath":"/c.ply","sourceIndices":[]})", "", ""},
      {"pointcloud_points_at", R"({"plyPath":"/c.ply","sourceIndices":[4,-1]})", "sourceIndices",
       "invalid value: integer `-1`, expected u32"},
      {"pointcloud_index_build", R"({"plyPath":"/c.ply","enuOrigin":null})", "", ""},
      {"pointcloud_index_build", R"({"plyPath":"/c.ply","enuOrigin":[47,8.5,400]})", "", ""},
      {"pointcloud_index_build", R"({"plyPath":"/c.ply","enuOrigin":[47,8.5]})", "enuOrigin",
       "invalid length 2, expected an array of length 3"},
      {"pointcloud_index_build", R"({"plyPath":"/c.ply","enuOrigin":[47,8.5,400,1]})", "enuOrigin",
       "invalid length 4, expected fewer elements in array"},
      {"pointcloud_measure_volume",
       R"({"plyPath":"/c.ply","polygon":)" + kPolygon +
           R"(,"baseMode":{"elevation":0,"mode":"fixed"},"gsd":0.1})",
       "", ""},
      {"pointcloud_measure_volume",
       R"({"plyPath":"/c.ply","polygon":)" + kPolygon +
           R"(,"baseMode":{"mode":"lowestPoint","elevation":"x"},"gsd":1})",
       "", ""},
      {"pointcloud_measure_volume",
       R"({"plyPath":"/c.ply","polygon":[[0,0,1]],"baseMode":{"mode":"fixed"}})", "polygon",
       "invalid length 3, expected fewer elements in array"},
      {"pointcloud_measure_volume",
       R"({"plyPath":"/c.ply","polygon":)" + kPolygon + R"(,"baseMode":{"mode":"Fixed"}})",
       "baseMode",
       "unknown variant `Fixed`, expected one of `bestFitPlane`, `lowestPoint`, `fixed`"},
      {"pointcloud_measure_volume",
       R"({"plyPath":"/c.ply","polygon":)" + kPolygon + R"(,"baseMode":{"mode":"fixed"}})",
       "baseMode", "missing field `elevation`"},
      {"pointcloud_measure_volume",
       R"({"plyPath":"/c.ply","polygon":)" + kPolygon + R"(,"baseMode":{"elevation":1}})",
       "baseMode", "missing field `mode`"},
      {"pointcloud_measure_volume",
       R"({"plyPath":"/c.ply","polygon":)" + kPolygon + R"(,"baseMode":"fixed"})", "baseMode",
       "invalid type: string \"fixed\", expected internally tagged enum VolumeBaseMode"},
      {"pointcloud_measure_volume",
       R"({"plyPath":"/c.ply","polygon":)" + kPolygon + R"(,"baseMode":["fixed",-2.5]})", "gsd",
       "command pointcloud_measure_volume missing required key gsd"},
      {"add_folder_based_chunk_command",
       R"({"pathToProjectRoot":"/p","pathToImageFolder":"/i","cameraFamily":"sphere",)"
       R"("imagePositionPriors":{"filePath":"/pos.csv","config":)" +
           kConfig + R"(,"defaultStdHorizontalMeters":2}})",
       "", ""},
      {"add_folder_based_chunk_command",
       R"({"pathToProjectRoot":"/p","pathToImageFolder":"/i","cameraFamily":"frame",)"
       R"("imagePositionPriors":{"filePath":"/pos.csv"}})",
       "imagePositionPriors", "missing field `config`"},
      {"add_folder_based_chunk_command",
       R"({"pathToProjectRoot":"/p","pathToImageFolder":"/i","cameraFamily":"frame",)"
       R"("imagePositionPriors":{"FilePath":"/pos.csv","config":)" +
           kConfig + "}}",
       "imagePositionPriors", "missing field `filePath`"},
      {"add_folder_based_chunk_command",
       R"({"pathToProjectRoot":"/p","pathToImageFolder":"/i","cameraFamily":"frame",)"
       R"("imagePositionPriors":["/pos.csv",)" +
           kConfig + ",1]}",
       "imagePositionPriors",
       "invalid length 3, expected struct ImagePositionPriorImport with 4 elements"},
      {"export_chunk_command",
       R"({"request":{"projectChunk":$chunk,"destinationDir":"/e","dtm":[],"crs":{"crs":"WGS84"},)"
       R"("report":null}})",
       "", ""},
      {"export_chunk_command",
       R"({"request":{"projectChunk":$chunk,"destinationDir":"/e","crs":{"crs":"WGS84"}}})",
       "request", "missing field `dtm`"},
      {"export_chunk_command",
       R"({"request":{"projectChunk":$chunk,"destinationDir":"/e","dtm":[],"mesh":["fbx"],)"
       R"("crs":{"crs":"WGS84"}}})",
       "request", "unknown variant `fbx`, expected one of `obj`, `glb`, `3dtiles`"},
      {"export_project_package_command",
       R"({"request":{"project":{"projectId":"p","projectName":"P","projectCreateUnixTimestamp":1,)"
       R"("projectLastModifiedUnixTimestamp":1},"projectChunks":[$chunk],"products":["splat"],)"
       R"("imageMode":"copy","destination":"/p.zip"}})",
       "", ""},
      {"export_project_package_command",
       R"({"request":{"project":{"projectId":"p","projectName":"P","projectCreateUnixTimestamp":1,)"
       R"("projectLastModifiedUnixTimestamp":1},"projectChunks":[$chunk],"products":["splat"],)"
       R"("imageMode":"copy"}})",
       "request", "missing field `destination`"},
      {"export_project_package_command", R"({"request":[]})", "request",
       "invalid length 0, expected struct ExportProjectPackageRequest with 5 elements"},
  };
  // A failed ASSERT ends the test at that case, leaving the later ones unchecked; a failed EXPECT
  // lets the loop go on.
  for (const auto& c : cases) {
    const auto decoded = Decode(c.command, c.args);
    if (c.key.empty()) {
      // The streamed operands are evaluated only when the assertion fails, so `error()` is not
      // called on a result that holds a value.
      ASSERT_TRUE(decoded.has_value()) << c.command << " " << decoded.error();
      // The count includes optional arguments that were left out or null, because they still hold
      // a slot. The georegistration call with a null angle therefore has the full size of its row.
      EXPECT_EQ(decoded->size(), Row(c.command).args.size()) << c.command;
    } else {
      ASSERT_FALSE(decoded.has_value()) << c.args;
      // The message is rebuilt in full, so the prefix, the key and the reader's detail are checked
      // together. The call's arguments are printed on a mismatch because many cases share a
      // command name.
      EXPECT_EQ(decoded.error(),
                "invalid args `" + c.key + "` for command `" + c.command + "`: " + c.detail)
          << c.args;
    }
  }
}

// Follows values from their JSON to the C++ types a handler reads, with records given in both the
// array and the object form.
TEST(CommandArgsTest, DecodedValues) {
  // Records the decoder's message before `value()` throws on a failed result, so the test's output
  // says why decoding failed. On success the arguments are moved out of the result.
  auto decode = [](const std::string& command, const std::string& args) {
    auto decoded = Decode(command, args);
    if (!decoded) ADD_FAILURE() << decoded.error();
    return std::move(decoded).value();
  };
  DecodedArgs view = decode("velmora_update_view_command",
                            R"({"projectChunk":$chunk,"targetAspect":"auto","chunks":[[3,1]]})");
  // The reference points into `view`, which has to stay alive while it is used. In the array form
  // [3,1] the block comes first and the level second.
  const auto& refs = view.get<std::vector<common::StreamChunkRef>>("chunks");
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(refs[0].block, 3u);
  EXPECT_EQ(refs[0].level, 1u);

  DecodedArgs volume =
      decode("pointcloud_measure_volume", R"({"plyPath":"/c.ply","polygon":[[0,1],[2,3.5]],)"
                                          R"("baseMode":["fixed",-2],"gsd":1})");
  using Polygon = std::vector<std::array<double, 2>>;
  // The type given to `get` has to match the stored alternative exactly. The extra parentheses
  // around the expected polygon keep the commas in its braces from splitting the macro's
  // arguments.
  EXPECT_EQ(volume.get<Polygon>("polygon"), (Polygon{{0.0, 1.0}, {2.0, 3.5}}));
  // In the array form the tag is the first element and the variant's field follows, so
  // ["fixed",-2] gives a fixed base with the elevation -2.
  const auto& base = volume.get<common::VolumeBaseMode>("baseMode").base;
  // Stops the test before `std::get` below, which throws when another kind of base is held.
  ASSERT_TRUE(std::holds_alternative<common::FixedBase>(base));
  EXPECT_EQ(std::get<common::FixedBase>(base).elevation, -2.0);
  EXPECT_EQ(volume.get<double>("gsd"), 1.0);

  // The coordinate is nested arrays throughout: the source system as mode, code, label and height
  // reference, and then x, y and z. The height reference is itself an array holding just its tag.
  DecodedArgs gcp = decode("add_gcp_command",
                           R"({"projectChunk":$chunk,"gcpId":"g","name":"G","kind":"orientation",)"
                           R"("coordinate":[["LOCAL",null,"site",["ellipsoidal"]],1,2.5,-3]})");
  const auto& coordinate = gcp.get<common::GcpCoordinateInput>("coordinate");
  EXPECT_EQ(coordinate.source_crs.mode, common::ImportSourceCrsMode::kLocal);
  EXPECT_EQ(coordinate.source_crs.epsg_code, std::nullopt);
  EXPECT_EQ(coordinate.source_crs.label, "site");
  // Wrapping the three numbers in arrays compares them in one step. Exact equality is fine, as 1,
  // 2.5 and -3 are represented exactly in a double.
  EXPECT_EQ((std::array{coordinate.x, coordinate.y, coordinate.z}), (std::array{1.0, 2.5, -3.0}));

  DecodedArgs nmea = decode("georeference_chunk_based_on_nmea_command",
                            R"({"projectChunk":$chunk,"nmeaAssignments":[[2,"/b.nmea"]]})");
  // The array form puts the camera id before the file path, so [2,"/b.nmea"] is camera 2.
  const auto& assignments = nmea.get<std::vector<common::NmeaCameraAssignment>>("nmeaAssignments");
  ASSERT_EQ(assignments.size(), 1u);
  EXPECT_EQ(assignments[0].camera_id, 2u);
  EXPECT_EQ(assignments[0].nmea_file_path, "/b.nmea");

  DecodedArgs index = decode("pointcloud_index_build", R"({"plyPath":"/c.ply"})");
  using Point = std::array<double, 3>;
  // The key is absent from the call, so its slot holds std::monostate and the read gives none
  // instead of throwing. The type argument is still needed to name the optional's content.
  EXPECT_EQ(index.get_optional<Point>("enuOrigin"), std::nullopt);

  // The object form with several irregularities at once: the geoid's `model` stands before its
  // `kind` tag, the vertical deviation is null, the horizontal one is spelled in lower case, and
  // the label is left out. The separator alone uses the array form.
  DecodedArgs import = decode(
      "add_folder_based_chunk_command",
      R"({"pathToProjectRoot":"/p","pathToImageFolder":"/i","cameraFamily":"frame",)"
      R"("imagePositionPriors":{"filePath":"/pos.txt","defaultStdVerticalMeters":null,)"
      R"("defaultstdhorizontalmeters":9,"config":{"sourceCrs":{"mode":"SPECIFIC_EPSG",)"
      R"("epsgCode":25832,"heightReference":{"model":{"id":"m","name":"M","fileName":"m.tif",)"
      R"("builtin":false},"kind":"geoid"}},"separator":["custom",";;"],)"
      R"("columnRoles":["image_name","coord_e","coord_n","coord_h","ignore"]}}})");
  // `get_optional` moves the record out, so a second read of the same key would find a moved-from
  // value. `priors` owns the record from here on, and `source` below refers into it.
  const auto priors = import.get_optional<common::ImagePositionPriorImport>("imagePositionPriors");
  ASSERT_TRUE(priors.has_value());
  EXPECT_EQ(priors->file_path, "/pos.txt");
  // The 9 in the call belongs to a key in lower case, which selects no field, so the deviation
  // stays none. The vertical one is none for another reason: its key is right but its value is
  // null.
  EXPECT_EQ(priors->default_std_horizontal_meters, std::nullopt);
  EXPECT_EQ(priors->default_std_vertical_meters, std::nullopt);
  const common::ImportSourceCrs& source = priors->config.source_crs;
  EXPECT_EQ(source.mode, common::ImportSourceCrsMode::kSpecificEpsg);
  EXPECT_EQ(source.epsg_code, 25832u);
  // A label that is left out reads as the empty string, unlike the code, which is an optional
  // number.
  EXPECT_EQ(source.label, "");
  EXPECT_EQ(source.height_reference.kind, common::HeightReference::Kind::kGeoid);
  EXPECT_EQ(source.height_reference.model.file_name, "m.tif");
  // Indices count from 0, so 4 is the fifth alternative; the next line confirms that it is the
  // custom separator and carries its text.
  EXPECT_EQ(priors->config.separator.kind.index(), 4u);
  EXPECT_EQ(std::get<common::CustomSeparator>(priors->config.separator.kind).value, ";;");
  EXPECT_EQ(priors->config.column_roles.size(), 5u);
  // With the count of five, the last role shows that the list was read through to its end and kept
  // its order there.
  EXPECT_EQ(priors->config.column_roles.back(), common::ColumnRole::kIgnore);
}

// A handler reads its arguments by the keys of its row: a key the row does
// not hold and an optional argument that is none read as missing, with the
// decoder's own text; another C++ type than the row's is a fault of the
// handler.
TEST(CommandArgsTest, ReadByKey) {
  // A row local to the test, so the cases do not depend on the command table. It is declared
  // before `args`, which points to it, and is therefore destroyed after it. The null handler is
  // harmless because decoding never calls it.
  const CommandRow row{"demo_command",
                       RunMode::kTask,
                       {{"name", ArgType::kText}, {"limit", ArgType::kU32, true}},
                       nullptr};
  wv::Call call;
  call.name = "demo_command";
  // `other` is sent but is not in the row, so decoding ignores it and a later read of it counts as
  // missing. `limit` is in the row but not sent, so it decodes as none.
  call.args = nlohmann::json::parse(R"({"name":"n","other":1})");
  auto args = decode_args(row, call);
  ASSERT_TRUE(args.has_value()) << args.error();
  EXPECT_EQ(args->get<std::string>("name"), "n");
  EXPECT_EQ(args->get_optional<std::uint32_t>("limit"), std::nullopt);
  enum Read { kGet, kGetOptional };
  // The cases read each key as bool, a type that neither argument of the row has. `limit` still
  // reports a missing key, not a wrong type, because `get` tests for none before it looks at the
  // type. `name` holds a string, so both ways of reading it fail on the type.
  const struct {
    std::string key;
    Read read;
    std::string error;  // empty: a wrong type
  } cases[] = {
      {"other", kGet,
       "invalid args `other` for command `demo_command`: command demo_command missing required "
       "key other"},
      {"other", kGetOptional,
       "invalid args `other` for command `demo_command`: command demo_command missing required "
       "key other"},
      {"Name", kGet,
       "invalid args `Name` for command `demo_command`: command demo_command missing required "
       "key Name"},
      {"limit", kGet,
       "invalid args `limit` for command `demo_command`: command demo_command missing required "
       "key limit"},
      {"name", kGet, ""},
      {"name", kGetOptional, ""},
  };
  for (const auto& c : cases) {
    // The handler for std::invalid_argument has to come first: that class derives from
    // std::logic_error, whose handler would otherwise catch the missing keys as well.
    try {
      if (c.read == kGet) {
        args->get<bool>(c.key);
      } else {
        // The type is checked before anything is moved, so a failed read leaves the stored value
        // as it was.
        args->get_optional<bool>(c.key);
      }
      // Reached only when the read did not throw; the failure is recorded and the loop goes on to
      // the next case.
      ADD_FAILURE() << c.key << " was read";
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(error.what(), c.error) << c.key;
    } catch (const std::logic_error& error) {
      // A wrong type is expected only where the case has an empty error. For a case that expects a
      // missing key this comparison fails and prints the text that came instead.
      EXPECT_EQ(c.error, "") << c.key << ": " << error.what();
    }
  }
}

// The near misses differ from a real key in case, by a trailing space, by an underscore or by one
// letter at the end, and the empty key is tried too.
TEST(CommandArgsTest, PositionPriorImportKeys) {
  // Only the exact keys select a field; anything else is skipped.
  const struct {
    std::string_view key;
    // 0 to 3 are the record's four fields; 4 is the answer for a key that selects none of them.
    std::size_t field;
  } cases[] = {
      {"filePath", 0},
      {"config", 1},
      {"defaultStdHorizontalMeters", 2},
      {"defaultStdVerticalMeters", 3},
      {"FilePath", 4},
      {"filepath", 4},
      {"filePath ", 4},
      {"file_path", 4},
      {"", 4},
      {"defaultStdHorizontalMeter", 4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common::ImagePositionPriorImport::field_from_key(c.key), c.field) << c.key;
  }
}

// Checks the written form as text and then reads the record back.
TEST(CommandArgsTest, ColumnSeparatorWritesItsTagFirst) {
  // The source system is left at its defaults, so the expected text also fixes those: WGS84, a
  // null code, an empty label and ellipsoidal heights.
  common::ColumnImportConfig config;
  common::CustomSeparator custom;
  custom.value = "::";
  config.separator.kind = custom;
  config.column_roles = {common::ColumnRole::kGcpId, common::ColumnRole::kStdUp};
  // Comparing text makes the order of the members part of the check, here `kind` before `value`.
  // Comparing parsed objects would not notice a change of order.
  EXPECT_EQ(config.to_json().value(),
            R"({"sourceCrs":{"mode":"WGS84","epsgCode":null,"label":"","heightReference":)"
            R"({"kind":"ellipsoidal"}},"separator":{"kind":"custom","value":"::"},)"
            R"("columnRoles":["gcp_id","std_up"]})");
  // Equality with the result holds only if reading succeeded and gave an equal record, so a read
  // error fails this line as well.
  EXPECT_EQ(common::ColumnImportConfig::from_json_value(config.to_json_value().value()), config);
}

}  // namespace
}  // namespace corvane::command
