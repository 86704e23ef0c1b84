// Helpers of the command tests: run the built `quendar` and make small
// synthetic models and folders.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "sfmkit/scene/reconstruction.h"
#include "sfmkit/util/testing.h"

namespace sfmkit::exe_test {

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

inline std::string ShellQuote(const std::string& arg) {
  std::string quoted = "'";
  for (const char c : arg) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

using testutil::ReadFile;
using testutil::ScratchDir;
using testutil::WriteFile;

// Runs the built program with the command and its arguments; `prefix` goes
// before the program on the shell line (for example an "env" call).
inline RunResult RunQuendar(const std::vector<std::string>& args, const std::string& prefix = "") {
  static std::atomic<int> counter{0};
  const std::string err_file = ::testing::TempDir() + "quendar_stderr_" +
                               std::to_string(::getpid()) + "_" + std::to_string(counter++) +
                               ".txt";
  std::string cmd = prefix + QUENDAR_PATH;
  for (const std::string& arg : args) cmd += " " + ShellQuote(arg);
  cmd += " 2>" + ShellQuote(err_file);
  RunResult result;
  FILE* pipe = popen(cmd.c_str(), "r");
  if (pipe == nullptr) return result;
  std::array<char, 4096> buffer;
  size_t n;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) result.out.append(buffer.data(), n);
  const int status = pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.err = ReadFile(err_file);
  std::filesystem::remove(err_file);
  return result;
}

// Standard output of a shell command.
inline std::string CommandOutput(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof(buffer), pipe)) > 0;) output.append(buffer, n);
  pclose(pipe);
  return output;
}

inline bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Every file (with its bytes) and folder under `root`, by relative path.
inline std::map<std::string, std::string> Snapshot(const std::filesystem::path& root) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string name = std::filesystem::relative(entry.path(), root).string();
    tree[name] = entry.is_directory() ? "<folder>" : ReadFile(entry.path());
  }
  return tree;
}

// Sorted names of the entries directly in `dir`.
inline std::vector<std::string> ListDir(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A planar grid of nx * ny points (z = 0, spacing `spacing`, starting at the
// origin) seen by `num_images` PINHOLE images (640 x 480, focal 500) that sit
// near the plane z = -`distance`, not on one line, and look along +z. Every image observes every
// point at its exact projection, so reprojection errors are zero. One rig,
// one frame per image, all registered; ids count from 1; names "imgN.jpg".
inline Reconstruction MakeGridModel(int nx, int ny, double spacing, int num_images,
                                    double distance = 100) {
  Reconstruction model;
  model.AddCamera(Camera::CreateFromModelId(1, CameraModelId::kPinhole, 500, 640, 480));
  Rig rig;
  rig.SetRigId(1);
  rig.AddRefSensor(sensor_t(SensorType::CAMERA, 1));
  model.AddRig(rig);

  std::vector<Eigen::Vector3d> points;
  for (int y = 0; y < ny; ++y) {
    for (int x = 0; x < nx; ++x) points.emplace_back(x * spacing, y * spacing, 0);
  }
  const Eigen::Vector3d center((nx - 1) * spacing / 2, (ny - 1) * spacing / 2, 0);
  for (int i = 0; i < num_images; ++i) {
    const image_t image_id = static_cast<image_t>(i + 1);
    Frame frame;
    frame.SetFrameId(image_id);
    frame.SetRigId(1);
    frame.AddDataId(data_t(sensor_t(SensorType::CAMERA, 1), image_id));
    // Alternating heights keep the projection centres off one line.
    const Eigen::Vector3d position =
        center + Eigen::Vector3d(i - num_images / 2.0, i % 2, -distance);
    frame.SetRigFromWorld(Rigid3d(Eigen::Quaterniond::Identity(), -position));
    model.AddFrame(frame);

    Image image;
    image.SetImageId(image_id);
    image.SetCameraId(1);
    image.SetFrameId(image_id);
    image.SetName("img" + std::to_string(image_id) + ".jpg");
    std::vector<Eigen::Vector2d> points2D;
    for (const Eigen::Vector3d& point : points) {
      points2D.push_back(*model.Camera(1).ImgFromCam(point - position));
    }
    image.SetPoints2D(points2D);
    model.AddImage(image);
  }
  for (size_t p = 0; p < points.size(); ++p) {
    Track track;
    for (int i = 0; i < num_images; ++i) {
      track.AddElement(static_cast<image_t>(i + 1), static_cast<point2D_t>(p));
    }
    model.AddPoint3D(points[p], track, Eigen::Matrix<uint8_t, 3, 1>(10, 20, 30));
  }
  return model;
}

inline Reconstruction ReadModel(const std::filesystem::path& path) {
  Reconstruction model;
  model.Read(path.string());
  return model;
}

// Writes the model in binary form into `dir`/name and returns that folder.
inline std::string WriteModel(const Reconstruction& model, const std::filesystem::path& dir,
                              const std::string& name) {
  const std::filesystem::path path = dir / name;
  std::filesystem::create_directories(path);
  model.WriteBinary(path.string());
  return path.string();
}

}  // namespace sfmkit::exe_test
