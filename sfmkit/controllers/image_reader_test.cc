/*
 * Runs ImageReader over small image files written on the spot and checks the returned statuses,
 * the filled records and the database rows. The fixture owns a scratch directory, a database and
 * one options record; a test fills the options with AddConfig and AddImage, writes files with
 * WriteImage, then calls ReadAll. ReadAll builds a fresh reader from the current options and
 * writes the rows of images that succeed, so calling it twice on one database plays a second run.
 * The last two tests need neither files nor a database and check the option rules and the status
 * texts.
 */
#include "sfmkit/controllers/image_reader.h"

#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>

#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

namespace fs = std::filesystem;
using Status = ImageReader::Status;

// Shared state of the reader tests. Options are collected first and take effect when a reader is
// constructed from them; the database outlives the readers, so rows from one run are visible to
// the next.
class ImageReaderTest : public testutil::ScratchDirTest {
 protected:
  // The base class has to run first, because dir_ is the root of both the image folder and the
  // database file.
  void SetUp() override {
    ScratchDirTest::SetUp();
    images_ = dir_ / "images";
    fs::create_directories(images_);
    database_ = std::make_unique<Database>(dir_ / "database.db");
    options_.image_path = images_;
  }
  // The database is closed before the base class tears down the scratch directory that holds its
  // file.
  void TearDown() override {
    database_.reset();
    ScratchDirTest::TearDown();
  }

  // Writes a grey image file of the given size; `attributes` may add
  // metadata (EXIF and GPS tags survive in JPEG files).
  void WriteImage(const fs::path& path, int width, int height,
                  const std::function<void(OIIO::ImageSpec*)>& attributes = {}) {
    // Image names may contain folders, as "dir/b.jpg" does, and opening the output would fail if
    // the folder were absent.
    fs::create_directories(path.parent_path());
    // One 8-bit channel makes the file grey, which the IsGrey expectation on the bitmaps read back
    // depends on.
    OIIO::ImageSpec spec(width, height, 1, OIIO::TypeDesc::UINT8);
    if (attributes) attributes(&spec);
    // Width is widened before the multiplication, so the pixel count is computed in size_t and not
    // in int.
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height, 128);
    auto output = OIIO::ImageOutput::create(path.string());
    // The chain stops at the first step that fails, so a null output is not dereferenced. A failed
    // ASSERT leaves just this helper; the calling test carries on and then fails on its own
    // expectations.
    ASSERT_TRUE(output && output->open(path.string(), spec) &&
                output->write_image(OIIO::TypeDesc::UINT8, pixels.data()) && output->close());
  }


 public:
  // Public because the setup lambdas of CameraStatuses call it through an ImageReaderTest pointer.
  // A test body belongs to a derived class, and protected members cannot be reached through a
  // pointer to the base.
  void AddConfig(const std::string& name, const std::string& model, const std::string& params,
                 bool prior_focal_length, camera_t camera_id = kInvalidCameraId) {
    CameraConfig config;
    config.camera_model = model;
    config.camera_params = params;
    config.prior_focal_length = prior_focal_length;
    config.camera_id = camera_id;
    // Assignment replaces a configuration of the same name. Preconditions uses this to swap the
    // parameters "1, 2, 3" of "cam" for an empty string.
    options_.camera_configs[name] = config;
  }
  // Registers the name without looking for a file, so a test can list an image that does not
  // exist.
  void AddImage(const std::string& name, const std::string& config) {
    options_.image_camera_configs[name] = config;
  }


 protected:
  // What one call of Next returned and filled in. After a failing status the records may be
  // incomplete, so tests then look at the status alone.
  struct Result {
    Status status;
    Rig rig;
    Camera camera;
    Image image;
    PosePrior pose_prior;
    Bitmap bitmap;
    Bitmap mask;
  };

  // Reads every image; the rows of each new image are written as the
  // feature writer does, together with its features.
  std::map<std::string, Result> ReadAll(bool with_mask = false, bool write_features = false) {
    // The reader is local to the call and starts again at index 0, while the rows of earlier calls
    // stay in the database.
    ImageReader reader(options_, database_.get());
    std::map<std::string, Result> results;
    // Ends because Next moves on after a failing status too: with two undecodable images the loop
    // still yields two results.
    while (reader.NextIndex() < reader.NumImages()) {
      Result r;
      // A null mask pointer tells the reader that no mask is wanted, even when options_ has a mask
      // path.
      r.status = reader.Next(&r.rig, &r.camera, &r.image, &r.pose_prior, &r.bitmap,
                             with_mask ? &r.mask : nullptr);
      if (r.status == Status::SUCCESS) {
        // Lives to the end of the if block, so the rows of one image and its features fall into
        // one transaction that is over before the next image is read.
        DatabaseTransaction transaction(database_.get());
        // Has to be taken before WriteNewImage, which gives a new image its id. An image found in
        // the database already carries a valid id here, and the expectation below ties that to the
        // name lookup.
        const bool is_new = r.image.ImageId() == kInvalidImageId;
        EXPECT_EQ(database_->ExistsImageWithName(r.image.Name()), !is_new);
        ImageReader::WriteNewImage(database_.get(), r.rig, &r.image, &r.pose_prior);
        // Two keypoints and two descriptor rows of 128 columns keep the counts in step. Without
        // this flag an image stays without features, and a later run reads it again.
        if (write_features) {
          database_->WriteKeypoints(r.image.ImageId(), FeatureKeypoints(2));
          database_->WriteDescriptors(r.image.ImageId(), FeatureDescriptors(2, 128));
        }
      }
      // The name is copied out first, since the record that holds it is moved into the map on the
      // next line.
      const std::string name = r.image.Name();
      // The map is ordered by name, not by reading order, and emplace would keep the first of two
      // results with equal names.
      results.emplace(name, std::move(r));
    }
    return results;
  }

  fs::path images_;
  // Held by pointer so that TearDown can close it early and Masks can replace it with an empty one
  // in the middle of the test.
  std::unique_ptr<Database> database_;
  // Changes made after a reader was constructed are meant for the next reader, which is why
  // ReadAll builds its own.
  ImageReaderOptions options_;
};

// Tags a position of 48 degrees 30 minutes north and 11 degrees 15 minutes east. The altitude can
// be left out, and a negative `altitude_ref` leaves out the reference tag.
void AddGps(OIIO::ImageSpec* spec, bool with_altitude, int altitude_ref) {
  const float latitude[3] = {48, 30, 0};
  const float longitude[3] = {11, 15, 0};
  spec->attribute("GPS:Latitude", OIIO::TypeDesc(OIIO::TypeDesc::FLOAT, 3), latitude);
  spec->attribute("GPS:LatitudeRef", "N");
  spec->attribute("GPS:Longitude", OIIO::TypeDesc(OIIO::TypeDesc::FLOAT, 3), longitude);
  spec->attribute("GPS:LongitudeRef", "E");
  if (with_altitude) spec->attribute("GPS:Altitude", 12.5f);
  if (altitude_ref >= 0) spec->attribute("GPS:AltitudeRef", altitude_ref);
}

// Follows two cameras with two images apiece from the configuration to the stored rows, then
// repeats the run to show that it adds nothing. The cameras differ in size, model and prior, so a
// mix-up between them would show.
TEST_F(ImageReaderTest, NewImagesWriteCamerasRigsFramesAndPriors) {
  // The explicit ids 5 and 6 let the test fetch each camera directly further down. The four
  // parameters satisfy PINHOLE, and an empty string leaves them to the reader.
  AddConfig("calibrated", "PINHOLE", "100, 110, 20, 15", true, 5);
  AddConfig("uncalibrated", "SIMPLE_RADIAL", "", false, 6);
  AddImage("a.png", "calibrated");
  AddImage("dir/b.jpg", "uncalibrated");
  AddImage("dir/c.jpg", "uncalibrated");
  AddImage("d.png", "calibrated");
  WriteImage(images_ / "a.png", 40, 30);
  WriteImage(images_ / "dir/b.jpg", 64, 48, [](OIIO::ImageSpec* s) { AddGps(s, true, 1); });
  WriteImage(images_ / "dir/c.jpg", 64, 48, [](OIIO::ImageSpec* s) { AddGps(s, true, 0); });
  WriteImage(images_ / "d.png", 40, 30);

  std::map<std::string, Result> results = ReadAll();
  // Stops the test here if a result is missing, because the lookups with at() below would
  // otherwise throw.
  ASSERT_EQ(results.size(), 4u);
  for (const auto& [name, r] : results) {
    SCOPED_TRACE(name);
    ASSERT_EQ(r.status, Status::SUCCESS);
    EXPECT_TRUE(r.bitmap.IsGrey());
    EXPECT_EQ(database_->ReadImage(r.image.ImageId()).Name(), name);
    EXPECT_EQ(database_->ReadImage(r.image.ImageId()).CameraId(), r.camera.camera_id);
    EXPECT_EQ(r.rig.RefSensorId(), sensor_t(SensorType::CAMERA, r.camera.camera_id));
  }

  const Camera calibrated = database_->ReadCamera(5);
  EXPECT_EQ(calibrated.model_id, CameraModelId::kPinhole);
  EXPECT_EQ(calibrated.params, (std::vector<double>{100, 110, 20, 15}));
  EXPECT_TRUE(calibrated.has_prior_focal_length);
  // Parameters given together with the prior flag serve both as the starting values and as the
  // prior.
  EXPECT_EQ(calibrated.prior_params, calibrated.params);
  EXPECT_EQ(calibrated.width, 40u);
  EXPECT_EQ(calibrated.height, 30u);
  const Camera uncalibrated = database_->ReadCamera(6);
  EXPECT_EQ(uncalibrated.model_id, CameraModelId::kSimpleRadial);
  // Without parameters the focal length is a factor of 1.2 times the larger image side: 1.2 * 64 =
  // 76.8 for a 64 by 48 image.
  EXPECT_DOUBLE_EQ(uncalibrated.params[0], 1.2 * 64);
  EXPECT_FALSE(uncalibrated.has_prior_focal_length);
  EXPECT_TRUE(uncalibrated.prior_params.empty());
  // Images share their camera and its rig, so four images give two of each. Frames are not shared:
  // there is one per image.
  EXPECT_EQ(database_->CountRows("cameras"), 2);
  EXPECT_EQ(database_->CountRows("rigs"), 2);
  EXPECT_EQ(database_->CountRows("frames"), 4);
  EXPECT_EQ(database_->CountRows("images"), 4);

  // Each image sits in a frame of its camera's rig.
  for (const Frame& frame : database_->ReadAllFrames()) {
    ASSERT_EQ(frame.DataIds().size(), 1u);
    // The size check just above makes this dereference valid, and the id inside is the image id
    // used for the lookup.
    const data_t data_id = *frame.DataIds().begin();
    const Image image = database_->ReadImage(data_id.id);
    EXPECT_EQ(data_id.sensor_id, sensor_t(SensorType::CAMERA, image.CameraId()));
    EXPECT_EQ(frame.RigId(), results.at(image.Name()).rig.RigId());
  }

  // GPS: reference "1" lowers the altitude below sea level.
  const Result& b = results.at("dir/b.jpg");
  EXPECT_EQ(b.pose_prior.coordinate_system, PosePrior::WGS84);
  // Degrees, minutes and seconds become decimal degrees: 48 + 30/60 = 48.5, and 11 + 15/60 = 11.25
  // for y. Latitude is x and longitude is y.
  EXPECT_NEAR(b.pose_prior.position.x(), 48.5, 1e-6);
  EXPECT_NEAR(b.pose_prior.position.y(), 11.25, 1e-6);
  EXPECT_NEAR(b.pose_prior.position.z(), -12.5, 1e-6);
  // Read back from the database, so the sign of the altitude is checked in the stored row and not
  // just in the returned record.
  const PosePrior stored = database_->ReadPosePrior(b.image.ImageId());
  EXPECT_EQ(stored.coordinate_system, PosePrior::WGS84);
  EXPECT_NEAR(stored.position.z(), -12.5, 1e-6);
  EXPECT_NEAR(results.at("dir/c.jpg").pose_prior.position.z(), 12.5, 1e-6);
  // The PNG images were written without GPS tags. They get no prior row at all, which leaves two
  // rows for the two JPEG images.
  EXPECT_FALSE(database_->ExistsPosePrior(results.at("a.png").image.ImageId()));
  EXPECT_EQ(database_->CountRows("pose_priors"), 2);

  // A second run finds cameras and images and writes nothing new.
  std::map<std::string, Result> again = ReadAll();
  for (const auto& [name, r] : again) {
    SCOPED_TRACE(name);
    EXPECT_EQ(r.status, Status::SUCCESS);
    // Equal ids prove that the rows of the first run were found again. Equal counts alone would
    // not rule out replaced rows.
    EXPECT_EQ(r.image.ImageId(), results.at(name).image.ImageId());
    EXPECT_EQ(r.rig.RigId(), results.at(name).rig.RigId());
  }
  EXPECT_EQ(database_->CountRows("cameras"), 2);
  EXPECT_EQ(database_->CountRows("rigs"), 2);
  EXPECT_EQ(database_->CountRows("frames"), 4);
  EXPECT_EQ(database_->CountRows("images"), 4);
  EXPECT_EQ(database_->CountRows("pose_priors"), 2);
}

// An image counts as done when it has both keypoints and descriptors; one of the two is not
// enough.
TEST_F(ImageReaderTest, ImagesWithFeaturesExist) {
  AddConfig("cam", "SIMPLE_PINHOLE", "", false);
  AddImage("a.png", "cam");
  AddImage("b.png", "cam");
  WriteImage(images_ / "a.png", 20, 10);
  WriteImage(images_ / "b.png", 20, 10);
  ReadAll(/*with_mask=*/false, /*write_features=*/true);
  // Remembered before the second run, to show that reading b again reuses its row.
  const image_t b_id = database_->ReadImageWithName("b.png")->ImageId();
  // b keeps its keypoints but loses its descriptors: it is read again.
  {
    // Empties the descriptors of both images, so those of a.png are written back and b.png alone
    // is left incomplete.
    database_->ClearDescriptors();
    DatabaseTransaction transaction(database_.get());
    database_->WriteDescriptors(database_->ReadImageWithName("a.png")->ImageId(),
                                FeatureDescriptors(2, 128));
  }
  // With the file gone, opening it would give BITMAP_ERROR. Getting IMAGE_EXISTS therefore shows
  // that the database is asked before the file.
  fs::remove(images_ / "a.png");  // never opened
  std::map<std::string, Result> results = ReadAll();
  EXPECT_EQ(results.at("a.png").status, Status::IMAGE_EXISTS);
  EXPECT_EQ(results.at("b.png").status, Status::SUCCESS);
  EXPECT_EQ(results.at("b.png").image.ImageId(), b_id);
  EXPECT_EQ(database_->CountRows("images"), 2);
  EXPECT_EQ(database_->CountRows("frames"), 2);
  EXPECT_EQ(database_->CountRows("cameras"), 1);
}

// Covers how a mask file is found from the image name and what happens when it is missing or does
// not decode. d.png gets no mask, and e.png gets one that is plain text.
TEST_F(ImageReaderTest, Masks) {
  AddConfig("cam", "SIMPLE_PINHOLE", "", false);
  // The images share one size because they share one camera; a differing size would fail with a
  // dimension error before masks mattered.
  for (const char* name : {"a.png", "b.jpg", "c.PNG", "d.png", "e.png"}) {
    AddImage(name, "cam");
    WriteImage(images_ / name, 20, 10);
  }
  const fs::path masks = dir_ / "masks";
  WriteImage(masks / "a.png", 20, 10);      // the image's own name
  WriteImage(masks / "a.png.png", 20, 10);  // preferred: name + ".png"
  WriteImage(masks / "b.jpg.png", 20, 10);
  WriteImage(masks / "c.PNG", 20, 10);
  // The temporary stream is flushed and closed at the end of this statement, so the text is on
  // disk before the reader opens it.
  std::ofstream(masks / "e.png.png") << "not an image";
  options_.mask_path = masks;

  // Capture starts once the files are written, so the exact comparison of the error list covers
  // the reader alone.
  testutil::LogCapture log;
  std::map<std::string, Result> results = ReadAll(/*with_mask=*/true);
  EXPECT_EQ(results.at("a.png").status, Status::SUCCESS);
  EXPECT_EQ(results.at("b.jpg").status, Status::SUCCESS);
  EXPECT_EQ(results.at("c.PNG").status, Status::SUCCESS);
  EXPECT_EQ(results.at("b.jpg").mask.Width(), 20);
  EXPECT_EQ(results.at("d.png").status, Status::MASK_ERROR);
  EXPECT_EQ(results.at("e.png").status, Status::MASK_ERROR);
  // The order of the messages is the reading order, d.png before e.png. For a mask that is
  // missing, the message names the preferred path with ".png" appended.
  EXPECT_EQ(log.Errors(),
            (std::vector<std::string>{
                "Mask at " + (masks / "d.png.png").string() + " does not exist.",
                "Failed to read invalid mask file at: " + (masks / "e.png.png").string()}));
  // Images whose reading failed left no rows.
  EXPECT_FALSE(database_->ExistsImageWithName("d.png"));
  // Five images were listed and two failed on their masks, which leaves three rows.
  EXPECT_EQ(database_->CountRows("images"), 3);

  // Without a mask record, no mask is read.
  database_ = std::make_unique<Database>(dir_ / "database2.db");
  // The new database is empty, so the five images are read as new. d.png and e.png succeed this
  // time, although the mask path is still set.
  for (const auto& [name, r] : ReadAll(/*with_mask=*/false)) {
    EXPECT_EQ(r.status, Status::SUCCESS) << name;
  }
}

// Runs a table of configurations over one set of files. The files are written once; options and
// tables are reset for each case, so the cases do not depend on each other.
TEST_F(ImageReaderTest, CameraStatuses) {
  WriteImage(images_ / "small.png", 20, 10);
  WriteImage(images_ / "large.png", 40, 10);
  WriteImage(images_ / "exif.jpg", 40, 30,
             [](OIIO::ImageSpec* s) { s->attribute("Exif:FocalLengthIn35mmFilm", 35); });
  std::ofstream(images_ / "broken.png") << "no image";

  // `setup` fills the fixture's options, and `expected` must name each image it adds, since the
  // result counts are compared too.
  struct Case {
    const char* label;
    std::function<void(ImageReaderTest*)> setup;
    std::map<std::string, Status> expected;
  };
  const std::vector<Case> cases = {
      {"file that does not decode and missing file",
       [](ImageReaderTest* t) {
         // Both images fail before a camera is made from them, so sharing one configuration does
         // no harm.
         t->AddConfig("cam", "SIMPLE_PINHOLE", "", false);
         t->AddImage("broken.png", "cam");
         t->AddImage("missing.png", "cam");
       },
       {{"broken.png", Status::BITMAP_ERROR}, {"missing.png", Status::BITMAP_ERROR}}},
      {"second size for one camera",
       [](ImageReaderTest* t) {
         // large.png is read first and fixes the camera at 40 by 10. small.png, at 20 by 10, no
         // longer fits it.
         t->AddConfig("cam", "SIMPLE_PINHOLE", "", false);
         t->AddImage("large.png", "cam");
         t->AddImage("small.png", "cam");
       },
       {{"large.png", Status::SUCCESS}, {"small.png", Status::CAMERA_CONFIG_DIM_ERROR}}},
      {"EXIF prior fixes the camera, a second size then fails",
       [](ImageReaderTest* t) {
         // The flag asks for a prior but no parameters are given, so it has to come from EXIF.
         // exif.jpg is read first although it is added second.
         t->AddConfig("cam", "SIMPLE_RADIAL", "", true);
         t->AddImage("small.png", "cam");
         t->AddImage("exif.jpg", "cam");
       },
       // The EXIF image creates the camera with a prior; the other image
       // has none of its own but finds that camera.
       {{"exif.jpg", Status::SUCCESS}, {"small.png", Status::CAMERA_CONFIG_DIM_ERROR}}},
      {"prior without EXIF",
       [](ImageReaderTest* t) {
         // Neither parameters, EXIF data nor a stored camera can supply the prior that is asked
         // for.
         t->AddConfig("cam", "SIMPLE_RADIAL", "", true);
         t->AddImage("small.png", "cam");
       },
       {{"small.png", Status::CAMERA_CONFIG_PRIOR_ERROR}}},
      {"sphere camera never needs a prior",
       [](ImageReaderTest* t) {
         t->AddConfig("pano", "SPHERE_CAMERA", "", true);
         t->AddImage("small.png", "pano");
       },
       {{"small.png", Status::SUCCESS}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Drops the configurations and images of the previous case. The image path is lost with them
    // and is set again.
    options_ = ImageReaderOptions();
    options_.image_path = images_;
    // A camera left over from the previous case could be found again and hide an error such as a
    // missing prior.
    database_->ClearAllTables();
    c.setup(this);
    std::map<std::string, Result> results = ReadAll();
    ASSERT_EQ(results.size(), c.expected.size());
    for (const auto& [name, status] : c.expected) {
      // Comparing the texts makes a failure print status names instead of bare numbers.
      EXPECT_EQ(ImageReader::StatusToString(results.at(name).status),
                ImageReader::StatusToString(status))
          << name;
    }
  }

  // The last case's sphere camera is stored without a focal-length prior.
  const Camera sphere = database_->ReadAllCameras().at(0);
  EXPECT_FALSE(sphere.has_prior_focal_length);
}

// The 35 mm equivalent focal length from EXIF is converted to pixels and used as both prior and
// starting value.
TEST_F(ImageReaderTest, ExifFocalLengthPrior) {
  WriteImage(images_ / "exif.jpg", 40, 30,
             [](OIIO::ImageSpec* s) { s->attribute("Exif:FocalLengthIn35mmFilm", 35); });
  AddConfig("cam", "SIMPLE_RADIAL", "", true);
  AddImage("exif.jpg", "cam");
  // at() refers into a temporary map. The result is moved out before that map is destroyed at the
  // end of the statement.
  const Result r = std::move(ReadAll().at("exif.jpg"));
  ASSERT_EQ(r.status, Status::SUCCESS);
  EXPECT_TRUE(r.camera.has_prior_focal_length);
  ASSERT_EQ(r.camera.prior_params.size(), 4u);
  // The focal length scales with the diagonal: 40 by 30 pixels gives 50, and 36 by 24 mm film
  // gives about 43.27, so 50 * 35 / 43.27 is about 40.44 pixels.
  EXPECT_NEAR(r.camera.prior_params[0], 50.0 * 35.0 / 43.27, 1e-3);
  EXPECT_NEAR(r.camera.params[0], r.camera.prior_params[0], 1e-9);
  // EXIF tells nothing about the parameter after the focal length, and NaN marks it as having no
  // prior.
  EXPECT_TRUE(std::isnan(r.camera.prior_params[1]));
  EXPECT_TRUE(database_->ReadCamera(r.camera.camera_id).has_prior_focal_length);
}

// A camera already stored must agree with the configuration in model, prior flag and image
// assignment. Each case changes one of these against the same stored camera.
TEST_F(ImageReaderTest, DatabaseCameraMismatches) {
  WriteImage(images_ / "a.png", 20, 10);
  WriteImage(images_ / "b.png", 20, 10);
  // An earlier run: camera 3 is a prior-free PINHOLE; a.png belongs to it.
  AddConfig("cam", "PINHOLE", "", false, 3);
  // b.png exists as a file but is not listed yet, so this first run registers a.png alone.
  AddImage("a.png", "cam");
  ReadAll();

  struct Case {
    const char* label;
    CameraConfig config;
    std::string image;
    Status expected;
  };
  auto config = [](const std::string& model, bool prior, camera_t id, std::string params = "") {
    CameraConfig c;
    c.camera_model = model;
    c.prior_focal_length = prior;
    c.camera_id = id;
    c.camera_params = std::move(params);
    return c;
  };
  // The case with the prior flag brings four parameters, so the prior itself is available and the
  // disagreement with the stored flag is what fails.
  const std::vector<Case> cases = {
      {"same camera", config("PINHOLE", false, 3), "b.png", Status::SUCCESS},
      {"other model", config("OPENCV", false, 3), "b.png", Status::CAMERA_CONFIG_MODEL_ERROR},
      {"other prior flag", config("PINHOLE", true, 3, "1,1,1,1"), "b.png",
       Status::CAMERA_CONFIG_PRIOR_ERROR},
      // a.png is registered under camera 3 but its configuration now names
      // camera 4.
      {"image under another camera", config("PINHOLE", false, 4), "a.png",
       Status::CAMERA_CONFIG_ASSIGNMENT_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Both maps are replaced as a whole, which leaves one configuration and one image, so a single
    // call of Next covers the case.
    options_.camera_configs = {{"cam", c.config}};
    options_.image_camera_configs = {{c.image, "cam"}};
    options_.image_names.clear();
    Result r;
    ImageReader reader(options_, database_.get());
    // Next is called directly and nothing is written afterwards, so b.png stays unregistered and
    // the cases see the same rows. The pose prior and the mask may be null.
    r.status = reader.Next(&r.rig, &r.camera, &r.image, nullptr, &r.bitmap, nullptr);
    EXPECT_EQ(r.status, c.expected);
  }
  // The refused configurations created no camera 4 and did not change the flag of camera 3.
  EXPECT_EQ(database_->CountRows("cameras"), 1);
  EXPECT_EQ(database_->ReadCamera(3).has_prior_focal_length, false);
}

// Without explicit ids, a configuration finds its camera through the image row. Two configurations
// can thus arrive at one camera, and the second is refused.
TEST_F(ImageReaderTest, TwoConfigurationsCannotShareACamera) {
  WriteImage(images_ / "a.png", 20, 10);
  WriteImage(images_ / "b.png", 20, 10);
  AddConfig("first", "PINHOLE", "", false);
  AddImage("a.png", "first");
  ReadAll();
  // A second configuration resolving to the same camera: both images are in
  // the database under camera 1, the first one binds it.
  const camera_t camera_id = database_->ReadImageWithName("a.png")->CameraId();
  {
    // Registers b.png by hand under the camera of a.png, which gives "second" a stored camera to
    // find.
    DatabaseTransaction transaction(database_.get());
    Image b;
    b.SetName("b.png");
    b.SetCameraId(camera_id);
    database_->WriteImage(b);
  }
  AddConfig("second", "PINHOLE", "", false);
  AddImage("b.png", "second");
  std::map<std::string, Result> results = ReadAll();
  EXPECT_EQ(results.at("a.png").status, Status::SUCCESS);
  // a.png is read first and ties the camera to "first", so the same camera reached through
  // "second" is an assignment error.
  EXPECT_EQ(results.at("b.png").status, Status::CAMERA_CONFIG_ASSIGNMENT_ERROR);
}

TEST_F(ImageReaderTest, GpsWithoutAltitudeGivesNoPrior) {
  // Latitude, longitude and the altitude reference are present; the altitude value itself is what
  // is missing.
  WriteImage(images_ / "a.jpg", 20, 10, [](OIIO::ImageSpec* s) { AddGps(s, false, 1); });
  AddConfig("cam", "SIMPLE_PINHOLE", "", false);
  AddImage("a.jpg", "cam");
  const Result r = std::move(ReadAll().at("a.jpg"));
  ASSERT_EQ(r.status, Status::SUCCESS);
  // An incomplete position is dropped as a whole: even the known latitude is not kept, and no row
  // is written.
  EXPECT_EQ(r.pose_prior.coordinate_system, PosePrior::UNDEFINED);
  EXPECT_TRUE(std::isnan(r.pose_prior.position.x()));
  EXPECT_EQ(database_->CountRows("pose_priors"), 0);
}

// Misuse throws std::invalid_argument, from the constructor for bad options and from Next for bad
// arguments or a call past the end.
TEST_F(ImageReaderTest, Preconditions) {
  {
    testutil::LogCapture log;
    EXPECT_THROW(ImageReader(options_, database_.get()), std::invalid_argument);
    // back() on an empty list would be undefined, hence the hard stop.
    ASSERT_FALSE(log.Errors().empty());
    EXPECT_EQ(log.Errors().back(),
              "Check failed: !options_.camera_configs.empty() ImageReader requires a camera "
              "configuration (camera_config_path); there is no folder- or EXIF-based camera "
              "setup to fall back to.");
  }
  {
    // PINHOLE takes four parameters, so three do not pass the check.
    AddConfig("cam", "PINHOLE", "1, 2, 3", false);
    testutil::LogCapture log;
    EXPECT_THROW(ImageReader(options_, database_.get()), std::invalid_argument);
    // The inner check of the configuration logs first, then the constructor's check on the whole
    // record.
    EXPECT_EQ(log.Errors(),
              (std::vector<std::string>{
                  "Check failed: CameraModelVerifyParams( "
                  "CameraModelNameToId(config.camera_model), "
                  "CSVToVector<double>(config.camera_params))",
                  "Check failed: options_.Check() "}));
  }
  AddConfig("cam", "PINHOLE", "", false);
  AddImage("a.png", "cam");
  WriteImage(images_ / "a.png", 20, 10);
  ImageReader reader(options_, database_.get());
  Rig rig;
  Camera camera;
  Image image;
  Bitmap bitmap;
  // The null camera is refused before the index moves. The same reader can therefore still deliver
  // the image in the next call.
  EXPECT_THROW(reader.Next(&rig, nullptr, &image, nullptr, &bitmap, nullptr),
               std::invalid_argument);
  EXPECT_EQ(reader.NextIndex(), 0u);
  EXPECT_EQ(reader.Next(&rig, &camera, &image, nullptr, &bitmap, nullptr), Status::SUCCESS);
  EXPECT_EQ(reader.NextIndex(), reader.NumImages());
  EXPECT_THROW(reader.Next(&rig, &camera, &image, nullptr, &bitmap, nullptr),
               std::invalid_argument);
}

// Starts each case from default options and breaks one rule, so the logged text shows which check
// fired.
TEST(ImageReaderOptions, CheckRules) {
  struct Case {
    std::function<void(ImageReaderOptions*)> change;
    std::string message;  // empty: passes
  };
  auto config = [](camera_t id) {
    CameraConfig c;
    c.camera_id = id;
    return c;
  };
  // Untouched options pass, including an empty set of configurations; requiring one is left to the
  // reader's constructor.
  const std::vector<Case> cases = {
      {[](ImageReaderOptions*) {}, ""},
      {[](ImageReaderOptions* o) { o->default_focal_length_factor = 0; },
       "Check failed: default_focal_length_factor > 0.0 (0.000000 vs. 0.000000)"},
      {[](ImageReaderOptions* o) { o->camera_configs[""] = CameraConfig(); },
       "Check failed: !key.empty()"},
      {[](ImageReaderOptions* o) { o->camera_configs["c"].camera_model = "NOPE"; },
       "Check failed: ExistsCameraModelWithName(config.camera_model)"},
      {[&](ImageReaderOptions* o) { o->camera_configs["c"] = config(0); },
       "Check failed: config.camera_id > camera_t{0} (0 vs. 0)"},
      {[&](ImageReaderOptions* o) {
         o->camera_configs["a"] = config(2);
         o->camera_configs["b"] = config(2);
       },
       "Check failed: config_camera_ids.insert(config.camera_id).second"},
      {[&](ImageReaderOptions* o) {
         // One explicit id among two configurations is neither none nor both, so the check fails.
         o->camera_configs["a"] = config(2);
         o->camera_configs["b"] = config(kInvalidCameraId);
       },
       "Check failed: num_explicit_camera_ids == 0 || num_explicit_camera_ids == "
       "camera_configs.size()"},
      {[](ImageReaderOptions* o) {
         // The configuration "c" is defined here so that the empty image name is the sole rule
         // broken.
         o->camera_configs["c"] = CameraConfig();
         o->image_camera_configs[""] = "c";
       },
       "Check failed: !image_name.empty()"},
      {[](ImageReaderOptions* o) { o->image_camera_configs["a.png"] = "c"; },
       "Check failed: camera_configs.count(key) > 0"},
      {[](ImageReaderOptions* o) { o->image_names = {"a.png"}; },
       "Check failed: image_camera_configs.count(image_name) > 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ImageReaderOptions options;
    c.change(&options);
    testutil::LogCapture log;
    EXPECT_EQ(options.Check(), c.message.empty());
    if (c.message.empty()) {
      EXPECT_TRUE(log.Errors().empty());
    } else {
      // The list must match exactly, so Check has to stop at its first failure and log one line.
      EXPECT_EQ(log.Errors(), std::vector<std::string>{c.message});
    }
  }
}

TEST(ImageReaderStatus, Texts) {
  EXPECT_EQ(ImageReader::StatusToString(Status::SUCCESS), "SUCCESS");
  EXPECT_EQ(ImageReader::StatusToString(Status::MASK_ERROR),
            "MASK_ERROR: Failed to read the mask file.");
  // Pins the numeric value, since inserting a status before this one would shift it.
  EXPECT_EQ(static_cast<int>(Status::CAMERA_CONFIG_ASSIGNMENT_ERROR), 9);
  // 10 and -1 lie just outside the range, one on each side, and must give a text instead of
  // reading past a table.
  EXPECT_EQ(ImageReader::StatusToString(static_cast<Status>(10)), "Unknown");
  EXPECT_EQ(ImageReader::StatusToString(static_cast<Status>(-1)), "Unknown");
}

}  // namespace
}  // namespace sfmkit
