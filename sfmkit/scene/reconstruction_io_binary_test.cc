/*
 * Checks the binary model files by writing a synthetic model into scratch folders, then comparing,
 * measuring, editing, cutting or removing files and reading them again. The expected ids, sizes
 * and byte offsets all follow from the contents of that synthetic model and from records being
 * sorted by id, so a change to the model or to a record layout moves them. Multi-byte fields are
 * read and patched in host byte order, which matches the files on a little-endian machine.
 * Failures are checked by exception type and, in many tests, by message text.
 */
#include "sfmkit/scene/reconstruction_io_binary.h"

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sfmkit/scene/test_model.h"
#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Listed in reading order; the truncation test pairs these names with its readers by index and
// loads the earlier files first.
const char* const kFiles[] = {"rigs.bin", "cameras.bin", "frames.bin", "images.bin",
                              "points3D.bin"};

// An earlier model in `dir`: the engine's own files of an empty model.
void WriteFileTree(const fs::path& dir, bool binary) {
  binary ? Reconstruction().WriteBinary(dir.string()) : Reconstruction().WriteText(dir.string());
}

// Every file of `dir` with its bytes.
std::map<std::string, std::string> ReadTree(const fs::path& dir) {
  // Two such maps are equal only if the folder has the same file names with the same bytes, so a
  // leftover temporary file shows up as an extra entry.
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    files[entry.path().filename().string()] = testutil::ReadFile(entry.path());
  }
  return files;
}

// Copies the bytes because a field may sit at an offset its type is not aligned to, such as a u64
// at 84. The caller must keep offset + sizeof(T) within the data.
template <typename T>
T Field(const std::string& bytes, size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

TEST(BinaryModel, WriteReadWriteIsByteIdentical) {
  const testutil::ScratchDir dir1_scratch("bin_rt1");
  const fs::path dir1 = dir1_scratch.path();
  const testutil::ScratchDir dir2_scratch("bin_rt2");
  const fs::path dir2 = dir2_scratch.path();
  const Reconstruction model = test::MakeSyntheticModel();
  model.WriteBinary(dir1.string());

  // Reads into a fresh model and writes it to a second folder: any field lost or changed on the
  // way would make the two files differ.
  Reconstruction read;
  read.ReadBinary(dir1.string());
  read.WriteBinary(dir2.string());
  for (const char* file : kFiles) {
    EXPECT_EQ(testutil::ReadFile(dir1 / file), testutil::ReadFile(dir2 / file)) << file;
    EXPECT_FALSE(fs::exists(dir1 / (std::string(file) + ".tmp"))) << file;
  }

  // Only posed frames and the images of registered frames are stored.
  EXPECT_EQ(read.NumFrames(), 4u);
  // Ids keep their gaps: frame 4 and image 6 are absent, and the later ones are not renumbered.
  EXPECT_THAT(read.RegFrameIds(), ElementsAre(1, 2, 3, 5));
  EXPECT_THAT(read.RegImageIds(), ElementsAre(1, 2, 3, 4, 5, 7));
  EXPECT_FALSE(read.ExistsImage(6));
  EXPECT_EQ(read.NumRigs(), 4u);
  // Rig 9 covers the record that ends after a sensor count of 0, and the next check covers a
  // sensor whose pose flag is 0.
  EXPECT_EQ(read.Rig(9).NumSensors(), 0u);
  EXPECT_FALSE(read.Rig(1).SensorFromRig(sensor_t(SensorType::IMU, 1)).has_value());
  EXPECT_EQ(read.Camera(4).params, model.Camera(4).params);
  EXPECT_EQ(read.Image(1).Name(), "a/b/one.jpg");
  EXPECT_EQ(read.Image(1).NumPoints3D(), 3u);
  // Keypoint 2 has no 3D point, yet it keeps its place, so the keypoint after it is still found at
  // index 3.
  EXPECT_EQ(read.Image(1).Point2D(2).point3D_id, kInvalidPoint3DId);
  EXPECT_EQ(read.Image(1).Point2D(3).point3D_id, 3u);
  EXPECT_EQ(read.Point3D(5).track.Length(), 0u);
  EXPECT_EQ(read.Point3D(5).error, 0.75);
  EXPECT_EQ(read.Point3D(2).xyz, model.Point3D(2).xyz);
  EXPECT_EQ(read.MaxPoint3DId(), 5u);
  // Image 2 belongs to camera 2 of rig 1, which is not the reference sensor. Its pose is combined
  // from the frame's pose and the sensor's, so this covers both files; the tolerance leaves room
  // for rounding.
  const Rigid3d expected = model.Image(2).CamFromWorld();
  const Rigid3d actual = read.Image(2).CamFromWorld();
  EXPECT_TRUE(actual.rotation.isApprox(expected.rotation, 1e-15));
  EXPECT_TRUE(actual.translation.isApprox(expected.translation, 1e-15));
}

TEST(BinaryModel, RecordsHaveTheirFixedSizes) {
  const testutil::ScratchDir dir_scratch("bin_sizes");
  const fs::path dir = dir_scratch.path();
  test::MakeSyntheticModel().WriteBinary(dir.string());
  struct Case {
    const char* file;
    uintmax_t size;
  };
  // Each sum begins with the 8 bytes of the record count. For rigs.bin that gives 8 + 90 + 16 + 16
  // + 8 = 138 bytes: a rig with a posed and an unposed extra sensor, two rigs with only a
  // reference sensor, and one without sensors.
  const Case cases[] = {
      // Rig: 8, +8 with a reference sensor, +9 per other sensor, +56 per pose.
      {"rigs.bin", 8 + (8 + 8 + 9 + 56 + 9) + (8 + 8) + (8 + 8) + 8},
      // Camera: 24 + 8 n.
      {"cameras.bin", 8 + (24 + 8 * 4) + (24 + 8 * 4) + (24 + 8 * 3) + (24 + 8 * 12)},
      // Frame: 68 + 16 k; frame 4 has no pose and is left out.
      {"frames.bin", 8 + (68 + 32) + (68 + 32) + (68 + 16) + (68 + 16)},
      // Image: 73 + L + 24 m; image 6 is unregistered.
      {"images.bin", 8 + (73 + 11 + 24 * 4) + (73 + 9 + 24 * 3) + (73 + 9 + 24 * 4) +
                         (73 + 8) + (73 + 13 + 24 * 3) + (73 + 9 + 24 * 2)},
      // Point: 51 + 8 t.
      {"points3D.bin", 8 + (51 + 24) + (51 + 16) + (51 + 24) + (51 + 16) + 51},
  };
  for (const Case& c : cases) EXPECT_EQ(fs::file_size(dir / c.file), c.size) << c.file;

  const std::string cameras = testutil::ReadFile(dir / "cameras.bin");
  // The count fills bytes 0 to 7, so camera 1 starts at 8: id at 8, model id at 12, width at 16,
  // height at 24 and parameters from 32. The fourth parameter is therefore at 32 + 3 * 8 = 56.
  EXPECT_EQ(Field<uint64_t>(cameras, 0), 4u);
  EXPECT_EQ(Field<uint32_t>(cameras, 8), 1u);
  EXPECT_EQ(Field<int32_t>(cameras, 12), 2);  // SIMPLE_RADIAL
  EXPECT_EQ(Field<uint64_t>(cameras, 16), 640u);
  EXPECT_EQ(Field<uint64_t>(cameras, 24), 480u);
  EXPECT_EQ(Field<double>(cameras, 32), 1000.0);
  EXPECT_EQ(Field<double>(cameras, 56), 0.1);

  // Frame 1: pose stored scalar first, then its data ids.
  const std::string frames = testutil::ReadFile(dir / "frames.bin");
  const Rigid3d pose = test::MakeSyntheticModel().Frame(1).RigFromWorld();
  EXPECT_EQ(Field<uint32_t>(frames, 8), 1u);
  EXPECT_EQ(Field<uint32_t>(frames, 12), 1u);
  EXPECT_EQ(Field<double>(frames, 16), pose.rotation.w());
  EXPECT_EQ(Field<double>(frames, 24), pose.rotation.x());
  // The pose starts at 16 and its four rotation values end at 48, so 56 is the second translation
  // component. The data id count follows the pose at 16 + 56 = 72.
  EXPECT_EQ(Field<double>(frames, 56), 0.2);
  EXPECT_EQ(Field<uint32_t>(frames, 72), 2u);
  EXPECT_EQ(Field<int32_t>(frames, 76), 0);
  EXPECT_EQ(Field<uint32_t>(frames, 80), 1u);
  EXPECT_EQ(Field<uint64_t>(frames, 84), 1u);

  // The first image's name ends in one 0 byte; untriangulated keypoints hold
  // all ones.
  const std::string images = testutil::ReadFile(dir / "images.bin");
  // Image 1 starts at 8, its pose at 12 and its camera id at 68, so the name starts at 72. The
  // explicit length 12 keeps the 0 byte in the expected string, which would otherwise end before
  // it.
  EXPECT_EQ(images.substr(72, 12), std::string("a/b/one.jpg\0", 12));
  EXPECT_EQ(Field<uint64_t>(images, 84), 4u);
  // The 11 characters and the 0 byte put the keypoint count at 84 and the first keypoint at 92.
  // Keypoint 2 starts 48 bytes later, and its point id follows x and y, 16 bytes further on.
  EXPECT_EQ(Field<uint64_t>(images, 92 + 2 * 24 + 16), kInvalidPoint3DId);
}

TEST(BinaryModel, EmptyModelWritesFiveCounts) {
  const testutil::ScratchDir dir_scratch("bin_empty");
  const fs::path dir = dir_scratch.path();
  Reconstruction().WriteBinary(dir.string());
  for (const char* file : kFiles) {
    // A count of 0 is eight 0 bytes, and nothing follows it in any of the files.
    EXPECT_EQ(testutil::ReadFile(dir / file), std::string(8, '\0')) << file;
  }
  Reconstruction read;
  read.Read(dir.string());
  // The counts are unsigned, so for these small numbers a sum of 0 means that each one is 0.
  // Reading zero rigs and frames also takes the legacy path of ReadImagesBinary, which must add
  // nothing here.
  EXPECT_EQ(read.NumRigs() + read.NumCameras() + read.NumFrames() + read.NumImages() +
                read.NumPoints3D(),
            0u);
}

TEST(BinaryModel, LegacyFolderGetsOneRigPerCameraAndOneFramePerImage) {
  const testutil::ScratchDir dir_scratch("bin_legacy");
  const fs::path dir = dir_scratch.path();
  const Reconstruction model = test::MakeSyntheticModel();
  model.WriteBinary(dir.string());
  // Both files have to go: with either one left, the model holds rigs or frames and the reader
  // does not treat the folder as a legacy one.
  fs::remove(dir / "rigs.bin");
  fs::remove(dir / "frames.bin");

  Reconstruction read;
  read.Read(dir.string());
  ASSERT_EQ(read.NumRigs(), 4u);
  // Four is also the number of rigs in the original model, so the count alone proves little; the
  // loop shows that each rig carries the id of its camera and has that camera as its only sensor.
  for (const auto& [camera_id, camera] : read.Cameras()) {
    const Rig& rig = read.Rig(camera_id);
    EXPECT_EQ(rig.RefSensorId(), sensor_t(SensorType::CAMERA, camera_id));
    EXPECT_EQ(rig.NumSensors(), 1u);
  }
  // These are image ids now: every stored image got a frame of its own, so 4 and 7 appear although
  // the original has no posed frame 4.
  EXPECT_THAT(read.RegFrameIds(), ElementsAre(1, 2, 3, 4, 5, 7));
  for (const image_t image_id : read.RegImageIds()) {
    const Frame& frame = read.Frame(image_id);
    EXPECT_EQ(frame.RigId(), read.Image(image_id).CameraId());
    EXPECT_THAT(frame.DataIds(), ElementsAre(read.Image(image_id).DataId()));
    // The frame holds exactly the pose stored for the image.
    const Rigid3d expected = model.Image(image_id).CamFromWorld();
    EXPECT_EQ(frame.RigFromWorld().rotation.coeffs(), expected.rotation.coeffs());
    EXPECT_EQ(frame.RigFromWorld().translation, expected.translation);
  }

  // Writing the upgraded model back adds the two missing files, so the folder then has the current
  // form.
  read.WriteBinary(dir.string());
  EXPECT_TRUE(fs::exists(dir / "rigs.bin"));
  EXPECT_TRUE(fs::exists(dir / "frames.bin"));
}

// A model written by the writers, then one field edited: the reader refuses
// it with a message that names what is wrong.
TEST(BinaryModel, InconsistentFieldsAreRefusedWithTheirCause) {
  struct Case {
    const char* file;
    std::function<void(std::string&)> edit;
    const char* message;
  };
  // Overwrites four bytes in place and so keeps the file's length and every later offset.
  const auto put_u32 = [](std::string& bytes, size_t offset, uint32_t value) {
    std::memcpy(bytes.data() + offset, &value, sizeof(value));
  };
  // Offsets for the first record of each file, after the 8-byte count. In points3D.bin the id,
  // position, colour and error take 8 + 24 + 3 + 8 bytes, which puts the track length at 51 and
  // the first track element at 59. All edits keep the counts plausible, so the refusal comes from
  // the checks between records and not from the end of the data.
  const Case cases[] = {
      // Rig 1's camera 2 (has_pose at byte 32) loses its pose.
      {"rigs.bin",
       [](std::string& b) {
         // Clearing the flag alone would leave 56 bytes that the reader takes for the next sensor;
         // removing them as well keeps the rest of the file readable.
         b[32] = 0;
         b.erase(33, 56);
       },
       "Image 2 of frame 1: rig 1 has no sensor_from_rig pose for its sensor (CAMERA, 2)"},
      // Point 1's first track element: image id at byte 59, index at 63.
      {"points3D.bin", [&](std::string& b) { put_u32(b, 63, 999); },
       "Point3D 1 track element 0: point2D_idx 999 is past the 4 points2D of image 1 "
       "(\"a/b/one.jpg\")"},
      {"points3D.bin", [&](std::string& b) { put_u32(b, 59, 99); },
       "Point3D 1 track element 0: image 99 is not in the model"},
      // Frame 1's first data id (image 1) at byte 84.
      {"frames.bin", [&](std::string& b) { put_u32(b, 84, 55); },
       "Image 1 is held by no frame"},
  };
  for (const Case& c : cases) {
    const testutil::ScratchDir dir_scratch("bin_edit");
    const fs::path dir = dir_scratch.path();
    // Every case starts from newly written files in its own folder, so the edits do not add up.
    test::MakeSyntheticModel().WriteBinary(dir.string());
    std::string bytes = testutil::ReadFile(dir / c.file);
    c.edit(bytes);
    testutil::WriteFile(dir / c.file, bytes);
    Reconstruction read;
    // Catches whatever is thrown and compares only the text, since the point is that the message
    // names the record at fault.
    EXPECT_THAT(testutil::AnyThrownMessage([&] { read.Read(dir.string()); }), HasSubstr(c.message))
        << c.file;
  }
}

// A model whose images cannot all be written leaves every file of an
// earlier model in the folder as it was, and no temporary behind.
TEST(BinaryModel, ModelWritesAreWholeOrNothing) {
  for (const bool binary : {true, false}) {
    const testutil::ScratchDir dir_scratch("bin_whole");
    const fs::path dir = dir_scratch.path();
    // The earlier model is an empty one, so any file replaced by the synthetic model's data would
    // differ from it.
    WriteFileTree(dir, binary);
    const auto before = ReadTree(dir);
    Reconstruction model = test::MakeSyntheticModel();
    // Without this pose the rig can still be stored, with a flag of 0, but the pose of image 2
    // cannot be worked out. The failure thus belongs to the images, while other files of the same
    // model could be written.
    model.Rig(1).SensorFromRig(sensor_t(SensorType::CAMERA, 2)).reset();
    const std::string message = testutil::AnyThrownMessage(
        [&] { binary ? model.WriteBinary(dir.string()) : model.WriteText(dir.string()); });
    EXPECT_THAT(message, HasSubstr("Rig 1 has no sensor_from_rig pose for its sensor (CAMERA, 2)"));
    EXPECT_EQ(ReadTree(dir), before);
  }
}

TEST(BinaryModel, RigsWithoutFramesAreRefused) {
  const testutil::ScratchDir dir_scratch("bin_noframes");
  const fs::path dir = dir_scratch.path();
  test::MakeSyntheticModel().WriteBinary(dir.string());
  // With rigs.bin still there the model has rigs, so the legacy path is not taken and the images
  // find no frame to belong to.
  fs::remove(dir / "frames.bin");
  Reconstruction read;
  EXPECT_THROW(read.Read(dir.string()), std::out_of_range);
}

// Every prefix of every file is refused with an error: no file that ends
// early reads as a model, and none makes the reader run past the data.
TEST(BinaryModel, TruncatedFilesFailCleanly) {
  const testutil::ScratchDir dir_scratch("bin_trunc");
  const fs::path dir = dir_scratch.path();
  test::MakeSyntheticModel().WriteBinary(dir.string());
  using Reader = void (*)(Reconstruction&, std::istream&);
  // The function pointer type has a stream parameter, which selects the stream overloads. The
  // order must match kFiles.
  const Reader readers[] = {ReadRigsBinary, ReadCamerasBinary, ReadFramesBinary,
                            ReadImagesBinary, ReadPoints3DBinary};
  for (int f = 0; f < 5; ++f) {
    const std::string bytes = testutil::ReadFile(dir / kFiles[f]);
    // Covers every cut from an empty file to one that lacks only its last byte; for the 288 bytes
    // of cameras.bin that is 288 cuts. The full length is left out because it has to succeed.
    for (size_t size = 0; size < bytes.size(); ++size) {
      Reconstruction model;
      // The model is new for each cut and gets the complete earlier files, because images need
      // cameras and frames, and tracks need images. The cut is then the only thing that can fail.
      for (int before = 0; before < f; ++before) {
        std::istringstream full(testutil::ReadFile(dir / kFiles[before]));
        readers[before](model, full);
      }
      std::istringstream truncated(bytes.substr(0, size));
      EXPECT_THROW(readers[f](model, truncated), std::invalid_argument)
          << kFiles[f] << " cut at " << size;
    }
  }
}

TEST(BinaryModel, ImplausibleCountsAreRefusedBeforeSizingLists) {
  const testutil::ScratchDir dir_scratch("bin_counts");
  const fs::path dir = dir_scratch.path();
  test::MakeSyntheticModel().WriteBinary(dir.string());
  const std::string images = testutil::ReadFile(dir / "images.bin");
  struct Case {
    size_t offset;  // of a u64 count
    const char* what;
  };
  // Offset 0 holds the number of images and 84 the number of keypoints of the first image, right
  // after its name.
  for (const Case& c : {Case{0, "images"}, Case{84, "points2D"}}) {
    std::string hostile = images;
    // 2^61 keypoints of 24 bytes come to 3 * 2^64, which is 0 in 64 bits, so a check that
    // multiplied would let this count through.
    const uint64_t huge = uint64_t{1} << 61;
    std::memcpy(hostile.data() + c.offset, &huge, sizeof(huge));
    Reconstruction target;
    // Rigs, cameras and frames are loaded unchanged, so that the reader gets as far as the first
    // image's keypoint count in the second case.
    ReadRigsBinary(target, (dir / "rigs.bin").string());
    ReadCamerasBinary(target, (dir / "cameras.bin").string());
    ReadFramesBinary(target, (dir / "frames.bin").string());
    std::istringstream stream(hostile);
    try {
      ReadImagesBinary(target, stream);
      FAIL() << c.what;
    } catch (const std::invalid_argument& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.what));
      // This text comes from CheckCount, so it shows that the count was refused up front and not
      // after reading to the end of the data.
      EXPECT_THAT(e.what(), HasSubstr("cannot fit"));
    }
  }
}

// Only the 0 byte ends a name in the binary form, so spaces and slashes need no quoting.
TEST(BinaryModel, NamesWithSpacesSurvive) {
  const testutil::ScratchDir dir_scratch("bin_spaces");
  const fs::path dir = dir_scratch.path();
  Reconstruction model = test::MakeSyntheticModel();
  model.Image(3).SetName("my folder/the three.png");
  model.WriteBinary(dir.string());
  Reconstruction read;
  read.ReadBinary(dir.string());
  EXPECT_EQ(read.Image(3).Name(), "my folder/the three.png");
}

TEST(BinaryModel, FailedWritesAreReportedAndKeepTheOldFile) {
  // The device exists only on some systems; elsewhere there is no simple way to make a write run
  // out of space.
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  const testutil::ScratchDir dir_scratch("bin_full");
  const fs::path dir = dir_scratch.path();
  const Reconstruction model = test::MakeSyntheticModel();
  const std::string path = (dir / "cameras.bin").string();
  // Puts a valid file of 8 bytes in place first, so there is something that the failed write could
  // damage.
  WriteCamerasBinary(Reconstruction(), path);
  const std::string before = testutil::ReadFile(path);
  // The temporary sibling lands on a device that is always full.
  fs::create_symlink("/dev/full", dir / "cameras.bin.tmp");
  try {
    // The writer opens its temporary file through the link and its data cannot be stored. It has
    // to notice this before replacing the real file, and the message names the target.
    WriteCamerasBinary(model, path);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), HasSubstr("Failed to write"));
    EXPECT_THAT(e.what(), HasSubstr("cameras.bin"));
  }
  EXPECT_EQ(testutil::ReadFile(path), before);
}

TEST(BinaryModel, MissingFoldersAndFilesFailTheirChecks) {
  const testutil::ScratchDir dir_scratch("bin_missing");
  const fs::path dir = dir_scratch.path();
  // The messages are compared as well as the type, because all three failures throw
  // std::invalid_argument.
  try {
    Reconstruction().WriteBinary((dir / "nope").string());
    FAIL();
  } catch (const std::invalid_argument& e) {
    // The target folder must already exist; WriteBinary does not create it.
    EXPECT_THAT(e.what(), HasSubstr("Check failed: sfmkit::ExistsDir(path_val) "));
  }
  Reconstruction model;
  try {
    // The folder exists but is empty, so this reaches the open check in OpenForReading, which puts
    // the path in quotes.
    ReadCamerasBinary(model, (dir / "cameras.bin").string());
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), HasSubstr("Check failed: (file).is_open() Could not open \""));
    EXPECT_THAT(e.what(), HasSubstr(". Is the path a directory or does the parent dir not exist?"));
  }
  try {
    // Read looks for a set of model files before opening one, so an empty folder gives a message
    // about the whole set and not about a single file.
    model.Read(dir.string());
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), HasSubstr("rigs, cameras, frames, images, points3D files do not exist at "));
  }
}

}  // namespace
}  // namespace sfmkit
