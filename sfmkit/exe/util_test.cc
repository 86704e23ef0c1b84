/*
 * Checks the GPU list and the cube-face command at two levels. The JSON text is compared directly
 * against a hand-filled device, which needs no graphics hardware. The commands themselves run
 * through `RunQuendar` in scratch folders, and the tests then read back the exit status, the log
 * on stderr and the files written. Inputs are made on the spot, including a one-image panorama
 * model.
 */
#include "sfmkit/exe/util.h"

#include <filesystem>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "sfmkit/exe/test_utils.h"
#include "sfmkit/scene/reconstruction.h"

namespace sfmkit {
namespace {

namespace fs = std::filesystem;
using exe_test::Contains;
using exe_test::ScratchDir;
using exe_test::ReadFile;
using exe_test::RunQuendar;
using exe_test::RunResult;

// Compares the whole text, so key order, indentation and the final line end are all fixed.
// `driver_uuid`, `device_luid` and `is_apple_silicon` are left unset on purpose of the comparison:
// they must still appear, as empty strings and `false`.
TEST(GpuInfoJson, KeysInOrderHeapsAndUnescapedText) {
  VulkanDeviceDescription device;
  // The accented letter must come out as itself; an escaped form in the JSON would not match the
  // expected text.
  device.name = "Grafik\u00e9 X";
  device.vendor = "NVIDIA";
  device.vendor_id = 4318;
  device.device_id = 7;
  device.device_type_id = 2;
  device.device_type = "DISCRETE_GPU";
  device.driver_version = "538.1.2.3";
  device.api_version = "1.3.0";
  device.device_uuid = "00112233445566778899aabbccddeeff";
  device.total_vram = 300;
  device.total_accessible_memory = 400;
  device.memory_heaps = {{300, 3, {"DEVICE_LOCAL", "MULTI_INSTANCE"}, true}, {100, 0, {}, false}};
  device.compute_queues = 4;
  device.graphics_queues = 1;
  device.transfer_queues = 5;
  EXPECT_EQ(GpuInfoJsonText({device}),
            "[\n"
            "  {\n"
            "    \"name\": \"Grafik\u00e9 X\",\n"
            "    \"vendor\": \"NVIDIA\",\n"
            "    \"vendor_id\": 4318,\n"
            "    \"device_id\": 7,\n"
            "    \"device_type\": \"DISCRETE_GPU\",\n"
            "    \"device_type_id\": 2,\n"
            "    \"driver_version\": \"538.1.2.3\",\n"
            "    \"api_version\": \"1.3.0\",\n"
            "    \"device_uuid\": \"00112233445566778899aabbccddeeff\",\n"
            "    \"driver_uuid\": \"\",\n"
            "    \"device_luid\": \"\",\n"
            "    \"total_vram\": 300,\n"
            "    \"total_accessible_memory\": 400,\n"
            "    \"memory_heaps\": [\n"
            "      {\n"
            "        \"size\": 300,\n"
            "        \"flags\": 3,\n"
            "        \"flag_names\": [\n"
            "          \"DEVICE_LOCAL\",\n"
            "          \"MULTI_INSTANCE\"\n"
            "        ],\n"
            "        \"is_device_local\": true\n"
            "      },\n"
            "      {\n"
            "        \"size\": 100,\n"
            "        \"flags\": 0,\n"
            "        \"flag_names\": [],\n"
            "        \"is_device_local\": false\n"
            "      }\n"
            "    ],\n"
            "    \"compute_queues\": 4,\n"
            "    \"graphics_queues\": 1,\n"
            "    \"transfer_queues\": 5,\n"
            "    \"is_apple_silicon\": false\n"
            "  }\n"
            "]\n");
  // No devices is a valid result and still gives a complete JSON document.
  EXPECT_EQ(GpuInfoJsonText({}), "[]\n");
  device.memory_heaps.clear();
  EXPECT_TRUE(Contains(GpuInfoJsonText({device}), "\"memory_heaps\": [],\n"));
}

// Runs the command with the admitting variable set, then with it removed, and last with an output
// path that cannot be a folder.
TEST(GetGpuInfo, DescribesTheCpuDeviceOnlyWhenAdmitted) {
  const ScratchDir scratch("gpu_info");
  const fs::path dir = scratch.path();
  // Neither "a" nor "b" exists yet, so the command has to create nested folders.
  const fs::path admitted = dir / "a" / "b";
  RunResult r = RunQuendar({"get_gpu_info", "--output_path", admitted.string()},
                           "CORVANE_ALLOW_CPU_GPU=1 ");
  ASSERT_EQ(r.status, 0) << r.err;
  // Parsing into the ordered type keeps the file's key order, which the check for the first key
  // relies on.
  const nlohmann::ordered_json devices =
      nlohmann::ordered_json::parse(ReadFile(admitted / "gpu_info.json"));
  ASSERT_TRUE(devices.is_array());
  ASSERT_FALSE(devices.empty());
  bool has_cpu = false;
  for (const auto& device : devices) {
    // One matching entry is enough, so the test also holds on a machine that lists real GPUs
    // beside the CPU device.
    has_cpu |= device["device_type"] == "CPU" && device["device_type_id"] == 4;
    EXPECT_EQ(device.begin().key(), "name");
    // The number of keys `GpuInfoToJson` writes; adding a field there means raising it here.
    EXPECT_EQ(device.size(), 18u);
  }
  EXPECT_TRUE(has_cpu);
  EXPECT_TRUE(Contains(r.err, " dedicated GPU(s) to \"" + (admitted / "gpu_info.json").string() + "\""))
      << r.err;
  // The temporary file must be gone once it has replaced the real one.
  EXPECT_FALSE(fs::exists(admitted / "gpu_info.json.tmp"));

  // This machine has no GPU besides the CPU device.
  const fs::path plain = dir / "plain";
  // `env -u` removes a value inherited from the shell that runs the tests, which would otherwise
  // admit the CPU device here too.
  r = RunQuendar({"get_gpu_info", "--output_path", plain.string()}, "env -u CORVANE_ALLOW_CPU_GPU ");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(plain / "gpu_info.json"), "[]\n");
  EXPECT_TRUE(Contains(r.err, "Wrote 0 dedicated GPU(s) to "));

  // A regular file stands where the output folder should be, so the command must fail.
  exe_test::WriteFile(dir / "file", "x");
  r = RunQuendar({"get_gpu_info", "--output_path", (dir / "file").string()});
  EXPECT_EQ(r.status, 1);
}

// Builds the smallest model the command can work on, one camera, rig, frame and image, all with id
// 1, then checks the number, size and camera model of the faces.
TEST(SphereCubicReprojector, OnePanoramaGivesFaceImagesAndAModel) {
  const ScratchDir scratch("sphere");
  const fs::path dir = scratch.path();
  fs::create_directories(dir / "images");
  // `cv::Mat` takes rows before columns, so this is 128 wide and 64 high, matching the camera
  // below, which is given the width first.
  cv::Mat panorama(64, 128, CV_8UC3);
  cv::randu(panorama, cv::Scalar::all(0), cv::Scalar::all(255));
  ASSERT_TRUE(cv::imwrite((dir / "images" / "pano.png").string(), panorama));

  Reconstruction model;
  model.AddCamera(Camera::CreateFromModelId(1, CameraModelId::kSphereCamera, 1, 128, 64));
  Rig rig;
  rig.SetRigId(1);
  rig.AddRefSensor(sensor_t(SensorType::CAMERA, 1));
  model.AddRig(rig);
  Frame frame;
  frame.SetFrameId(1);
  frame.SetRigId(1);
  // Ties image 1 to camera 1 within the frame; the image added further down uses the same ids.
  frame.AddDataId(data_t(sensor_t(SensorType::CAMERA, 1), 1));
  frame.SetRigFromWorld(Rigid3d());
  model.AddFrame(frame);
  Image image;
  image.SetImageId(1);
  image.SetCameraId(1);
  image.SetFrameId(1);
  image.SetName("pano.png");
  model.AddImage(image);
  fs::create_directories(dir / "in");
  model.WriteBinary((dir / "in").string());

  // `out` names a separate output folder for each run, so the faces of one run cannot be counted
  // in the next.
  struct Case {
    std::string out;
    std::vector<std::string> extra;
    size_t num_faces;
  };
  // One panorama with the six default faces gives 6 images; restricting the ids to "2" gives 1.
  const std::vector<Case> cases = {{"all", {}, 6}, {"one", {"--image_ids", "2"}, 1}};
  for (const Case& c : cases) {
    std::vector<std::string> args = {"sphere_cubic_reprojector", "--image_path",
                                     (dir / "images").string(), "--input_path",
                                     (dir / "in").string(), "--output_path", (dir / c.out).string(),
                                     "--image_size", "16"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const RunResult r = RunQuendar(args);
    ASSERT_EQ(r.status, 0) << r.err;
    Reconstruction cubic;
    // The model lies in "sparse" below the output folder, while the image names are resolved
    // against the output folder itself.
    cubic.Read((dir / c.out / "sparse").string());
    EXPECT_EQ(cubic.NumRegImages(), c.num_faces) << c.out;
    for (const auto& [image_id, face] : cubic.Images()) {
      // `imread` returns an empty matrix for a missing or unreadable file, so the size checks also
      // prove that the face was written.
      const cv::Mat read = cv::imread((dir / c.out / face.Name()).string());
      EXPECT_EQ(read.cols, 16) << face.Name();
      EXPECT_EQ(read.rows, 16) << face.Name();
      EXPECT_EQ(cubic.Camera(face.CameraId()).model_id, CameraModelId::kSimplePinhole);
    }
  }
}

}  // namespace
}  // namespace sfmkit
