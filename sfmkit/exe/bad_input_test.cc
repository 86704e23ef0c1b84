// The built program under bad input, as a new user would give it: every
// refusal exits 1 with a message that says what is wrong, and no file or
// folder that existed before the run is changed, replaced or removed.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sfmkit/exe/test_utils.h"
#include "sfmkit/scene/database.h"
#include "sfmkit/scene/reconstruction_io_text.h"
#include "sfmkit/scene/test_model.h"
#include "sfmkit/sensor/bitmap.h"
#include "sfmkit/testing/mapper_scene.h"

namespace sfmkit {
namespace {

namespace fs = std::filesystem;
using exe_test::RunQuendar;
using exe_test::RunResult;
using testing::HasSubstr;
using testing::Not;

using exe_test::Snapshot;

// One run that must be refused, written as a positional braced list in the tables below. The
// message is a part of the expected error output, not all of it. A case that needs may_change
// without a prefix has to pass an empty prefix in between.
struct Case {
  std::vector<std::string> args;
  std::string message;
  // Shell text run before the program (e.g. a change of folder).
  std::string prefix = "";
  // Paths the command may write to because writing them is its job.
  std::vector<std::string> may_change = {};
};

// A scratch tree holding a user's folder with a marker file, models written
// by the engine's own writers (some then damaged in one field), PLY files, an
// empty feature database and a camera configuration with one tiny image.
class BadInputTest : public testing::Test {
 protected:
  // Builds the tree afresh for each test, so a test may overwrite these files. Damaged models
  // start as a complete, valid model of which one file is then rewritten; everything else in them
  // stays consistent, and the expected message can only come from the one damaged field.
  void SetUp() override {
    fs::create_directories(Path("user/sub"));
    exe_test::WriteFile(Path("user/marker.txt"), "the user's own file\n");
    exe_test::WriteFile(Path("user/sub/inner.txt"), "inner\n");

    // The expected messages below rely on this model: three images, img1.jpg to img3.jpg, of 640 x
    // 480 pixels with nine keypoints each.
    const Reconstruction grid = exe_test::MakeGridModel(3, 3, 1.0, 3);
    WriteModel(grid, "model", /*binary=*/true);
    exe_test::WriteFile(Path("model/marker.txt"), "beside the model\n");
    WriteModel(grid, "earlier", /*binary=*/true);
    exe_test::WriteFile(Path("earlier/marker.txt"), "beside the earlier output\n");
    // A folder in the place of one of the two files of a Bundler export.
    fs::create_directories(Path("export.list.txt"));
    // The marker makes the folder non-empty, so the comparison also shows whether its content
    // survives an export that wants this name for a file.
    exe_test::WriteFile(Path("export.list.txt/marker.txt"), "not a list\n");

    // Rig 1's second camera loses its pose (HAS_POSE 0).
    Reconstruction bad_rig = test::MakeSyntheticModel();
    WriteModel(bad_rig, "bad_rig", /*binary=*/false);
    // Only the rigs file is written again after the pose is emptied. The full model has to be
    // written first, since that call creates the folder and the other files.
    bad_rig.Rig(1).SensorFromRig(sensor_t(SensorType::CAMERA, 2)).reset();
    WriteRigsText(bad_rig, Path("bad_rig/rigs.txt"));

    // Point 1's first track element names keypoint 999 of an image with 9.
    Reconstruction bad_track = grid;
    WriteModel(grid, "bad_track", /*binary=*/false);
    // The valid indices are 0 to 8, so 999 is out of range beyond doubt. The change is made in a
    // copy, and the grid model stays intact for the next variant.
    bad_track.Point3D(1).track.Elements()[0].point2D_idx = 999;
    WritePoints3DText(bad_track, Path("bad_track/points3D.txt"));

    // The first image line's CAMERA_ID is a word.
    WriteModel(grid, "bad_number", /*binary=*/false);
    std::string images = exe_test::ReadFile(Path("bad_number/images.txt"));
    // Finds the first line that begins with image id 1; the added 1 steps over the newline to the
    // start of that line.
    const size_t line5 = images.find("\n1 ") + 1;
    size_t field = line5;
    // Each step moves behind the next space. After eight steps the id, the four quaternion and the
    // three translation values are passed, and field is at the start of CAMERA_ID.
    for (int i = 0; i < 8; ++i) field = images.find(' ', field) + 1;
    // The word takes the place of the text up to the next space, so the number of columns stays
    // right and only the conversion of this field can fail.
    images.replace(field, images.find(' ', field) - field, "one");
    exe_test::WriteFile(Path("bad_number/images.txt"), images);

    const std::string ply_header =
        "ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nproperty float y\n"
        "property float z\nproperty uchar red\nproperty uchar green\nproperty uchar blue\n"
        "end_header\n";
    // The header promises six values for its one vertex. The first file ends the row after x and
    // y, so z is missing; the second has a full row whose red value 300 does not fit into 8 bits.
    exe_test::WriteFile(Path("short.ply"), ply_header + "1 2\n");
    exe_test::WriteFile(Path("colour.ply"), ply_header + "1 2 3 300 0 0\n");
    exe_test::WriteFile(Path("transform.txt"), "1 1 0 0 0 0 0 0\n");

    // Opening the path creates the database file, and closing it at once finishes the writing
    // before any snapshot is taken.
    Database(Path("database.db")).Close();
    fs::create_directories(Path("images"));
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without its
    // image.
    ASSERT_TRUE(Bitmap(20, 20, false).Write(Path("images/tiny.png")));
    // Images are keyed by their full path and refer to a camera by its name. The camera's last two
    // parameters put the principal point in the middle of the 20 x 20 image.
    exe_test::WriteFile(Path("camera_config.json"),
                        "{\"cameras\": {\"c\": {\"model\": \"PINHOLE\", \"params\": "
                        "\"20, 20, 10, 10\"}}, \"images\": {\"" +
                            Path("images/tiny.png") + "\": \"c\"}}");
    exe_test::WriteFile(Path("pairs.txt"), "tiny.png tiny.png\n");
  }

  std::string Path(const std::string& name) const { return (root_ / name).string(); }

  void WriteModel(const Reconstruction& model, const std::string& name, bool binary) const {
    fs::create_directories(Path(name));
    // The folder has to exist before the model is written into it. The text form is used for
    // models that are damaged by hand afterwards.
    binary ? model.WriteBinary(Path(name)) : model.WriteText(Path(name));
  }

  // The extraction and import arguments with the database, images and
  // configuration of the tree.
  std::vector<std::string> FeatureArgs(const std::string& command,
                                       const std::string& database) const {
    return {command, "--database_path", database, "--image_path", Path("images"),
            "--camera_config_path", Path("camera_config.json")};
  }

  // The list is taken by value and extended, so the caller's base arguments can serve several
  // cases.
  static std::vector<std::string> With(std::vector<std::string> args,
                                       const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  // Runs each command and compares the whole scratch tree before and after it. The exit status
  // must be exactly 1 and the message must appear in the error output. The expectations are
  // non-fatal, so one wrong case does not hide those after it.
  void ExpectRefused(const std::vector<Case>& cases) const {
    for (const Case& c : cases) {
      std::string line;
      // The joined command line becomes the trace of the case, which tells the entries of a long
      // table apart when one fails.
      for (const std::string& arg : c.args) line += arg + " ";
      SCOPED_TRACE(line);
      // The snapshot is taken anew for each case, so a file changed by one command is not blamed
      // on the next as well.
      std::map<std::string, std::string> before = Snapshot(root_);
      const RunResult r = RunQuendar(c.args, c.prefix);
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_THAT(r.err, HasSubstr(c.message));
      std::map<std::string, std::string> after = Snapshot(root_);
      // Dropping a name from both snapshots permits creating, changing and removing that entry.
      // Names are relative to the root and match exactly: allowing "dense" does not allow a file
      // inside it.
      for (const std::string& name : c.may_change) {
        before.erase(name);
        after.erase(name);
      }
      // Names only: the contents of a whole tree would drown the message.
      for (const auto& [name, bytes] : after) {
        const auto it = before.find(name);
        EXPECT_TRUE(it != before.end() && it->second == bytes) << "added or changed: " << name;
      }
      for (const auto& [name, bytes] : before) {
        EXPECT_TRUE(after.count(name) == 1) << "removed: " << name;
      }
    }
  }

  // Members are initialised in the order of their declaration, so scratch_ has to stay ahead of
  // root_, which reads its path.
  exe_test::ScratchDir scratch_{"bad_input"};
  fs::path root_ = scratch_.path();
};

// A command that writes a file refuses a path that is an existing folder,
// and a damaged model never leaves an output half-replaced.
TEST_F(BadInputTest, OutputPathsThatAreFoldersAreRefused) {
  const std::string refused = "Refusing to replace a directory with a file";
  // The case with "." first changes into the user's folder, so a path that does not look like that
  // folder must be recognised too. The Bundler export writes two files and only the second name is
  // taken by a folder; the first, "export", must not be left behind either. The damaged rig is
  // converted onto an earlier model, which has to survive byte for byte.
  ExpectRefused({
      {{"model_analyzer", "--path", Path("model"), "--output_path", Path("user")},
       refused + ": Is a directory [" + Path("user") + "]"},
      {{"model_analyzer", "--path", Path("model"), "--output_path", Path("model")}, refused},
      {{"model_analyzer", "--path", Path("model"), "--output_path", "."},
       refused,
       "cd " + exe_test::ShellQuote(Path("user")) + " && "},
      {{"model_converter", "--input_path", Path("model"), "--output_path", Path("user"),
        "--output_type", "nvm"},
       refused},
      {{"model_converter", "--input_path", Path("model"), "--output_path", Path("export"),
        "--output_type", "bundler"},
       refused + ": Is a directory [" + Path("export.list.txt") + "]"},
      {{"model_converter", "--input_path", Path("model"), "--output_path", Path("user"),
        "--output_type", "ply"},
       "Could not open"},
      {{"model_converter", "--input_path", Path("bad_rig"), "--output_path", Path("earlier"),
        "--output_type", "bin"},
       "rig 1 has no sensor_from_rig pose for its sensor (CAMERA, 2)"},
  });
}

TEST_F(BadInputTest, DamagedInputsFailWithTheirCause) {
  // The same text is expected from the analyzer and from the converter, so the damage has to be
  // reported alike whichever command loads the model.
  const std::string bad_track = "Point3D 1 track element 0: point2D_idx 999 is past the 9 points2D";
  // The output names export.nvm and out.ply do not exist beforehand. An output file that was
  // started before the input proved bad would be reported as added.
  ExpectRefused({
      {{"model_analyzer", "--path", Path("bad_track")}, bad_track},
      {{"model_converter", "--input_path", Path("bad_track"), "--output_path",
        Path("export.nvm"), "--output_type", "nvm"},
       bad_track},
      {{"model_analyzer", "--path", Path("bad_number")},
       "images.txt line 5: expected CAMERA_ID as an unsigned 32-bit integer, found \"one\""},
      {{"model_transformer", "--input_path", Path("short.ply"), "--output_path",
        Path("out.ply"), "--transform_path", Path("transform.txt")},
       "vertex 0: property z is value 3, but the row has 2 values"},
      {{"model_transformer", "--input_path", Path("colour.ply"), "--output_path",
        Path("out.ply"), "--transform_path", Path("transform.txt")},
       "vertex 0: colour red must be an integer from 0 to 255, found \"300\""},
  });
}

// The undistortion commands refuse damaged models, missing lists and
// malformed lines before they write anything but their (empty) output
// folder.
TEST_F(BadInputTest, UndistortionCommandsRefuseBadInput) {
  const std::string bad_track = "Point3D 1 track element 0: point2D_idx 999 is past the 9 points2D";
  // Replaces the list from SetUp with a line of three names where a stereo pair needs two.
  exe_test::WriteFile(Path("pairs.txt"), "img1.jpg img2.jpg img3.jpg\n");
  // PINHOLE takes four parameters, two focal lengths and the principal point, but the line ends
  // after one.
  exe_test::WriteFile(Path("cameras.txt"), "img1.jpg PINHOLE 640 480 500\n");
  // Cases that list "dense" may create that folder but put nothing into it. The path below no/such
  // has no parent folder, and the command must not create the chain. The rectifier cases point at
  // the user's folder, whose files have to stay untouched.
  ExpectRefused({
      {{"image_undistorter", "--image_path", Path("user"), "--input_path", Path("bad_track"),
        "--output_path", Path("dense")},
       bad_track,
       "",
       {"dense"}},
      {{"image_undistorter", "--image_path", Path("user"), "--input_path", Path("model"),
        "--output_path", Path("dense"), "--output_type", "pmvs"},
       "Invalid `output_type`",
       "",
       {"dense"}},
      {{"image_undistorter", "--image_path", Path("user"), "--input_path", Path("model"),
        "--output_path", Path("no/such/dense")},
       "no/such/dense"},
      {{"image_rectifier", "--image_path", Path("user"), "--input_path", Path("model"),
        "--output_path", Path("user"), "--stereo_pairs_list", Path("pairs.txt")},
       "Check failed: names.size() == 2 (3 vs. 2)"},
      {{"image_rectifier", "--image_path", Path("user"), "--input_path", Path("model"),
        "--output_path", Path("user"), "--stereo_pairs_list", Path("none.txt")},
       "Could not open"},
      {{"image_undistorter_standalone", "--image_path", Path("user"), "--input_file",
        Path("cameras.txt"), "--output_path", Path("dense")},
       "Check failed: camera.VerifyParams()",
       "",
       {"dense"}},
  });
}

// Command lines that do not parse (an unknown option, a value that does not
// convert or does not fit, a required option left out) exit 1 before any
// file is opened; so do databases that do not exist (none is created) and
// import folders that are not folders.
// The ground-control commands refuse folders as reports, unreadable GCP
// files and damaged models, and leave every file as it was.
TEST_F(BadInputTest, GroundControlCommandsRefuseBadInput) {
  // This is the short format: point id, image name and pixel position. It suffices for
  // triangulation, while the commands that need world coordinates must refuse the very same file
  // and ask for ten columns.
  exe_test::WriteFile(Path("gcps.txt"),
                      "A img1.jpg 100 100\nA img2.jpg 110 100\nA img3.jpg 120 100\n");
  // The row lacks its y coordinate, so it fits neither the short nor the full format.
  exe_test::WriteFile(Path("bad_gcps.txt"), "A img1.jpg 100\n");
  // An existing report shows that the output is not opened, and so emptied, before the input files
  // have been read and accepted.
  exe_test::WriteFile(Path("report.txt"), "an earlier report\n");
  const std::string folder = "Check failed: (out).is_open() Could not open \"" + Path("user") + "\"";
  // In the last case one short-format file serves as both GCP file and reference; the complaint
  // must name the reference option, because only there are world coordinates demanded.
  ExpectRefused({
      {{"gcp_triangulation_report", "--input_path", Path("model"), "--gcp_path",
        Path("gcps.txt"), "--output_path", Path("user")},
       folder},
      {{"gcp_triangulation_report", "--input_path", Path("model"), "--gcp_path",
        Path("bad_gcps.txt"), "--output_path", Path("report.txt")},
       "GCP file: unexpected column count"},
      {{"gcp_triangulation_report", "--input_path", Path("model"), "--gcp_path",
        Path("missing.txt"), "--output_path", Path("report.txt")},
       "Failed to read GCP file: " + Path("missing.txt")},
      {{"gcp_triangulation_report", "--input_path", Path("bad_track"), "--gcp_path",
        Path("gcps.txt"), "--output_path", Path("report.txt")},
       "point2D_idx 999 is past the 9 points2D"},
      {{"gcp_georegistration", "--input_path", Path("model"), "--output_path", Path("user"),
        "--gcp_path", Path("gcps.txt")},
       "GCP georegistration requires world coordinates (10-col format) in " + Path("gcps.txt")},
      {{"gcp_error_estimation", "--input_path", Path("model"), "--output_path",
        Path("report.txt"), "--orientation_gcp_path", Path("gcps.txt")},
       "--orientation_gcp_path must be a full-format (10-col) GCP file with world coordinates."},
      {{"gcp_visibility_filter", "--input_path", Path("model"), "--output_path",
        Path("report.txt"), "--gcp_path", Path("gcps.txt"), "--ref_gcp_path", Path("gcps.txt")},
       "--ref_gcp_path must be a full-format (10-col) GCP file with world coordinates."},
  });
}

TEST_F(BadInputTest, BadCommandLinesAreRefused) {
  // The database exists and no case may change it, so the refusal cannot come from a missing file,
  // and even a byte altered in the database would show.
  const std::string db = Path("database.db");
  const std::string parse = "Failed to parse options";
  // Several kinds of fault are covered: unknown options with and without a value, words in place
  // of numbers, a required option left out, and a block size of 99999999999, which is beyond the
  // 32-bit integer maximum of 2147483647.
  ExpectRefused({
      {With(FeatureArgs("feature_extractor", db), {"--no_such_option", "1"}), parse},
      {With(FeatureArgs("feature_importer", db),
            {"--import_path", Path("user"), "--SiftExtraction.max_num_features", "abc"}),
       parse},
      {{"exhaustive_matcher"}, "--database_path is required"},
      {{"exhaustive_matcher", "--database_path", db, "--ExhaustiveMatching.block_size",
        "99999999999"},
       parse},
      {{"sequential_matcher", "--database_path", db, "--SequentialMatching.overlap", "abc"},
       parse},
      {{"spatial_matcher", "--database_path", db, "--bogus"}, parse},
      {{"transitive_matcher", "--database_path", db, "--TransitiveMatching.batch_size", "x"},
       parse},
      {{"matches_importer", "--database_path", db, "--match_list_path", Path("pairs.txt"),
        "--nope", "1"},
       parse},
  });
}

TEST_F(BadInputTest, MissingDatabasesAndImportFoldersAreRefused) {
  const std::string db = Path("database.db");
  // SQLite creates a missing file when it is opened in its usual mode, so a mistyped path could
  // silently become an empty database. As typo.db is in no list of permitted changes, its
  // appearance fails the test.
  const std::string typo = Path("typo.db");
  const std::string missing = "Database file does not exist: " + typo;
  // The merger gets a valid first database and a missing second one, so both have to be checked
  // before merged.db is created. The last two cases have a valid database and an import path that
  // is missing or is a plain file; both share one message.
  ExpectRefused({
      {{"exhaustive_matcher", "--database_path", typo}, missing},
      {{"sequential_matcher", "--database_path", typo}, missing},
      {{"spatial_matcher", "--database_path", typo}, missing},
      {{"transitive_matcher", "--database_path", typo}, missing},
      {{"matches_importer", "--database_path", typo, "--match_list_path", Path("pairs.txt")},
       missing},
      {FeatureArgs("feature_extractor", typo), missing},
      {With(FeatureArgs("feature_importer", typo), {"--import_path", Path("user")}), missing},
      {{"rig_configurator", "--database_path", typo, "--rig_config_path", Path("pairs.txt")},
       missing},
      {{"database_merger", "--database_path1", db, "--database_path2", typo,
        "--merged_database_path", Path("merged.db")},
       missing},
      {{"model_aligner", "--input_path", Path("model"), "--output_path", Path("user"),
        "--database_path", typo, "--alignment_max_error", "1"},
       missing},
      {With(FeatureArgs("feature_importer", db), {"--import_path", Path("no_such_folder")}),
       "Import directory does not exist."},
      {With(FeatureArgs("feature_importer", db), {"--import_path", Path("user/marker.txt")}),
       "Import directory does not exist."},
  });
}

// An extraction run in which every image is refused has stored nothing and
// fails; the database is the command's to write.
TEST_F(BadInputTest, ExtractionThatStoresNothingFails) {
  // The prefix sets an environment variable for this run only. The database may change together
  // with its -wal and -shm companions, which SQLite can create or remove as it opens and closes
  // the file.
  ExpectRefused({
      {FeatureArgs("feature_extractor", Path("database.db")),
       "Feature extraction failed: none of the 1 images could be used",
       "CORVANE_ALLOW_CPU_GPU=1 ",
       {"database.db", "database.db-wal", "database.db-shm"}},
  });
}

// The mapper refuses a command line that does not parse, a database that is
// not there, an output folder that is a file, and databases it cannot build
// a model from (none, or only unmatched images): exit 1, nothing written into
// the output folder, the database as it was.
TEST_F(BadInputTest, MapperRefusesInputItCannotMapFrom) {
  const std::string db = Path("database.db");
  {
    // The block ends before the mapper runs so that the database object is destroyed and the file
    // is no longer held open by this process.
    MapperSceneOptions options;
    options.num_frames = 4;
    options.num_points = 50;
    const MapperScene scene = MakeMapperScene(options);
    MapperSceneDatabaseOptions db_options;
    // The scene has only 50 points, so no image pair can reach a minimum of a million matches. The
    // result is a database with images but without matches, in contrast to the empty one.
    db_options.min_num_matches = 1000000;  // no pair gets matches
    Database database(Path("unmatched.db"));
    WriteMapperSceneDatabase(scene, db_options, &database);
  }
  // Captures by reference only to build paths; each case varies just the database, the output
  // folder or the options added at the end.
  const auto mapper = [&](const std::string& database, const std::string& output) {
    return std::vector<std::string>{"dorvik_mapper", "--database_path", database,
                                    "--image_path", Path("images"), "--output_path", output};
  };
  // Opening a database bumps SQLite's file change counter in its header; the
  // mapper only reads it.
  const std::vector<std::string> db_files = {"database.db", "database.db-wal", "database.db-shm",
                                             "unmatched.db", "unmatched.db-wal", "unmatched.db-shm"};
  // The first five cases must be refused before the database is touched, so they permit no change
  // at all. Only the last two get as far as reading a database, and even there the user's output
  // folder must stay as it was.
  ExpectRefused({
      {With(mapper(db, Path("user")), {"--bogus", "1"}), "Failed to parse options"},
      {With(mapper(db, Path("user")), {"--num_workers", "many"}), "Failed to parse options"},
      {mapper(Path("typo.db"), Path("user")), "Database file does not exist: " + Path("typo.db")},
      {mapper(db, Path("user/marker.txt")), "`output_path` is not a directory."},
      {mapper(db, Path("no_such_folder")), "`output_path` is not a directory."},
      {mapper(db, Path("user")), "failed to create sparse model", "", db_files},
      {mapper(Path("unmatched.db"), Path("user")), "failed to create sparse model", "", db_files},
  });
}

// Runs that would have done nothing, or only part of their job, fail and
// say what is missing; output folders keep what they held (a sentinel).
TEST_F(BadInputTest, RunsWithNothingToDoFail) {
  fs::create_directories(Path("dense"));
  // The sentinel stands for results of an earlier run: a refused command may neither clear the
  // folder nor add to it.
  exe_test::WriteFile(Path("dense/sentinel.txt"), "the user's dense folder\n");
  fs::create_directories(Path("some_images"));
  // The content is no JPEG. A run that decoded img1.jpg before looking for the other images would
  // fail with a different message than the expected list of missing names.
  exe_test::WriteFile(Path("some_images/img1.jpg"), "not decoded before the check\n");
  const auto undistort = [&](const std::string& images) {
    return std::vector<std::string>{"image_undistorter", "--image_path", Path(images),
                                    "--input_path", Path("model"), "--output_path",
                                    Path("dense")};
  };
  // Three vertices and a face element with a count of 0 make a well-formed file, so the simplifier
  // has to notice the lack of faces rather than a parse error.
  std::string no_faces = "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\n";
  no_faces += "property float y\nproperty float z\nelement face 0\n";
  no_faces += "property list uchar int vertex_indices\nend_header\n0 0 0\n1 0 0\n0 1 0\n";
  exe_test::WriteFile(Path("points.ply"), no_faces);
  // The configuration defines a camera but assigns it to no image, so it parses and still leaves
  // the extractor and the importer without work.
  exe_test::WriteFile(Path("no_images.json"), "{\"cameras\": {\"c\": {\"model\": \"PINHOLE\", "
                                              "\"params\": \"20, 20, 10, 10\"}}, \"images\": {}}");
  const std::string db = Path("database.db");
  // The message counts the missing images and names them: all three for the user's folder, two for
  // the folder that holds img1.jpg. The tree builder must open the database to learn that it has
  // no descriptors, hence its permitted changes.
  ExpectRefused({
      {undistort("user"),
       "3 of the 3 images to undistort are missing from " + Path("user") +
           ": img1.jpg, img2.jpg, img3.jpg"},
      {With(undistort("some_images"), {"--output_type", "PMVS"}),
       "2 of the 3 images to undistort are missing from " + Path("some_images") +
           ": img2.jpg, img3.jpg"},
      {{"mesh_simplifier", "--input_path", Path("points.ply"), "--output_path", Path("out.ply")},
       "Mesh " + Path("points.ply") + " has no faces; there is nothing to simplify."},
      {{"feature_extractor", "--database_path", db, "--image_path", Path("images"),
        "--camera_config_path", Path("no_images.json")},
       "The camera configuration " + Path("no_images.json") + " assigns no image of " +
           Path("images")},
      {{"feature_importer", "--database_path", db, "--image_path", Path("images"),
        "--camera_config_path", Path("no_images.json"), "--import_path", Path("user")},
       "assigns no image of"},
      {{"dorvik_mapper", "--database_path", db, "--image_path", Path("no_such_images"),
        "--output_path", Path("user")},
       "`image_path` is not a directory: " + Path("no_such_images")},
      {{"vocab_tree_builder", "--database_path", db, "--vocab_tree_path", Path("tree.bin")},
       "The database " + db + " holds no descriptors to build a vocabulary tree from",
       "",
       {"database.db", "database.db-wal", "database.db-shm"}},
      {{"vocab_tree_matcher", "--database_path", db},
       "--VocabTreeMatching.vocab_tree_path is required"},
  });
}

// A workspace without images gives patch-match stereo nothing to compute
// and fusion nothing to fuse; both fail and write nothing.
TEST_F(BadInputTest, DenseStepsOnAnEmptyWorkspaceFail) {
  // A model without images is valid input for the undistorter, which is expected to succeed and
  // lay out a workspace with nothing in it.
  WriteModel(Reconstruction(), "empty_model", /*binary=*/true);
  const RunResult made = RunQuendar({"image_undistorter", "--image_path", Path("images"),
                                     "--input_path", Path("empty_model"), "--output_path",
                                     Path("workspace")});
  // Without a workspace the two commands below would fail for another reason, so the test stops
  // here if it was not made.
  ASSERT_EQ(made.status, 0) << made.err;
  // Written after the workspace exists, so that the undistorter cannot have affected it and only
  // the dense steps are judged by it.
  exe_test::WriteFile(Path("workspace/sentinel.txt"), "the workspace's own file\n");
  ExpectRefused({
      // The stamp of the workspace's map format is the command's to write.
      {{"patch_match_stereo", "--workspace_path", Path("workspace")},
       "No patch match problem in " + Path("workspace/stereo/patch-match.cfg") +
           ": the workspace " + Path("workspace") + " holds no images to compute depth maps for.",
       "",
       {"workspace/stereo/format_version"}},
      {{"stereo_fuser", "--workspace_path", Path("workspace"), "--output_path",
        Path("fused.ply")},
       "Stereo fusion fused no point from the workspace " + Path("workspace")},
  });
}

// Values that cannot be right are refused, naming the option or the file and
// line, before anything is read or written.
TEST_F(BadInputTest, ImpossibleValuesNameTheirOptionOrLine) {
  exe_test::WriteFile(Path("tiles_word.txt"), "t1 0 0 0 1 1 1\nt2 0 0 0\n1 1 abc\n");
  exe_test::WriteFile(Path("tiles_short.txt"), "t1 0 0 0 1 1 1\n\nt2 0 0 0\n");
  exe_test::WriteFile(Path("tiles_none.txt"), "\n");
  // Only the x of 700 in the second row is wrong, as the image is 640 pixels wide; the message
  // must name that row and not the first.
  exe_test::WriteFile(Path("far_pick.txt"),
                      "A img1.jpg 100 100\nA img2.jpg 700 100\nA img3.jpg 120 100\n");
  exe_test::WriteFile(Path("bad_lat.txt"), "A img1.jpg 100 100 95 8 400 1 1 1\n"
                                           "A img2.jpg 110 100 95 8 400 1 1 1\n"
                                           "A img3.jpg 120 100 95 8 400 1 1 1\n");
  exe_test::WriteFile(Path("bad_std.txt"), "# id image x y lat lon alt std_e std_n std_u\n"
                                           "A img1.jpg 100 100 47 8 400 1 nan 1\n"
                                           "A img2.jpg 110 100 47 8 400 1 1 1\n"
                                           "A img3.jpg 120 100 47 8 400 1 1 1\n");
  exe_test::WriteFile(Path("ref.txt"), "img1.jpg 47 8 400 1 1 1\nimg2.jpg 47 188 400 1 1 1\n");
  // All splitter cases write to the user's folder, so a part written before its parameters were
  // fully parsed would appear there.
  const auto split = [&](const std::string& type, const std::string& params) {
    return std::vector<std::string>{"model_splitter", "--input_path", Path("model"),
                                    "--output_path", Path("user"), "--split_type", type,
                                    "--split_params", params};
  };
  const std::string db = Path("database.db");
  // Many option cases pair the bad value with an input that would be refused too, such as
  // colour.ply with its red of 300 or a folder that is no workspace. Seeing the option's name in
  // the message therefore shows that values are checked before the input is read. NaN needs a
  // check of its own because every ordered comparison with it is false, so a test for values below
  // a limit would let it through.
  ExpectRefused({
      {split("parts", "abc"), "Invalid `split_params` \"abc\": \"abc\" is not an integer"},
      {split("parts", "2,1.5"), "Invalid `split_params` \"2,1.5\": \"1.5\" is not an integer"},
      {split("extent", "1;x"), "Invalid `split_params` \"1;x\": \"x\" is not a number"},
      {split("tiles", Path("tiles_word.txt")),
       "Tiles file " + Path("tiles_word.txt") + " line 3: \"abc\" is not a number"},
      {split("tiles", Path("tiles_short.txt")),
       "Tiles file " + Path("tiles_short.txt") + " line 3: tile t2 has 3 of its six numbers"},
      {split("tiles", Path("tiles_none.txt")),
       "Tiles file " + Path("tiles_none.txt") + " holds no tile"},
      {{"gcp_triangulation_report", "--input_path", Path("model"), "--gcp_path",
        Path("far_pick.txt"), "--output_path", Path("report.txt")},
       "GCP file " + Path("far_pick.txt") +
           " line 2: GCP `A` pixel (700, 100) is outside image img2.jpg of 640 x 480 pixels"},
      {{"gcp_georegistration", "--input_path", Path("model"), "--output_path", Path("user"),
        "--gcp_path", Path("bad_lat.txt")},
       "GCP file " + Path("bad_lat.txt") + " line 1: latitude 95 is outside [-90, 90]"},
      {{"gcp_georegistration", "--input_path", Path("model"), "--output_path", Path("user"),
        "--gcp_path", Path("bad_std.txt")},
       "GCP file " + Path("bad_std.txt") +
           " line 2: standard deviation nan (north) is negative or not a number"},
      {{"spatial_matcher", "--database_path", db, "--ref_images_path", Path("ref.txt")},
       "GPS reference file " + Path("ref.txt") + " line 2: longitude 188 is outside [-180, 180]"},
      {With(split("parts", "2"), {"--overlap_ratio", "nan"}),
       "--overlap_ratio: NaN is not a valid value"},
      {{"classify_ground", "--dense_ply_path", Path("colour.ply"), "--output_path",
        Path("out.ply"), "--class_version", "1", "--low_point_threshold", "nan"},
       "--low_point_threshold: NaN is not a valid value"},
      {{"stereo_fuser", "--workspace_path", Path("user"), "--output_path", Path("out.ply"),
        "--StereoFusion.max_reproj_error", "NaN"},
       "--StereoFusion.max_reproj_error: NaN is not a valid value"},
      {{"ply_to_sog", "--input_path", Path("colour.ply"), "--output_path", Path("out.sog"),
        "--iterations", "-3"},
       "--iterations: must be at least 0, found -3"},
      {With(FeatureArgs("feature_extractor", db), {"--SiftExtraction.max_image_size", "-5"}),
       "Invalid value for --SiftExtraction.max_image_size: max_image_size > 0 does not hold "
       "(-5 vs. 0)"},
      {{"stereo_fuser", "--workspace_path", Path("user"), "--output_path", Path("out.ply"),
        "--StereoFusion.max_traversal_depth", "-3"},
       "Invalid value for --StereoFusion.max_traversal_depth"},
      {{"mesh_simplifier", "--input_path", Path("colour.ply"), "--output_path", Path("out.ply"),
        "--MeshSimplification.target_face_ratio", "-1"},
       "Invalid value for --MeshSimplification.target_face_ratio"},
  });
  // The refused line is the whole reason: no claim that the file lacks its
  // world columns follows it.
  const std::vector<std::vector<std::string>> bad_latitude_runs = {
      {"gcp_georegistration", "--input_path", Path("model"), "--output_path", Path("user"),
       "--gcp_path", Path("bad_lat.txt")},
      {"gcp_error_estimation", "--input_path", Path("model"), "--output_path", Path("report.txt"),
       "--orientation_gcp_path", Path("bad_lat.txt")},
      {"gcp_visibility_filter", "--input_path", Path("model"), "--output_path", Path("report.txt"),
       "--gcp_path", Path("bad_lat.txt"), "--ref_gcp_path", Path("bad_lat.txt")},
  };
  // These runs bypass the table because they also demand that a text be absent, which a case
  // cannot express.
  for (const std::vector<std::string>& args : bad_latitude_runs) {
    const RunResult run = RunQuendar(args);
    EXPECT_EQ(run.status, 1) << args[0];
    EXPECT_THAT(run.err, HasSubstr("line 1: latitude 95 is outside [-90, 90]")) << args[0];
    // The string "10-col" belongs to the refusal of files without world coordinates. This file has
    // all ten columns, so adding that complaint would send the user after the wrong fault.
    EXPECT_THAT(run.err, Not(HasSubstr("10-col"))) << args[0];
  }
}

}  // namespace
}  // namespace sfmkit
