/*
 * Checks the mesh refinement's compute passes against a plain CPU recomputation, on a textured
 * plane whose geometry can be worked out by hand. PlaneScene draws the images and builds the
 * views, Rasterize makes the per-pixel mesh data on the host, and RunPair uploads both, runs the
 * passes in their required order and reads back the images and accumulators. The tests then
 * recompute each stage from the read-back output of the stage before, so a difference points at
 * one pass. The remaining tests cover device selection, shader lookup, the refusal of unsuitable
 * devices and a run with no view pairs.
 */
#include "sfmkit/mvs/mesh_refinement_vulkan.h"

#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "sfmkit/testing/mesh_scenes.h"
#include "sfmkit/util/testing.h"

namespace sfmkit::mvs {
namespace {

using testutil::ThrownMessage;
using WorkImage = MeshRefinementVulkan::WorkImage;

// The first face-vertex integer of a background pixel. The reference mask below is built by
// comparing against it, so Rasterize must write exactly this value.
constexpr uint32_t kNoFace = 0xFFFFFFFFu;

TEST(MeshRefinementVulkanTest, GpuIndexTexts) {
  struct Case {
    std::string text;
    int index;
  };
  // Leading blanks and a sign are accepted and trailing text is ignored, so " 2 and 3" gives 2.
  // "99999999999" is above 2147483647 and falls back to -1, as does text without a leading number.
  const std::vector<Case> cases = {{"-1", -1}, {"", -1},         {"gpu", -1}, {"99999999999", -1},
                                   {"0", 0},   {" 2 and 3", 2}, {"+3", 3},   {"1x", 1}};
  for (const Case& c : cases) EXPECT_EQ(ParseRefineGpuIndex(c.text), c.index) << c.text;
}

// The execution model of a SPIR-V module's first entry point.
int ExecutionModel(const std::vector<uint32_t>& words) {
  // Instructions start after the five header words. Each begins with a word that holds its length
  // in words in the high 16 bits and its opcode in the low 16 bits.
  for (size_t i = 5; i < words.size();) {
    const uint32_t count = words[i] >> 16;
    if ((words[i] & 0xffffu) == 15u) return static_cast<int>(words[i + 1]);  // OpEntryPoint
    // A length of zero would keep the loop on the same word for ever, so it advances by at least
    // one.
    i += std::max<uint32_t>(count, 1);
  }
  return -1;
}

TEST(MeshRefinementVulkanTest, ShadersAreFoundByTheirFullNames) {
  // The execution model numbers that SPIR-V assigns to these stages.
  constexpr int kVertex = 0, kFragment = 4, kCompute = 5;
  const std::vector<std::pair<std::string, int>> shaders = {
      {"shaders/refine_prep_image.comp.spv", kCompute},
      {"shaders/refine_rasterize.vert.spv", kVertex},
      {"shaders/refine_rasterize.frag.spv", kFragment},
      {"shaders/refine_reproject.comp.spv", kCompute},
      {"shaders/refine_zncc.comp.spv", kCompute},
      {"shaders/refine_tdpg.comp.spv", kCompute},
      {"shaders/refine_scatter.comp.spv", kCompute}};
  for (const auto& [name, model] : shaders) {
    const std::vector<uint32_t> words = FindRefineShader(name);
    // This must stop the test on failure, because words[0] is read next.
    ASSERT_GT(words.size(), 5u) << name;
    EXPECT_EQ(words[0], 0x07230203u) << name;  // the SPIR-V magic number
    EXPECT_EQ(ExecutionModel(words), model) << name;
  }
  // The lookup is exact: a name without its directory, one without its ".spv" ending and an
  // unknown one must all throw, with the requested name in the message.
  for (const char* name : {"refine_zncc", "shaders/refine_zncc.comp", "shaders/other.comp.spv"}) {
    EXPECT_EQ(ThrownMessage([&] { FindRefineShader(name); }),
              std::string("Missing embedded refine shader: ") + name);
  }
}

// Sets or clears CORVANE_ALLOW_CPU_GPU for one scope.
class CpuDeviceAdmission {
 public:
  // Keeps the old value as a string, because the pointer from getenv may stop being valid once
  // setenv or unsetenv runs. The environment belongs to the whole process, so nested instances
  // must end in reverse order.
  explicit CpuDeviceAdmission(bool allow) {
    const char* old = std::getenv("CORVANE_ALLOW_CPU_GPU");
    // Tells an unset variable from one set to an empty text, so that the destructor restores the
    // right one of the two.
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (allow) {
      setenv("CORVANE_ALLOW_CPU_GPU", "1", 1);
    } else {
      unsetenv("CORVANE_ALLOW_CPU_GPU");
    }
  }
  ~CpuDeviceAdmission() {
    if (had_) {
      setenv("CORVANE_ALLOW_CPU_GPU", old_.c_str(), 1);
    } else {
      unsetenv("CORVANE_ALLOW_CPU_GPU");
    }
  }

 private:
  bool had_ = false;
  std::string old_;
};

TEST(MeshRefinementVulkanTest, DeviceWithoutBarycentricsIsRefused) {
  const std::string no_bary =
      "Check failed: bary_query.fragmentShaderBarycentric Selected GPU does not support "
      "VK_KHR_fragment_shader_barycentric, which mesh refinement requires.";
  struct Case {
    bool allow_cpu;
    std::string gpu_index;
    std::string message_start;
  };
  const std::vector<Case> cases = {
      {true, "-1", no_bary},
      {true, "0", no_bary},
      {true, "7", no_bary},  // beyond the device count: the first device
      {true, "auto", no_bary},
      // An explicit index opens that device, discrete or not.
      {false, "0", no_bary},
      {false, "-1", "Mesh refinement requires a discrete GPU, but none is available."},
  };
  for (const Case& c : cases) {
    // Has to exist before the context is constructed, and ends with the iteration, so each case
    // starts from the original environment.
    const CpuDeviceAdmission admission(c.allow_cpu);
    MeshRefinementOptions options;
    options.gpu_index = c.gpu_index;
    const std::string message = ThrownMessage([&] { MeshRefinementVulkan context(options); });
    // Only the start is compared, so text that follows the expected message does not matter.
    // substr also copes with a message shorter than the expected one.
    EXPECT_EQ(message.substr(0, c.message_start.size()), c.message_start)
        << c.gpu_index << ": " << message;
  }
}

// A textured ground plane seen obliquely by two views, and the square
// [-2, 2]^2 of the plane z = 0 as a two-face mesh.
struct PlaneScene {
  // The corners run counter-clockwise seen from above, which gives both faces the normal +z. The
  // shared edge from vertex 0 to vertex 2 is the diagonal y = x, and Rasterize relies on this
  // split when it picks a face.
  Positions positions = {{-2, -2, 0}, {2, -2, 0}, {2, 2, 0}, {-2, 2, 0}};
  std::vector<uint32_t> faces = {0, 1, 2, 0, 2, 3};
  std::vector<Image> images;
  std::vector<RefineView> views;

  // Values stay within 0.5 +/- 0.3, so the grey levels lie between 51 and 204 and are never
  // clipped by the 8-bit conversion.
  static float Texture(const Eigen::Vector3f& X) {
    return 0.5f + 0.3f * std::sin(2.5f * X.x()) * std::cos(1.7f * X.y() + 0.3f * X.x());
  }

  // The world point of pixel (x, y) of a view on the plane at height h.
  static Eigen::Vector3f OnPlane(const Image& image, float x, float y, float h) {
    const float* K = image.GetK();
    const Eigen::Map<const Eigen::Matrix<float, 3, 3, Eigen::RowMajor>> R(image.GetR());
    const Eigen::Map<const Eigen::Vector3f> T(image.GetT());
    // With camera coordinates R * X + T, the centre is the point that maps to zero. The ray
    // through the pixel is then followed from there until its z equals h, which needs a ray that
    // is not parallel to the plane.
    const Eigen::Vector3f C = -R.transpose() * T;
    const Eigen::Vector3f d =
        R.transpose() * Eigen::Vector3f((x - K[2]) / K[0], (y - K[5]) / K[4], 1.0f);
    return C + d * ((h - C.z()) / d.z());
  }

  // The images show the texture on the plane z = `true_height`.
  PlaneScene(bool textured, const std::vector<Eigen::Vector3f>& centers,
             float true_height = 0.0f) {
    for (const Eigen::Vector3f& c : centers) {
      Image image = MakeLookingImage(c, -c, 32, 24, 28.0f);
      Bitmap bitmap(32, 24, true);
      for (int y = 0; y < 24; ++y) {
        for (int x = 0; x < 32; ++x) {
          // Sampling at +0.5 takes the pixel's centre, the same convention as in Rasterize and
          // Unproject. The untextured variant is a constant 0.4, grey level 102.
          const float value = textured ? Texture(OnPlane(image, x + 0.5f, y + 0.5f, true_height)) : 0.4f;
          const auto v = static_cast<uint8_t>(std::lround(255.0f * value));
          bitmap.SetPixel(x, y, BitmapColor<uint8_t>{v, v, v});
        }
      }
      image.SetBitmap(bitmap);
      images.push_back(image);
    }
    // The views are made in a second loop, once `images` has its final size: push_back can move
    // the elements, and a view reaches its image through a pointer.
    for (const Image& image : images) {
      views.push_back(MakeRefineView(image, {-2, -2, 0}, {2, 2, 0}));
    }
  }
};

// A CPU rasterisation of the scene's mesh into a view: per pixel the face's
// vertices, the barycentric weights of its first two corners and the clip
// depth; pixels inside `occluder` see a surface at height 1 instead.
struct Raster {
  // The arrays are row by row with 4, 2 and 1 entries per pixel, so pixel i starts at 4 * i, 2 * i
  // and i. The fourth face integer is padding.
  std::vector<uint32_t> face_vertices;
  std::vector<float> barycentrics;
  std::vector<float> depth;
};

Raster Rasterize(const PlaneScene& scene, int view, const Eigen::AlignedBox2i& occluder) {
  const RefineView& v = scene.views[view];
  Raster r;
  for (int y = 0; y < v.height; ++y) {
    for (int x = 0; x < v.width; ++x) {
      const Eigen::Vector3f X = PlaneScene::OnPlane(*v.image, x + 0.5f, y + 0.5f, 0.0f);
      const bool inside = std::abs(X.x()) < 2.0f && std::abs(X.y()) < 2.0f;
      // Background pixels still append to all three arrays, or the later pixels would shift. Their
      // depth of 1 is the far end of the depth range.
      if (!inside) {
        r.face_vertices.insert(r.face_vertices.end(), {kNoFace, 0, 0, 0});
        r.barycentrics.insert(r.barycentrics.end(), {0.0f, 0.0f});
        r.depth.push_back(1.0f);
        continue;
      }
      // Face 0 is the half with y <= x. For X = (1, 0) the doubled face area is 16 and the
      // sub-areas opposite A and B are 4 each, so the weights are 0.25 and 0.25, leaving 0.5 for
      // C: 0.25 * (-2, -2) + 0.25 * (2, -2) + 0.5 * (2, 2) = (1, 0).
      const int f = X.y() <= X.x() ? 0 : 1;
      const uint32_t* idx = &scene.faces[3 * f];
      const Eigen::Vector3f& A = scene.positions[idx[0]];
      const Eigen::Vector3f& B = scene.positions[idx[1]];
      const Eigen::Vector3f& C = scene.positions[idx[2]];
      const float area = (B - A).cross(C - A).z();
      const float bA = (B - X).cross(C - X).z() / area;
      const float bB = (C - X).cross(A - X).z() / area;
      r.face_vertices.insert(r.face_vertices.end(), {idx[0], idx[1], idx[2], 0});
      r.barycentrics.insert(r.barycentrics.end(), {bA, bB});
      // A hidden pixel keeps the mesh's face and weights and only its depth changes, since the
      // depth is what the occlusion test compares.
      const bool hidden = occluder.contains(Eigen::Vector2i(x, y));
      const Eigen::Vector3f seen =
          hidden ? PlaneScene::OnPlane(*v.image, x + 0.5f, y + 0.5f, 1.0f) : X;
      const Eigen::Vector4f clip =
          Eigen::Map<const Eigen::Matrix4f>(v.mvp.data()) * seen.homogeneous();
      r.depth.push_back(clip.z() / clip.w());
    }
  }
  return r;
}

// Inverts the projection for a pixel centre: the pixel goes to the range -1 to 1, then through the
// inverse matrix and the division by w. In a view 32 pixels wide, x = 0 becomes 0.5 / 32 * 2 - 1 =
// -0.96875.
Eigen::Vector3f Unproject(const RefineView& v, int x, int y, float depth) {
  const Eigen::Vector4f ndc((x + 0.5f) / v.width * 2 - 1, (y + 0.5f) / v.height * 2 - 1, depth, 1);
  const Eigen::Vector4f w = Eigen::Map<const Eigen::Matrix4f>(v.inv_mvp.data()) * ndc;
  return w.head<3>() / w.w();
}

// Bilinear sampling of a row-major image at a continuous pixel position
// (texel centres at +0.5), clamped at the borders.
float Bilinear(const std::vector<float>& image, int width, int height, int channels, int channel,
               float sx, float sy) {
  const float fx = sx - 0.5f, fy = sy - 0.5f;
  // floor is needed because a plain cast rounds towards zero. At sx = 0.25, fx is -0.25, x0 is -1
  // and ax is 0.75; both texels then clamp to column 0, which gives the border value.
  const int x0 = static_cast<int>(std::floor(fx)), y0 = static_cast<int>(std::floor(fy));
  const float ax = fx - x0, ay = fy - y0;
  const auto at = [&](int x, int y) {
    x = std::clamp(x, 0, width - 1);
    y = std::clamp(y, 0, height - 1);
    return image[(y * width + x) * channels + channel];
  };
  return (1 - ay) * ((1 - ax) * at(x0, y0) + ax * at(x0 + 1, y0)) +
         ay * ((1 - ax) * at(x0, y0 + 1) + ax * at(x0 + 1, y0 + 1));
}

struct PairRun {
  Raster ref_raster, src_raster;
  // Images are stored row by row; gradients and coords have two values per pixel. intensity1 and
  // gradient1 have the source view's size, the others the reference's.
  std::vector<float> intensity0, gradient0, intensity1, gradient1, warped, coords, valid, score,
      derivative, gathered;
  std::vector<int32_t> sums;
};

// Runs the five compute passes for one pair on the CPU device.
PairRun RunPair(const PlaneScene& scene, int ref, int src, const MeshRefinementOptions& options,
                const Eigen::AlignedBox2i& occluder = Eigen::AlignedBox2i()) {
  // The mesh and the scale's images have to be in place before the rasters are uploaded and the
  // passes run.
  const auto context = MeshRefinementVulkan::CreateComputeOnly(options, 0);
  context->UploadMesh(scene.positions, scene.faces);
  context->PrepareScale(scene.views);
  PairRun run;
  run.ref_raster = Rasterize(scene, ref, Eigen::AlignedBox2i());
  // Only the source raster gets the occluder, so the reference still sees the mesh there. The
  // default box is empty and contains no pixel.
  run.src_raster = Rasterize(scene, src, occluder);
  const RefineView& r = scene.views[ref];
  const RefineView& s = scene.views[src];
  context->UploadRaster(0, r.width, r.height, run.ref_raster.face_vertices,
                        run.ref_raster.barycentrics, run.ref_raster.depth);
  context->UploadRaster(1, s.width, s.height, run.src_raster.face_vertices,
                        run.src_raster.barycentrics, run.src_raster.depth);
  // The scatter pass adds to the accumulators, so they must start at zero for the sums to belong
  // to this pair alone.
  context->ZeroAccumulators();
  // Each pass reads what earlier ones wrote: reprojection samples the source's intensity,
  // correlation compares the warped image with the reference's, gathering smooths the derivative,
  // and scattering combines the gathered value with the source gradient.
  context->PrepareImage(r, 0);
  context->PrepareImage(s, 1);
  context->ReprojectSource(r, s);
  context->ComputeZncc(r);
  context->GatherGradient(r);
  context->ScatterGradient(r, s);
  const auto get = [&](WorkImage which, const RefineView& v) {
    return context->DownloadWorkImage(which, v.width, v.height);
  };
  run.intensity0 = get(WorkImage::kIntensity0, r);
  run.gradient0 = get(WorkImage::kGradient0, r);
  run.intensity1 = get(WorkImage::kIntensity1, s);
  run.gradient1 = get(WorkImage::kGradient1, s);
  run.warped = get(WorkImage::kWarped, r);
  run.coords = get(WorkImage::kSourceCoords, r);
  run.valid = get(WorkImage::kValid, r);
  run.score = get(WorkImage::kScore, r);
  run.derivative = get(WorkImage::kDerivative, r);
  run.gathered = get(WorkImage::kGathered, r);
  run.sums = context->DownloadAccumulators();
  return run;
}

// Checks a view's intensity and Sobel gradient images against its bitmap,
// with neighbours clamped to the view's own extent.
void ExpectIntensityAndGradient(const RefineView& v, const std::vector<float>& intensity,
                                const std::vector<float>& gradient) {
  // The channel weights add up to 1, so a grey pixel v gives v / 255. The clamp uses the view's
  // own size because the shared work image can be larger than the view.
  const auto L = [&](int x, int y) {
    x = std::clamp(x, 0, v.width - 1);
    y = std::clamp(y, 0, v.height - 1);
    BitmapColor<uint8_t> c;
    v.image->GetBitmap().GetPixel(x, y, &c);
    return (0.2126f * c.r + 0.7152f * c.g + 0.0722f * c.b) / 255.0f;
  };
  for (int y = 0; y < v.height; ++y) {
    for (int x = 0; x < v.width; ++x) {
      const int i = y * v.width + x;
      EXPECT_NEAR(intensity[i], L(x, y), 1e-5f);
      // The 1-2-1 weights sum to 4 and the columns are two pixels apart, so 1/8 yields the slope
      // per pixel: a ramp of 0.01 per pixel gives 4 * 0.02 / 8 = 0.01.
      const float gx = 0.125f * (L(x + 1, y - 1) + 2 * L(x + 1, y) + L(x + 1, y + 1) -
                                 L(x - 1, y - 1) - 2 * L(x - 1, y) - L(x - 1, y + 1));
      const float gy = 0.125f * (L(x - 1, y + 1) + 2 * L(x, y + 1) + L(x + 1, y + 1) -
                                 L(x - 1, y - 1) - 2 * L(x, y - 1) - L(x + 1, y - 1));
      EXPECT_NEAR(gradient[2 * i], gx, 1e-5f) << x << " " << y;
      EXPECT_NEAR(gradient[2 * i + 1], gy, 1e-5f) << x << " " << y;
    }
  }
}

// Both centres are about 5 units from the origin, which the cameras look at, and about 0.9 apart,
// so the views overlap and still have parallax.
const std::vector<Eigen::Vector3f> kCenters = {{0.0f, -3.0f, 4.0f}, {0.8f, -2.6f, 4.2f}};

TEST(MeshRefinementPassesTest, PassesMatchTheCpuReference) {
  // The mesh lies above the true surface, so that the images disagree.
  const PlaneScene scene(true, kCenters, -0.15f);
  MeshRefinementOptions options;
  options.patch_radius = 2;
  // Per-pixel derivatives of this small scene are far below 1 / 256.
  options.grad_scale = 1e6;
  // Both corners belong to the box, so it covers 5 x 5 source pixels.
  const Eigen::AlignedBox2i occluder(Eigen::Vector2i(10, 8), Eigen::Vector2i(14, 12));
  const PairRun run = RunPair(scene, 0, 1, options, occluder);
  const RefineView& rv = scene.views[0];
  const RefineView& sv = scene.views[1];
  const int w = rv.width, h = rv.height;

  ExpectIntensityAndGradient(sv, run.intensity1, run.gradient1);

  // Reprojection, with the background and the occluded pixels invalid.
  const float tolerance = 4.0f / sv.fx;
  const Eigen::Map<const Eigen::Matrix4f> src_mvp(sv.mvp.data());
  int num_valid = 0, num_occluded = 0, num_background = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const int i = y * w + x;
      bool valid = run.ref_raster.face_vertices[4 * i] != kNoFace;
      num_background += valid ? 0 : 1;
      Eigen::Vector2f s(0, 0);
      if (valid) {
        const Eigen::Vector3f X = Unproject(rv, x, y, run.ref_raster.depth[i]);
        const Eigen::Vector4f c = src_mvp * X.homogeneous();
        const Eigen::Vector3f ndc = c.head<3>() / c.w();
        // A point behind the source camera has w <= 0 and could still land inside the square after
        // the division, so the sign is checked too.
        valid = c.w() > 0 && ndc.head<2>().cwiseAbs().maxCoeff() <= 1 && ndc.z() >= 0 &&
                ndc.z() <= 1;
        if (valid) {
          s = (ndc.head<2>() * 0.5f + Eigen::Vector2f::Constant(0.5f))
                  .cwiseProduct(Eigen::Vector2f(sv.width, sv.height));
          // A coordinate of exactly 1 maps to the view's width, one past the last column, hence
          // the clamp. The depth is taken from the nearest pixel without interpolation, which
          // would mix surfaces at an edge.
          const int qx = std::clamp(static_cast<int>(std::floor(s.x())), 0, sv.width - 1);
          const int qy = std::clamp(static_cast<int>(std::floor(s.y())), 0, sv.height - 1);
          const Eigen::Vector3f Y =
              Unproject(sv, qx, qy, run.src_raster.depth[qy * sv.width + qx]);
          const Eigen::Map<const Eigen::Vector3f> center(sv.center.data());
          valid = (X - Y).norm() < tolerance * (X - center).norm();
          // Counts only points that lie inside the source view but fail the distance test, not
          // those that fall outside the frame.
          num_occluded += valid ? 0 : 1;
        }
      }
      // The mask must agree exactly, since all the later stages are recomputed from the read-back
      // mask.
      ASSERT_EQ(run.valid[i], valid ? 1.0f : 0.0f) << x << " " << y;
      if (!valid) {
        EXPECT_EQ(run.warped[i], 0.0f);
        continue;
      }
      ++num_valid;
      // The pass stores positions relative to texel centres: s.x = 10.5, the centre of column 10,
      // is stored as 10. The scatter check below adds the half pixel back.
      EXPECT_NEAR(run.coords[2 * i], s.x() - 0.5f, 1e-3f);
      EXPECT_NEAR(run.coords[2 * i + 1], s.y() - 0.5f, 1e-3f);
      EXPECT_NEAR(run.warped[i], Bilinear(run.intensity1, sv.width, sv.height, 1, 0, s.x(), s.y()),
                  3e-3f);
    }
  }
  // These counts keep the comparisons from passing merely because the scene had no pixels of a
  // kind.
  EXPECT_GT(num_valid, 100);
  EXPECT_GT(num_occluded, 5);
  EXPECT_GT(num_background, 5);

  // Correlation and gathering from the GPU's own inputs.
  const int radius = options.patch_radius;
  const auto noise = static_cast<float>(options.noise_variance);
  // Positions outside the view count as invalid, so a window that crosses the border is not
  // scored.
  const auto mask = [&](int x, int y) {
    return x >= 0 && y >= 0 && x < w && y < h && run.valid[y * w + x] != 0.0f;
  };
  int num_scored = 0;
  std::vector<float> derivative(w * h, 0.0f);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      float sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
      // One invalid pixel rejects the whole window, leaving score and derivative at 0. With radius
      // 2 a scored window has all its 25 pixels.
      bool full = mask(x, y);
      for (int dy = -radius; dy <= radius && full; ++dy) {
        for (int dx = -radius; dx <= radius && full; ++dx) {
          if (!mask(x + dx, y + dy)) {
            full = false;
            break;
          }
          const float a = run.intensity0[(y + dy) * w + x + dx];
          const float b = run.warped[(y + dy) * w + x + dx];
          sa += a, sb += b, saa += a * a, sbb += b * b, sab += a * b;
        }
      }
      float score = 0.0f;
      if (full) {
        const float n = static_cast<float>((2 * radius + 1) * (2 * radius + 1));
        const float ma = sa / n, mb = sb / n;
        // Rounding can make the variance of a flat window slightly negative, which the max removes
        // before the square roots. The floor of 1e-12 keeps D above zero when the noise term is 0
        // as well.
        const float va = std::max(saa / n - ma * ma, 0.0f), vb = std::max(sbb / n - mb * mb, 0.0f);
        const float D = std::sqrt(std::max(va + noise, 1e-12f)) * std::sqrt(std::max(vb + noise, 1e-12f));
        score = std::clamp((sab / n - ma * mb) / D, -1.0f, 1.0f);
        // Windows with too little contrast in either image keep their score but give no
        // derivative, so noise does not push the surface. The derivative is that of the score by
        // the warped value at the window's centre, with the other pixels held fixed.
        if (va >= 4 * noise && vb >= 4 * noise) {
          derivative[y * w + x] = (1 / n) * ((run.intensity0[y * w + x] - ma) / D -
                                             score * (run.warped[y * w + x] - mb) / (vb + noise));
        }
        ++num_scored;
      }
      EXPECT_NEAR(run.score[y * w + x], score, 2e-3f) << x << " " << y;
      EXPECT_NEAR(run.derivative[y * w + x], derivative[y * w + x], 2e-3f) << x << " " << y;
    }
  }
  EXPECT_GT(num_scored, 30);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // An invalid centre gathers 0. Invalid neighbours are left out and the rest is divided by
      // the weights actually used, whereas valid pixels without a score take part with derivative
      // 0 and pull the mean down.
      float sum = 0, weight = 0;
      if (mask(x, y)) {
        for (int dy = -radius; dy <= radius; ++dy) {
          for (int dx = -radius; dx <= radius; ++dx) {
            if (!mask(x + dx, y + dy)) continue;
            // The divisor is 2 * sigma^2 = 8 for sigma = 2: a direct neighbour weighs exp(-1/8) =
            // 0.88 and a window corner exp(-1) = 0.37.
            const float g = std::exp(-(dx * dx + dy * dy) / (2.0f * 2.0f * 2.0f));
            sum += g * run.derivative[(y + dy) * w + x + dx];
            weight += g;
          }
        }
      }
      EXPECT_NEAR(run.gathered[y * w + x], weight > 0 ? sum / weight : 0.0f, 1e-5f);
    }
  }

  // The scatter's fixed-point sums.
  const Eigen::Map<const Eigen::Matrix<float, 3, 3, Eigen::RowMajor>> R(sv.R.data());
  const Eigen::Map<const Eigen::Vector3f> T(sv.T.data());
  const Eigen::Map<const Eigen::Vector3f> ref_center(rv.center.data());
  // Entries 0 to 15 are x, y, z and magnitude for each of the four vertices, 16 to 19 the score
  // sums and 20 to 23 the weight sums.
  std::vector<double> expected(6 * 4, 0.0);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const int i = y * w + x;
      if (run.valid[i] == 0.0f) continue;
      const Eigen::Vector3f X = Unproject(rv, x, y, run.ref_raster.depth[i]);
      const Eigen::Vector3f Xs = R * X + T;
      // Ju and Jv are the derivatives of the source pixel position by the world point: the
      // perspective division differentiated in camera coordinates, then turned to world axes by R.
      const float iota = 1 / Xs.z();
      const Eigen::RowVector3f Ju =
          Eigen::RowVector3f(sv.fx * iota, 0, -sv.fx * Xs.x() * iota * iota) * R;
      const Eigen::RowVector3f Jv =
          Eigen::RowVector3f(0, sv.fy * iota, -sv.fy * Xs.y() * iota * iota) * R;
      const float sx = run.coords[2 * i] + 0.5f, sy = run.coords[2 * i + 1] + 0.5f;
      const float gx = Bilinear(run.gradient1, sv.width, sv.height, 2, 0, sx, sy);
      const float gy = Bilinear(run.gradient1, sv.width, sv.height, 2, 1, sx, sy);
      const Eigen::RowVector3f dI = gx * Ju + gy * Jv;
      const Eigen::Vector3f n = Eigen::Vector3f::UnitZ();
      // The reference pixel stays fixed while the surface moves along n, so its point slides along
      // the viewing ray by r / n.dot(r) per unit. For r = (0, 3, -4), raising the plane by 0.1
      // moves the point by (0, -0.075, 0.1), towards the camera.
      const Eigen::Vector3f r = X - ref_center;
      const float cos_angle = n.dot(r);
      // cos_angle is not normalised, so the limit is scaled by the ray's length. Near-parallel
      // rays are dropped before the division, which would otherwise magnify their error; they add
      // no score or weight either.
      if (std::abs(cos_angle) < 0.2f * r.norm()) continue;
      const float d = std::clamp(run.gathered[i] * dI.dot(r) / cos_angle, -16.0f, 16.0f);
      const uint32_t* abc = &run.ref_raster.face_vertices[4 * i];
      const float b0 = run.ref_raster.barycentrics[2 * i], b1 = run.ref_raster.barycentrics[2 * i + 1];
      const float weights[3] = {b0, b1, 1 - b0 - b1};
      // Every contribution is rounded on its own before it is added, as integer sums require. With
      // weight 0.25, d = 0.002 and score 0.9, the vertex receives 500 in z and magnitude, 922 in
      // score and 1024 in weight.
      for (int k = 0; k < 3; ++k) {
        expected[4 * abc[k] + 2] += std::round(weights[k] * d * 1e6f);
        expected[4 * abc[k] + 3] += std::round(weights[k] * std::abs(d) * 1e6f);
        expected[16 + abc[k]] += std::round(weights[k] * run.score[i] * 4096.0f);
        expected[20 + abc[k]] += std::round(weights[k] * 4096.0f);
      }
    }
  }
  for (int v = 0; v < 4; ++v) {
    SCOPED_TRACE(v);
    // The plane's normal is +z: no x or y gradient.
    EXPECT_EQ(run.sums[4 * v], 0);
    EXPECT_EQ(run.sums[4 * v + 1], 0);
    // The tolerance follows the magnitude sum and not the signed one, because positive and
    // negative contributions can cancel to almost nothing while their errors remain.
    const double tol_grad = 4.0 + 1e-3 * std::abs(expected[4 * v + 3]);
    EXPECT_NEAR(run.sums[4 * v + 2], expected[4 * v + 2], tol_grad);
    EXPECT_NEAR(run.sums[4 * v + 3], expected[4 * v + 3], tol_grad);
    EXPECT_NEAR(run.sums[16 + v], expected[16 + v], 2.0 + 1e-4 * std::abs(expected[20 + v]));
    EXPECT_NEAR(run.sums[20 + v], expected[20 + v], 2.0 + 1e-4 * expected[20 + v]);
  }
  EXPECT_GT(run.sums[20] + run.sums[21] + run.sums[22] + run.sums[23], 0);
  // Shows that the magnitudes survived the rounding, so that the comparisons above were not made
  // between zeros.
  EXPECT_GT(run.sums[3] + run.sums[7] + run.sums[11] + run.sums[15], 1000);
}

TEST(MeshRefinementPassesTest, CorrelationRules) {
  struct Case {
    std::string name;
    bool textured;
    int source;  // 0: the reference itself
    double noise_variance;
  };
  // The first case compares the reference with itself and sets the noise to 0, because noise in
  // the denominator lowers even a perfect score: a variance of 3.5e-4 with noise 3.5e-5 gives
  // 0.91. In the second, the variance is about 0, below the contrast limit of 4 * 3.5e-5 = 1.4e-4.
  const std::vector<Case> cases = {
      {"identical windows", true, 0, 0.0},
      {"textureless", false, 1, 3.5e-05},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PlaneScene scene(c.textured, kCenters);
    MeshRefinementOptions options;
    options.patch_radius = 2;
    options.noise_variance = c.noise_variance;
    const PairRun run = RunPair(scene, 0, c.source, options);
    const int w = scene.views[0].width, h = scene.views[0].height;
    int windows = 0;
    // Starting two pixels in keeps the 5 x 5 window inside the image, so the mask can be indexed
    // without a bounds check.
    for (int y = 2; y < h - 2; ++y) {
      for (int x = 2; x < w - 2; ++x) {
        bool full = true;
        for (int dy = -2; dy <= 2; ++dy) {
          for (int dx = -2; dx <= 2; ++dx) full = full && run.valid[(y + dy) * w + x + dx] != 0;
        }
        if (!full) continue;
        ++windows;
        const float score = run.score[y * w + x];
        const float derivative = run.derivative[y * w + x];
        if (c.textured) {
          EXPECT_NEAR(score, 1.0f, 1e-3f) << x << " " << y;
        } else {
          EXPECT_EQ(derivative, 0.0f) << x << " " << y;
        }
      }
    }
    EXPECT_GT(windows, 30);
    if (!c.textured) {
      // A score and a weight but no gradient.
      for (int v = 0; v < 4; ++v) EXPECT_EQ(run.sums[4 * v + 3], 0);
      EXPECT_GT(run.sums[20] + run.sums[21] + run.sums[22] + run.sums[23], 0);
    }
  }
}

TEST(MeshRefinementPassesTest, GrazingPixelsAddNothing) {
  const PlaneScene scene(true, kCenters);
  for (const double min_cos : {0.2, 0.99}) {
    MeshRefinementOptions options;
    options.patch_radius = 2;
    options.min_grazing_cos = min_cos;
    const PairRun run = RunPair(scene, 0, 1, options);
    int64_t total = 0;
    // Absolute values keep opposite signs from cancelling, so a total of 0 means that every
    // accumulator, including scores and weights, is untouched.
    for (const int32_t s : run.sums) total += std::abs(s);
    if (min_cos > 0.9) {
      EXPECT_EQ(total, 0);
    } else {
      EXPECT_GT(total, 0);
    }
  }
}

TEST(MeshRefinementPassesTest, ViewsOfDifferentSizesShareTheScaleImages) {
  PlaneScene scene(true, kCenters);
  // The second view at 40 x 20 pixels, wider and lower than the first.
  Image wide = MakeLookingImage(kCenters[1], -kCenters[1], 40, 20, 28.0f);
  Bitmap bitmap(40, 20, true);
  for (int y = 0; y < 20; ++y) {
    for (int x = 0; x < 40; ++x) {
      // Neighbouring pixels differ strongly, so a wrong row length or a border clamped at the
      // shared image's size instead of the view's would show up.
      const auto v = static_cast<uint8_t>((x * 37 + y * 11) % 256);
      bitmap.SetPixel(x, y, BitmapColor<uint8_t>{v, v, v});
    }
  }
  wide.SetBitmap(bitmap);
  scene.images[1] = wide;
  // The view has to be rebuilt because it carries the size and projection of the image it was made
  // from.
  scene.views[1] = MakeRefineView(scene.images[1], {-2, -2, 0}, {2, 2, 0});
  const auto context = MeshRefinementVulkan::CreateComputeOnly(MeshRefinementOptions(), 0);
  context->UploadMesh(scene.positions, scene.faces);
  context->PrepareScale(scene.views);
  for (int slot = 0; slot < 2; ++slot) {
    const RefineView& v = scene.views[slot];
    context->PrepareImage(v, slot);
    const auto intensity = slot == 0 ? WorkImage::kIntensity0 : WorkImage::kIntensity1;
    const auto gradient = slot == 0 ? WorkImage::kGradient0 : WorkImage::kGradient1;
    ExpectIntensityAndGradient(v, context->DownloadWorkImage(intensity, v.width, v.height),
                               context->DownloadWorkImage(gradient, v.width, v.height));
  }
  // Larger than the largest view in either direction is refused.
  EXPECT_NE(ThrownMessage([&] { context->DownloadWorkImage(WorkImage::kScore, 41, 24); }),
            "(nothing thrown)");
  // The shared images are 40 x 24, the largest width and the largest height taken separately,
  // although no single view has that size. One row more must throw, just as one column more does
  // above.
  EXPECT_NE(ThrownMessage([&] { context->DownloadWorkImage(WorkImage::kScore, 40, 25); }),
            "(nothing thrown)");
}

TEST(MeshRefinementPassesTest, SingleImageRefinesOnTheContextWithoutPairs) {
  // One image has no neighbours: the context rasterises nothing and returns
  // zero gradients, weights and scores, so only regularisation moves the
  // mesh, and every vertex is red.
  const PlaneScene scene(true, {kCenters[0]});
  // The small bumps give the regularisation something to smooth; the sum of z changes below has to
  // come out positive.
  PlyMesh mesh = MakeGridMesh(6, [](double x, double y) {
    return 0.02 * std::sin(9.0 * x) * std::sin(7.0 * y);
  });
  MeshRefinementOptions options;
  options.scale_schedule = {0.5, 1.0};
  options.iters_per_scale = 2;
  const auto factory = [](const MeshRefinementOptions& o) {
    return std::unique_ptr<RefinementGradientSource>(MeshRefinementVulkan::CreateComputeOnly(o, 0));
  };
  const PlyMesh out = RefineMesh(mesh, scene.images, options, factory);
  ASSERT_EQ(out.vertices.size(), mesh.vertices.size());
  double moved = 0.0;
  for (size_t i = 0; i < mesh.vertices.size(); ++i) {
    moved += std::abs(out.vertices[i].z - mesh.vertices[i].z);
    EXPECT_EQ(out.vertices[i].r, 255);
    EXPECT_EQ(out.vertices[i].g, 0);
  }
  EXPECT_GT(moved, 0.0);

  const auto context = MeshRefinementVulkan::CreateComputeOnly(options, 0);
  context->UploadMesh(scene.positions, scene.faces);
  context->PrepareScale(scene.views);
  // The neighbour table has one entry, an empty list for the only view.
  const VertexGradients g = context->ComputeGradients(scene.views, {{}});
  ASSERT_EQ(g.weight.size(), 4u);
  // The comparisons are exact, so a division by the zero weight sum, which would give NaN, would
  // fail them.
  for (size_t v = 0; v < 4; ++v) {
    EXPECT_EQ(g.gradient[v], Eigen::Vector3f::Zero());
    EXPECT_EQ(g.weight[v], 0.0f);
    EXPECT_EQ(g.score[v], 0.0f);
  }
}

}  // namespace
}  // namespace sfmkit::mvs
