#include "src/velmora/velmora_view_command.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "src/app_state/app_state.h"
#include "src/common/app_handle_testing.h"
#include "src/common/testing.h"

namespace corvane::velmora {
namespace {

namespace fs = std::filesystem;
using common::CommandTargetAspect;

TEST(ViewContextTest, FrameFolderEngineAndMemory) {
  testutil::ScratchDir scratch("view_context");
  auto app = std::make_shared<common::RecordingAppHandle>();
  app->SetFolder(common::BaseFolder::kResource, scratch.Path("resources"));
  common::HardwareInfo info;
  info.dedicated_connected_gpu.resize(1);
  info.dedicated_connected_gpu[0].total_vram = 12 * 1073741824ull;
  app->Manage(std::make_shared<app_state::AppState>(info, common::HardwareCapability{}));
  common::ProjectChunk chunk;
  chunk.chunk_path = "/p/chunk";
  chunk.georeference_info.is_georeferenced = true;
  chunk.splat_info.final_filtered_ply_splat = "/p/chunk/velmora/plain.ply";
  chunk.splat_info.final_filtered_enu_ply_splat = "/p/chunk/velmora_enu/enu.ply";

  // No engine: one "130RVC" error and no context.
  EXPECT_FALSE(resolve_view_context(app, chunk, CommandTargetAspect::kAuto).has_value());
  const std::vector<std::string> errors = app->Payloads(std::string(kViewCommandErrorEvent));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(errors[0])["errorCode"], "130RVC");

  const fs::path engine = scratch.Path("resources") / "binaries/quendar-linux-x86_64/quendar";
  fs::create_directories(engine.parent_path());
  testutil::WriteFile(engine, "#!/bin/sh\n");
  struct Case {
    CommandTargetAspect target;
    bool georeferenced;
  };
  for (const Case& c : {Case{CommandTargetAspect::kAuto, true},
                        Case{CommandTargetAspect::kNonGeoreferenced, false}}) {
    const std::optional<ViewContext> context = resolve_view_context(app, chunk, c.target);
    ASSERT_TRUE(context.has_value());
    EXPECT_EQ(context->georeferenced, c.georeferenced);
    EXPECT_EQ(context->view_folder, c.georeferenced ? "/p/chunk/velmora_enu" : "/p/chunk/velmora");
    EXPECT_EQ(context->engine, engine);
    EXPECT_EQ(context->gpu_memory, 12 * 1073741824ull);
    EXPECT_EQ(final_splat_path(chunk, c.georeferenced),
              c.georeferenced ? "/p/chunk/velmora_enu/enu.ply" : "/p/chunk/velmora/plain.ply");
  }
  EXPECT_EQ(app->Payloads(std::string(kViewCommandErrorEvent)).size(), 1u);
}

}  // namespace
}  // namespace corvane::velmora
