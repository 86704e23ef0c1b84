/*
 * Exercises building, updating and rebuilding a splat view, from choosing the frame, folder and
 * engine up to the events the frontend receives. The fixtures build on one another: the first
 * calls the step functions directly in a scratch view folder with a shell script as engine, the
 * second sends commands as JSON through the bridge, the third adds a block layout and a scripted
 * trainer. Most state passes through the disk, so a test writes its level files first, runs a
 * step, then checks the view, the remaining files, the engine's recorded calls and the payloads
 * kept by the app handle. A change to the engine's settings reaches the script only when it is
 * installed again.
 */
#include "src/velmora/velmora_view_command.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <map>

#include <nlohmann/json.hpp>

#include "src/app_state/app_state.h"
#include "src/common/app_handle_testing.h"
#include "src/common/log.h"
#include "src/common/testing.h"
#include "src/process/process_registry.h"
#include "src/testing/bridge_call.h"
#include "src/testing/stand_in_engine.h"
#include "src/velmora/testing/folder_testing.h"
#include "src/velmora/testing/splat_ply_testing.h"
#include "src/velmora/velmora_blocks.h"
#include "src/velmora/velmora_generate.h"
#include "src/velmora/velmora_view.h"

namespace corvane::velmora {
namespace {

namespace fs = std::filesystem;
using common::CommandTargetAspect;
using Json = nlohmann::ordered_json;

// The chunk is georeferenced and has a final splat for both frames, so the requested aspect alone
// decides which frame, folder and splat come out.
TEST(ViewContextTest, FrameFolderEngineAndMemory) {
  testutil::ScratchDir scratch("view_context");
  auto app = std::make_shared<common::RecordingAppHandle>();
  app->SetFolder(common::BaseFolder::kResource, scratch.Path("resources"));
  common::HardwareInfo info;
  info.dedicated_connected_gpu.resize(1);
  // The ull suffix makes this a 64-bit product: 12 GiB is 12884901888 bytes, which would not fit
  // in 32 bits. The context must report the same byte count.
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
  // An assertion rather than an expectation, because the next line indexes the first payload.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(errors[0])["errorCode"], "130RVC");

  // The context resolves only once a file stands at this exact path below the resource folder. A
  // script of just a shebang line is enough.
  const fs::path engine = scratch.Path("resources") / "binaries/quendar-linux-x86_64/quendar";
  fs::create_directories(engine.parent_path());
  testutil::WriteFile(engine, "#!/bin/sh\n");
  struct Case {
    CommandTargetAspect target;
    bool georeferenced;
  };
  // With kAuto the chunk's own georeference flag decides, giving the ENU frame. kNonGeoreferenced
  // overrides that flag, so the same chunk then resolves to the plain frame.
  for (const Case& c : {Case{CommandTargetAspect::kAuto, true},
                        Case{CommandTargetAspect::kNonGeoreferenced, false}}) {
    const std::optional<ViewContext> context = resolve_view_context(app, chunk, c.target);
    ASSERT_TRUE(context.has_value());
    EXPECT_EQ(context->georeferenced, c.georeferenced);
    // In both frames the view folder is the folder that holds that frame's final splat.
    EXPECT_EQ(context->view_folder, c.georeferenced ? "/p/chunk/velmora_enu" : "/p/chunk/velmora");
    EXPECT_EQ(context->engine, engine);
    EXPECT_EQ(context->gpu_memory, 12 * 1073741824ull);
    EXPECT_EQ(final_splat_path(chunk, c.georeferenced),
              c.georeferenced ? "/p/chunk/velmora_enu/enu.ply" : "/p/chunk/velmora/plain.ply");
  }
  // Payloads pile up in the handle, so a count of one means that neither successful resolve above
  // added an error to the first.
  EXPECT_EQ(app->Payloads(std::string(kViewCommandErrorEvent)).size(), 1u);
}


// A view folder with the stand-in engine: its streamed conversion copies
// the manifest it was given to RESOURCES/manifest.json and writes the
// stream's "lod-meta.json"; its SOG conversion writes a one-file SOG folder.
class ViewStepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The script picks its action by the first argument and takes the fifth as the manifest, so a
    // different argument order for ply_to_streamed_sog would break the copy. The body relies on
    // OUT and DIR being set before it runs. The rm comes first because mkdir -p fails where a
    // plain file already has that name.
    engine_.body =
        R"(case "$1" in ply_to_sog) rm -f "$OUT"; mkdir -p "$OUT"; )"
        R"(echo '{"count": 1}' > "$OUT/meta.json";; )"
        R"(ply_to_streamed_sog) cp "$5" "$DIR/manifest.json"; mkdir -p "$OUT"; )"
        R"(echo '{}' > "$OUT/lod-meta.json";; esac)";
    Install();
    app_->SetFolder(common::BaseFolder::kResource, scratch_.Path("resources"));
    app_->Manage(std::make_shared<app_state::AppState>(common::HardwareInfo{},
                                                       common::HardwareCapability{}));
    // The context is filled in by hand instead of being resolved, so the fields not set here, such
    // as the GPU memory, keep their defaults.
    context_.view_folder = scratch_.Path("chunk/velmora");
    context_.engine = scratch_.Path("resources") / "binaries/quendar-linux-x86_64/quendar";
    fs::create_directories(context_.view_folder / "blocks");
    // An empty object is enough for the build and update steps run with this engine.
    // RebuildLodTest overwrites it with a full layout, since making a seed reads the blocks.
    testutil::WriteFile(context_.view_folder / "blocks/blocks.json", "{}");
  }

  // Writes engine_ to disk as it is now. A test that changes fail_when or hang_when afterwards has
  // to call this again, or the old script keeps running.
  void Install() { corvane::testing::write_stand_in_engine(scratch_.Path("resources"), engine_); }

  // A tiled view of tiles 0 and 1 with three levels, every file on disk.
  common::SplatViewInfo TiledView() {
    common::SplatViewInfo view;
    view.blocks_dir = (context_.view_folder / "blocks").string();
    view.block_count = 2;
    view.lod_levels = 3;
    for (std::uint32_t tile = 0; tile < 2; ++tile) {
      common::SplatTile entry;
      entry.index = tile;
      // The tile's own splat is its level 0 file, so the level loop below also creates the file
      // this path names.
      entry.ply = lod_file_path(context_.view_folder, tile, 0).string();
      // Both tiles start out stale, which lets a test see exactly which of them a step has
      // settled.
      entry.lod_stale = true;
      view.tiles.push_back(entry);
      for (std::uint32_t level = 0; level < 3; ++level) WriteLevel(tile, level);
    }
    // One pending entry, level 2 of tile 1, whatever a test later passes as its own list. A step
    // that succeeds must empty this list, and one that fails must leave it alone.
    view.pending_stream_update = {{{}, 1, 2}};
    return view;
  }

  // Writes a readable file with a single splat whose 14 columns are all 0.5, and creates the
  // tile's folder when needed. Calling it again restores a level that a test or a step has
  // deleted.
  void WriteLevel(std::uint32_t tile, std::uint32_t level) {
    const fs::path path = lod_file_path(context_.view_folder, tile, level);
    fs::create_directories(path.parent_path());
    testing::WriteSplat(path, testing::TrainerColumns(), {std::vector<float>(14, 0.5f)});
  }

  // Reads the record from disk on each call. It covers every engine run since the fixture was set
  // up, so tests compare its size or look at the last entry.
  std::vector<std::string> Calls() { return corvane::testing::read_engine_calls(Resources()); }
  fs::path Resources() { return scratch_.Path("resources"); }

  // Each streamed conversion overwrites the copied manifest, so this is the one given to the
  // latest conversion.
  nlohmann::json Manifest() {
    return nlohmann::json::parse(testutil::ReadFile(scratch_.Path("resources/manifest.json")));
  }

  // Returns the statuses in the order they were sent. Nothing clears them between steps, so a test
  // with several steps must compare against an earlier size.
  std::vector<nlohmann::json> Statuses() {
    std::vector<nlohmann::json> statuses;
    for (const std::string& payload : app_->Payloads(std::string(kGenerationStatusEvent))) {
      statuses.push_back(nlohmann::json::parse(payload));
    }
    return statuses;
  }

  testutil::ScratchDir scratch_{"view_steps"};
  corvane::testing::StandInEngine engine_;
  std::shared_ptr<common::RecordingAppHandle> app_ = std::make_shared<common::RecordingAppHandle>();
  ViewContext context_;
};

TEST_F(ViewStepTest, SingleViewNeedsTheTrainedSplat) {
  common::SplatViewInfo view;
  view.view_stale = true;
  // A chunk without a recorded splat and a recorded path with no file behind it must be refused in
  // the same way.
  for (const fs::path& missing : {fs::path(), scratch_.Path("absent.ply")}) {
    const ViewOutcome outcome = build_single_view(app_, view, context_, missing);
    ASSERT_FALSE(outcome.has_value());
    ASSERT_TRUE(outcome.error().record.has_value());
    EXPECT_EQ(outcome.error().record->error_code, "201RVC");
    // Compares the whole view with a fresh one that has only the stale flag set, so a refusal that
    // touched any compared field would show up here.
    EXPECT_EQ(view, [] {
      common::SplatViewInfo stale;
      stale.view_stale = true;
      return stale;
    }());
  }
  // The splat is checked before the engine starts, so neither refusal leaves a recorded call.
  EXPECT_TRUE(Calls().empty());

  const fs::path splat = context_.view_folder / "final.ply";
  testing::WriteSplat(splat, testing::TrainerColumns(), {std::vector<float>(14, 0.5f)});
  // The view that was refused twice is used again. It is still stale and now gets its path, a
  // cleared flag and a block count of one.
  ASSERT_TRUE(build_single_view(app_, view, context_, splat).has_value());
  EXPECT_EQ(view.view_path, (context_.view_folder / "velmora.sog").string());
  EXPECT_FALSE(view.view_stale);
  EXPECT_EQ(view.block_count, 1u);
  const std::vector<nlohmann::json> statuses = Statuses();
  // One status in total, so the two refusals above sent none: "converting" is announced only after
  // the splat check.
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0]["stage"], "converting");
  // A single conversion has no steps to count, so done is null here, while a stream update starts
  // at 0.
  EXPECT_TRUE(statuses[0]["done"].is_null());

  // A failed conversion is the writer's record under the view's context.
  engine_.fail_when = "ply_to_sog";
  // The failure setting takes effect only once the script has been written again.
  Install();
  const ViewOutcome failed = build_single_view(app_, view, context_, splat);
  ASSERT_FALSE(failed.has_value());
  ASSERT_TRUE(failed.error().record.has_value());
  EXPECT_EQ(failed.error().record->error_code, "129SW");
  // The expected context is taken from a record built for the same error context. Its two texts
  // are arbitrary, because only user_friendly_context is compared.
  EXPECT_EQ(failed.error().record->user_friendly_context,
            common::FrontendErrorMessage::FromText(common::ErrorContext::kGaussianSplatView, true,
                                                   false, "x", "x")
                .user_friendly_context);
}

TEST_F(ViewStepTest, StreamBuildNeedsEveryLowerLevel) {
  common::SplatViewInfo view = TiledView();
  // One of the four lower-level files is enough to block a full build, since the stream has to
  // hold every level of every tile.
  fs::remove(lod_file_path(context_.view_folder, 1, 2));
  const common::SplatViewInfo before = view;
  // The capture must exist before the step runs, or the error line it looks for would be lost.
  log::Capture capture;
  const ViewOutcome refused = build_stream_view(app_, view, context_, 3);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().record->error_code, "234RVC");
  // The refusal keeps the pending entry and both stale flags, so the same view can be built once
  // the file is back.
  EXPECT_EQ(view, before);
  EXPECT_TRUE(capture.Contains(
      log::Level::kError,
      "Stream build needs " + lod_file_path(context_.view_folder, 1, 2).string() + ", which is gone"));
  EXPECT_TRUE(Calls().empty());

  WriteLevel(1, 2);
  ASSERT_TRUE(build_stream_view(app_, view, context_, 3).has_value());
  EXPECT_EQ(view.view_path, (context_.view_folder / "stream/lod-meta.json").string());
  EXPECT_TRUE(view.pending_stream_update.empty());
  // The refused attempt never reached the engine, so the retry is the only recorded call.
  ASSERT_EQ(Calls().size(), 1u);
  EXPECT_EQ(corvane::testing::option_value(Calls()[0], "--mode"), "build");
  EXPECT_EQ(Manifest()["tiles"].size(), 2u);
  // After a successful build levels 1 and 2 live in the stream and their files are deleted. Level
  // 0 stays, because it is the tile's own splat.
  for (std::uint32_t tile = 0; tile < 2; ++tile) {
    EXPECT_TRUE(fs::exists(lod_file_path(context_.view_folder, tile, 0)));
    EXPECT_FALSE(fs::exists(lod_file_path(context_.view_folder, tile, 1)));
    EXPECT_FALSE(fs::exists(lod_file_path(context_.view_folder, tile, 2)));
  }
}

TEST_F(ViewStepTest, UpdateTakesGoneLevelsAsConverted) {
  // The first case still runs the engine, with an empty manifest, and clears the pending list. The
  // second asks for levels 1 and 2 of tile 1 with level 2 deleted: the manifest keeps one tile and
  // the total is 1, yet the tile is settled because both requested levels count as done.
  const struct Case {
    std::string name;
    std::vector<common::StreamChunkRef> refs;
    std::vector<common::StreamChunkRef> gone;  // removed before the update
    std::size_t manifest_tiles;
    std::uint64_t total;  // of the "converting" status
    bool tile1_stale;
  } cases[] = {
      {"nothing listed", {}, {}, 0, 0, true},
      {"both lower levels, one gone", {{{}, 1, 1}, {{}, 1, 2}}, {{{}, 1, 2}}, 1, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new view also writes all level files again, which matters because the previous round may
    // have deleted some.
    common::SplatViewInfo view = TiledView();
    view.view_path = (context_.view_folder / "stream/lod-meta.json").string();
    for (const common::StreamChunkRef& ref : c.gone) {
      fs::remove(lod_file_path(context_.view_folder, ref.block, ref.level));
    }
    // Statuses from earlier rounds are still in the handle, so the check below counts only what
    // this update adds.
    const std::size_t statuses_before = Statuses().size();
    log::Capture capture;
    ASSERT_TRUE(update_view(app_, view, context_, 3, c.refs).has_value());
    EXPECT_TRUE(view.pending_stream_update.empty());
    EXPECT_EQ(Manifest()["tiles"].size(), c.manifest_tiles);
    EXPECT_EQ(corvane::testing::option_value(Calls().back(), "--mode"), "update");
    // A tile stops being stale only when the request covers all its lower levels, so an empty
    // request leaves tile 1 stale.
    EXPECT_EQ(view.tiles[1].lod_stale, c.tile1_stale);
    EXPECT_EQ(Statuses().size(), statuses_before + 1);
    EXPECT_EQ(Statuses().back()["total"], c.total);
    EXPECT_EQ(Statuses().back()["done"], 0);
    EXPECT_EQ(capture.Count(log::Level::kWarn,
                            "Level 2 of tile 1 is no longer on disk; taking it as already in the "
                            "stream"),
              c.gone.empty() ? 0 : 1);
  }

  // A level 0 is always converted: when its file is gone the writer's
  // input check fails the update, which keeps what is pending.
  common::SplatViewInfo view = TiledView();
  fs::remove(lod_file_path(context_.view_folder, 1, 0));
  const std::vector<common::StreamChunkRef> refs = {{{}, 1, 0}};
  const ViewOutcome outcome = update_view(app_, view, context_, 3, refs);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().record->error_code, "137SW");
  // The view began with one pending entry, for level 2, while the failed request was for level 0.
  // The list still has one entry afterwards.
  EXPECT_EQ(view.pending_stream_update.size(), 1u);
}

// The commands through the real bridge and dispatcher with the stand-in
// engine above.
class ViewCommandBridgeTest : public ViewStepTest {
 protected:
  void SetUp() override {
    ViewStepTest::SetUp();
    // Gives the common code the process registry's view of a running cancel, which the cancelled
    // build below goes through.
    common::set_cancel_in_progress_source(&process::cancel_in_progress);
    // The chunk folder is the parent of the view folder set by the base fixture. The command
    // resolves its own context from the chunk, so this is what makes it work on the files the
    // helpers write.
    chunk_.chunk_path = scratch_.Path("chunk").string();
    chunk_.chunk_name = "segment";
    chunk_.splat_info.sh_degree = 3;
    const fs::path splat = context_.view_folder / "final.ply";
    testing::WriteSplat(splat, testing::TrainerColumns(), {std::vector<float>(14, 0.5f)});
    chunk_.splat_info.final_filtered_ply_splat = splat.string();
  }

  std::vector<corvane::testing::BridgeFrame> Call(
      const std::string& command, std::optional<std::vector<common::StreamChunkRef>> refs = {},
      std::function<std::string(const corvane::testing::BridgeFrame&)> on_frame = {}) {
    corvane::testing::BridgeCall call;
    call.command = command;
    // The chunk is sent as a JSON copy taken now. Set chunk_ up before calling, and read the
    // outcome from the returned frames, since chunk_ itself is not updated. The fixed aspect keeps
    // the commands in the plain frame.
    call.args = {{"projectChunk", Json::parse(chunk_.to_json().value())},
                 {"targetAspect", "nonGeoreferenced"}};
    if (refs) {
      // The array is created before the loop so that an empty list is sent as an empty array.
      // Without a list the key is left out altogether, as the build command is called.
      call.args["chunks"] = Json::array();
      for (const common::StreamChunkRef& ref : *refs) {
        call.args["chunks"].push_back({{"block", ref.block}, {"level", ref.level}});
      }
    }
    call.resources = Resources();
    call.on_frame = std::move(on_frame);
    return corvane::testing::run_bridge_call(call);
  }

  // The view and timings of the one result, or of the one error (its code
  // in "errorCode").
  static Json Only(const std::vector<corvane::testing::BridgeFrame>& frames,
                   std::string_view event) {
    const auto found = corvane::testing::frames_named(frames, std::string(event));
    EXPECT_EQ(found.size(), 1u);
    // A finished command sends either a result or an error, so whichever one is asked for, the
    // other must be absent.
    const bool result = event == kViewCommandResultEvent;
    EXPECT_TRUE(corvane::testing::frames_named(
                    frames, std::string(result ? kViewCommandErrorEvent : kViewCommandResultEvent))
                    .empty());
    // The checks above do not stop the test, because a fatal assertion cannot be used in a
    // function that returns a value. An empty search therefore yields a null value instead of
    // reading a first element that is not there.
    return found.empty() ? Json() : found[0]->payload;
  }

  common::ProjectChunk chunk_;
};

TEST_F(ViewCommandBridgeTest, SingleSplatBuildTimesTheConversionAndUpdateDoesNot) {
  // A call leaves chunk_ as it was, so the update also starts from a stale view without a path and
  // has to convert the splat itself.
  chunk_.splat_info.splat_view.view_stale = true;
  for (const std::string command : {"velmora_build_view_command", "velmora_update_view_command"}) {
    SCOPED_TRACE(command);
    const bool update = command == "velmora_update_view_command";
    const Json chunk = Only(Call(command, update ? std::optional(std::vector<common::StreamChunkRef>{})
                                                 : std::nullopt),
                            kViewCommandResultEvent);
    const Json& view = chunk["splatInfo"]["splatView"];
    EXPECT_EQ(view["viewPath"], (context_.view_folder / "velmora.sog").string());
    EXPECT_EQ(view["viewStale"], false);
    EXPECT_EQ(view["blockCount"], 1);
    // Only the build command records how long the conversion took. The update converts the same
    // splat but leaves the timing null.
    EXPECT_EQ(chunk["splatInfo"]["splatStepTimings"]["conversionSeconds"].is_number(), !update);
    // The command ran for the plain frame, so the timings of the ENU frame must stay empty.
    EXPECT_TRUE(chunk["splatInfo"]["splatEnuStepTimings"]["conversionSeconds"].is_null());
  }
  // No trained splat: the error, and no conversion.
  chunk_.splat_info.final_filtered_ply_splat.clear();
  EXPECT_EQ(Only(Call("velmora_build_view_command"), kViewCommandErrorEvent)["errorCode"],
            "201RVC");
}

TEST_F(ViewCommandBridgeTest, UpdateWithoutAStreamBuildsIt) {
  fs::create_directories(scratch_.Path("elsewhere"));
  // This file really exists, so what disqualifies it as a stream to update is its place outside
  // the view folder, not its absence.
  const fs::path outside = scratch_.WriteText("elsewhere/lod-meta.json", "{}");
  const struct Case {
    std::string name;
    std::string view_path;
    bool level_gone;
    std::string error;  // empty: a result
  } cases[] = {
      {"view path deleted", (context_.view_folder / "stream/lod-meta.json").string(), false, ""},
      {"view path outside the view folder", outside.string(), false, ""},
      {"a lower level gone", "", true, "234RVC"},
  };
  // The request names only tile 0, while the last case deletes a level of tile 1. It fails all the
  // same, because the fallback is a full build, which needs the lower levels of all tiles.
  const std::vector<common::StreamChunkRef> refs = {{{}, 0, 1}, {{}, 0, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilding the view also puts back the level files that a successful build in the previous
    // round removed.
    chunk_.splat_info.splat_view = TiledView();
    chunk_.splat_info.splat_view.view_path = c.view_path;
    if (c.level_gone) fs::remove(lod_file_path(context_.view_folder, 1, 1));
    log::Capture capture;
    const auto frames = Call("velmora_update_view_command", refs);
    // The line is expected in the failing case too: the switch to a build is made before the level
    // files are checked.
    EXPECT_EQ(capture.Count(log::Level::kInfo, "No stream to update yet — building it instead"), 1);
    if (!c.error.empty()) {
      EXPECT_EQ(Only(frames, kViewCommandErrorEvent)["errorCode"], c.error);
      continue;
    }
    const Json view = Only(frames, kViewCommandResultEvent)["splatInfo"]["splatView"];
    EXPECT_EQ(view["viewPath"], (context_.view_folder / "stream/lod-meta.json").string());
    EXPECT_EQ(view["pendingStreamUpdate"], Json::array());
    // The full build settles the tiles as well, so tile 0 is no longer stale in the returned view.
    EXPECT_EQ(view["tiles"][0]["lodStale"], false);
    EXPECT_EQ(corvane::testing::option_value(Calls().back(), "--mode"), "build");
    // The stream outside the view folder is neither adopted nor deleted; the new one goes to the
    // view's own folder.
    EXPECT_TRUE(fs::exists(outside));
  }
}

TEST_F(ViewCommandBridgeTest, CancelSendsNeitherResultNorError) {
  // The conversion must still be running when the cancel arrives, so the engine hangs in it. The
  // cancel itself is sent from the frame callback when the "converting" status comes through.
  engine_.hang_when = "ply_to_sog";
  Install();
  const auto frames =
      Call("velmora_build_view_command", std::nullopt,
           corvane::testing::cancel_at_stage(std::string(kGenerationStatusEvent), "converting"));
  EXPECT_TRUE(corvane::testing::frames_named(frames, std::string(kViewCommandResultEvent)).empty());
  EXPECT_TRUE(corvane::testing::frames_named(frames, std::string(kViewCommandErrorEvent)).empty());
  EXPECT_EQ(corvane::testing::frames_named(frames, "task_cancelled").size(), 1u);
  // Cancelling has to end the engine process too, not just silence the command.
  EXPECT_FALSE(corvane::testing::hung_engine_runs(Resources()));
}

// The view of ViewStepTest with its layout: block 0 holds x < 1, block 1
// the rest; each block's expanded bounds reach `reach` beyond its core.
class RebuildLodTest : public ViewStepTest {
 protected:
  void SetUp() override {
    ViewStepTest::SetUp();
    view_ = TiledView();
    // Starting with nothing pending means that every entry seen in the chunk updates was put there
    // by the rebuild.
    view_.pending_stream_update.clear();
    // These bounds must agree with the cores in WriteLayout(): the tiles meet at u = 1 and are
    // open on their outer sides, where nullopt means no limit.
    view_.tiles[0].core.u = {std::nullopt, 1.0};
    view_.tiles[1].core.u = {1.0, std::nullopt};
    // A rebuild is refused unless the view path names an existing stream inside the view folder,
    // so one is put there first.
    fs::create_directories(context_.view_folder / "stream");
    testutil::WriteFile(context_.view_folder / "stream/lod-meta.json", "{}");
    view_.view_path = (context_.view_folder / "stream/lod-meta.json").string();
    WriteLayout(0.0);
    for (const char* block : {"b0", "b1"}) {
      fs::create_directories(context_.view_folder / "blocks" / block);
      // Writes 200 points per block, the same number the layout states for each of them.
      testing::WriteGridPoints(context_.view_folder / "blocks" / block / "points3D.bin", 200);
    }
    chunk_.chunk_path = scratch_.Path("chunk").string();
    chunk_.image_origin_path = scratch_.Path("images").string();
    fs::create_directories(chunk_.image_origin_path);
    chunk_.splat_info.sh_degree = 0;
  }

  // The doubled braces are format escapes for literal ones. The two plain placeholders take the
  // upper limit of block 0 and the lower limit of block 1: a reach of 0.5 gives 1.5 and 0.5, so
  // the two blocks overlap by 1.
  void WriteLayout(double reach) {
    testutil::WriteFile(
        context_.view_folder / "blocks/blocks.json",
        fmt::format(R"({{"version": 1, "partition": {{"axes": [[1, 0, 0], [0, 1, 0]], "up": )"
                    R"([0, 0, 1]}}, "tree": {{"axis": "u", "split": 1, "lo": [0], "hi": [1]}}, )"
                    R"("blocks": [{{"index": 0, "dir": "b0", "core": {{"u": [null, 1], "v": )"
                    R"([null, null]}}, "expanded": {{"u": [null, {}], "v": [null, null]}}, )"
                    R"("images": [12], "points": 200}}, {{"index": 1, "dir": "b1", "core": )"
                    R"({{"u": [1, null], "v": [null, null]}}, "expanded": {{"u": [{}, null], )"
                    R"("v": [null, null]}}, "images": [12], "points": 200}}]}})",
                    1.0 + reach, 1.0 - reach));
  }

  // Writes tile `tile`'s level 0 with one splat per x position.
  void WriteTile(std::uint32_t tile, const std::vector<float>& xs) {
    std::vector<std::vector<float>> rows;
    for (const float x : xs) {
      std::vector<float> row(14, 0.5f);
      // Column 0 is x, and the layout's u axis is [1, 0, 0], so this value alone decides where the
      // splat lies along the split.
      row[0] = x;
      rows.push_back(row);
    }
    testing::WriteSplat(view_.tiles[tile].ply, testing::TrainerColumns(), rows);
  }

  ViewOutcome Rebuild(const std::vector<std::uint32_t>& tiles) {
    // The view is copied in on each call and never copied back, so a second rebuild starts from
    // the same view_ however the first one ended. Files changed on disk do carry over.
    chunk_.splat_info.splat_view = view_;
    return rebuild_lod(app_, chunk_, context_, TRAINER_STANDIN, tiles);
  }

  // Each update carries a whole chunk; only its plain-frame view is kept, in the order of sending.
  std::vector<nlohmann::json> ChunkUpdates() {
    std::vector<nlohmann::json> updates;
    for (const std::string& payload : app_->Payloads("velmora_view_chunk_update")) {
      updates.push_back(nlohmann::json::parse(payload)["splatInfo"]["splatView"]);
    }
    return updates;
  }

  common::SplatViewInfo view_;
  common::ProjectChunk chunk_;
};

// The cases that break two rules show the order of the checks: the stream comes first, then
// pending levels, then the number of levels. Pending levels with an outside path give 513RVC, and
// pending levels with two levels give 519RVC.
TEST_F(RebuildLodTest, PreconditionsInOrder) {
  const struct Case {
    std::string name;
    std::function<void(common::SplatViewInfo&)> change;
    std::string code;
    std::map<std::string, common::ParamValue> params;
  } cases[] = {
      {"no tiles", [](common::SplatViewInfo& v) { v.tiles.clear(); }, "513RVC", {}},
      {"tiles on disk, no view path", [](common::SplatViewInfo& v) { v.view_path.clear(); },
       "513RVC", {}},
      {"a view path outside the view folder",
       [this](common::SplatViewInfo& v) {
         v.view_path = scratch_.WriteText("lod-meta.json", "{}").string();
         v.pending_stream_update = {{{}, 0, 1}};
       },
       "513RVC", {}},
      {"pending levels and two levels",
       [](common::SplatViewInfo& v) {
         v.pending_stream_update = {{{}, 0, 1}};
         v.lod_levels = 2;
       },
       "519RVC", {}},
      {"two levels", [](common::SplatViewInfo& v) { v.lod_levels = 2; }, "528RVC",
       {{"generatedLevels", std::string("2")}, {"appLevels", std::string("3")}}},
  };
  // Each case alters view_, so every round begins from this copy.
  const common::SplatViewInfo original = view_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    view_ = original;
    c.change(view_);
    const ViewOutcome outcome = Rebuild({0});
    ASSERT_FALSE(outcome.has_value());
    ASSERT_TRUE(outcome.error().record.has_value());
    EXPECT_EQ(outcome.error().record->error_code, c.code);
    EXPECT_EQ(outcome.error().record->params, c.params);
    // The level count is the only refusal with parameters. Its message shows both numbers: 2 from
    // the view and 3 from the app.
    if (c.code == "528RVC") {
      EXPECT_EQ(outcome.error().record->user_friendly_message,
                "This splat was generated with 2 levels of detail, but this version of the app "
                "uses 3. Please generate the splat again to rebuild them.");
    }
  }
  // All the refusals come before any work, so the frontend hears of no changed chunk and the
  // engine is never started.
  EXPECT_TRUE(ChunkUpdates().empty());
  EXPECT_TRUE(Calls().empty());
}

TEST_F(RebuildLodTest, SeedTakesTheNeighboursInsideTheExpandedBounds) {
  // With a reach of 0.5, block 0 extends to u = 1.5. The seed then takes 0.2 and 0.8 from its own
  // tile and 1.2 from the neighbour but leaves out 1.8, which makes 3 splats.
  WriteTile(0, {0.2f, 0.8f});
  WriteTile(1, {1.2f, 1.8f});
  const struct Case {
    double reach;
    std::uint64_t splats;
    std::string line;
  } cases[] = {
      // The neighbour's core only touches the expanded bounds at u = 1.
      {0.0, 2, "LOD seed for tile 0: 2 splats from 1 tile(s)"},
      {0.5, 3, "LOD seed for tile 0: 3 splats from 2 tile(s)"},
  };
  for (const Case& c : cases) {
    WriteLayout(c.reach);
    // WriteLayout() changes only the file, so the layout has to be read again in each round.
    const auto layout = read_blocks_file(view_.blocks_dir);
    ASSERT_TRUE(layout.has_value()) << layout.error().text;
    log::Capture capture;
    const fs::path seed = context_.view_folder / "lod_seed.ply";
    const auto written = write_lod_seed(view_, *layout, layout->blocks[0], seed);
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(*written, c.splats);
    // The count in the written file must match the returned one, so the header is checked as well
    // as the return value.
    EXPECT_EQ(read_splat_count(seed), c.splats);
    EXPECT_EQ(capture.Count(log::Level::kInfo, c.line), 1);
  }
  // A damaged neighbour fails the seed.
  WriteLayout(0.5);
  // The neighbour is a source only when the blocks overlap, which is why the reach of 0.5 is
  // needed for its damage to matter.
  testutil::WriteFile(view_.tiles[1].ply, "ply\nbroken\n");
  const auto layout = read_blocks_file(view_.blocks_dir);
  const auto refused =
      write_lod_seed(view_, *layout, layout->blocks[0], context_.view_folder / "lod_seed.ply");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().error_code, "106RVC");
}

TEST_F(RebuildLodTest, RetrainsATileAndConvertsIt) {
  WriteTile(0, {0.2f, 0.8f});
  // The scripted trainer reads its instructions from the image folder. They name a level 0 splat
  // and its two lower levels at iteration 1, matching the iteration count checked in its arguments
  // below.
  testutil::WriteFile(fs::path(chunk_.image_origin_path) / "script.txt",
                      "splat:1\nsplat:1_lod1\nsplat:1_lod2\n");
  log::Capture capture;
  ASSERT_TRUE(Rebuild({0}).has_value());
  const std::vector<nlohmann::json> updates = ChunkUpdates();
  // The first update lists the new levels as pending, ahead of their conversion, and the second
  // empties the list once they are in the stream. A rebuild cut off in between would thus leave
  // the chunk saying what remains to be converted.
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0]["pendingStreamUpdate"],
            nlohmann::json::parse(R"([{"block": 0, "level": 1}, {"block": 0, "level": 2}])"));
  EXPECT_EQ(updates[1]["pendingStreamUpdate"], nlohmann::json::array());
  EXPECT_EQ(updates[1]["tiles"][0]["lodStale"], false);
  // Only tile 0 was requested, so its neighbour stays stale and is not in the manifest either.
  EXPECT_EQ(updates[1]["tiles"][1]["lodStale"], true);
  EXPECT_EQ(capture.Count(log::Level::kInfo, "Rebuilt the LOD levels of tile 0"), 1);
  EXPECT_EQ(corvane::testing::option_value(Calls().back(), "--mode"), "update");
  EXPECT_EQ(Manifest()["tiles"].size(), 1u);
  // The trainer started from the seed at the rebuild's settings.
  const std::vector<std::string> args =
      testing::ReadLines(fs::path(chunk_.image_origin_path) / "args.txt");
  EXPECT_EQ(args[0], "--total-train-iters");
  EXPECT_EQ(args[1], "1");
  // The seed, the worker folder and the converted level files are all working files and must be
  // gone once the rebuild succeeds.
  EXPECT_FALSE(fs::exists(context_.view_folder / "lod_seed.ply"));
  EXPECT_FALSE(fs::exists(block_worker_folder(context_.view_folder, 0)));
  EXPECT_FALSE(fs::exists(lod_file_path(context_.view_folder, 0, 1)));

  // A tile beyond the layout names its number from 1.
  const ViewOutcome refused = Rebuild({99});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().record->error_code, "595RVC");
  EXPECT_EQ(refused.error().record->user_friendly_message, "Tile 100 is not part of this splat.");
  EXPECT_EQ(refused.error().record->params,
            (std::map<std::string, common::ParamValue>{{"tile", std::string("100")}}));
}

// Making the record also writes the log line, so a caller need not log the failure itself. The
// detail text appears in both.
TEST(ViewErrorTest, TileReadError) {
  log::Capture capture;
  const common::FrontendErrorMessage record = tile_read_error("bad header");
  EXPECT_EQ(record.error_code, "106RVC");
  EXPECT_EQ(record.user_friendly_message,
            "A tile of this splat could not be read; its file may be damaged. Details: bad header");
  EXPECT_TRUE(record.is_fatal);
  EXPECT_EQ(record.params.size(), 1u);
  EXPECT_TRUE(capture.Contains(log::Level::kError,
                               "Splat view command could not read a tile: bad header"));
}

}  // namespace
}  // namespace corvane::velmora
