/*
 * Tests the GPU probe and the hardware probe built on it, with a shell script in the engine's
 * place. `StandInEngine` writes the script below a scratch resource folder and offers an app
 * handle pointing there; the probes then run it as they would the engine. Tables of cases cover
 * kept cards, failure texts and log lines, while other tests build `ProbedGpu` values directly to
 * check the conversion and the JSON form. The last test, compiled only with QUENDAR_PATH defined,
 * uses that engine instead of a script.
 */
#include "src/system_info/gpu_probe.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "src/common/app_handle_testing.h"
#include "src/common/engine_path.h"
#include "src/common/hardware_classification.h"
#include "src/common/log.h"
#include "src/common/testing.h"
#include "src/system_info/system_info_command.h"

namespace corvane::system_info {
namespace {

namespace fs = std::filesystem;

// The object carries an unknown "extra" member, so cases built from it also show that such members
// are ignored. Both memory figures are 25769803776 bytes, which is 24 GiB. The texts go in
// unescaped and must hold no quotes or backslashes.
std::string Entry(const std::string& name, const std::string& uuid,
                  const std::string& vendor = "NVIDIA", bool unified = false) {
  return R"({"name":")" + name + R"(","vendor":")" + vendor +
         R"(","vendor_id":4318,"device_id":9860,"device_uuid":")" + uuid +
         R"(","driver_version":"550.1","api_version":"1.3.280","total_vram":25769803776,)"
         R"("total_accessible_memory":25769803776,"is_apple_silicon":)" +
         (unified ? "true" : "false") + R"(,"extra":[1,2]})";
}

// A stand-in engine below the resource folder: it notes its output folder
// in "used_folder", then runs `body` (a shell fragment; $3 is the folder).
class StandInEngine {
 public:
  explicit StandInEngine(const std::string& body) {
    app_->SetFolder(common::BaseFolder::kResource, scratch_.path());
    const fs::path engine = scratch_.path() / std::string(common::kEngineRelativePath);
    fs::create_directories(engine.parent_path());
    // The note is written ahead of `body`, so it exists even when the body exits with 1. `printf
    // '%s'` adds no newline, which lets `used_folder` return the exact path.
    testutil::WriteFile(engine, "#!/bin/sh\nprintf '%s' \"$3\" > '" +
                                    (scratch_.path() / "used_folder").string() + "'\n" + body +
                                    "\n");
    ::chmod(engine.c_str(), 0755);
  }
  // `json` as the engine's file, exit 0.
  static std::string Writes(const std::string& json) {
    // Quoting 'END' stops the shell from expanding $, backquotes or backslashes in the JSON. The
    // text ends at the first line that is just END, so `json` can't contain one.
    return "cat > \"$3/gpu_info.json\" <<'END'\n" + json + "\nEND";
  }

  const common::RecordingAppHandle& app() const { return *app_; }
  fs::path used_folder() const { return scratch_.ReadText("used_folder"); }

 private:
  testutil::ScratchDir scratch_{"gpu_probe"};
  std::shared_ptr<common::RecordingAppHandle> app_ =
      std::make_shared<common::RecordingAppHandle>();
};

// Runs the whole probe once per case. An empty `error_part` marks a case that must succeed, so "no
// card" expects success with an empty list, not a failure.
TEST(GpuProbeTest, StandInEngines) {
  struct Case {
    const char* what;
    std::string body;
    std::vector<std::string> names;  // kept cards, when the probe succeeds
    std::string error_part;          // a part of the failure text otherwise
  };
  const Case cases[] = {
      {"one card listed three times",
       StandInEngine::Writes("[" + Entry("A", "u1") + "," + Entry("A", "u1") + "," +
                             Entry("A", "u1") + "]"),
       {"A"},
       ""},
      {"two cards", StandInEngine::Writes("[" + Entry("A", "u1") + "," + Entry("B", "u2") + "]"),
       {"A", "B"},
       ""},
      {"no card", StandInEngine::Writes("[]"), {}, ""},
      {"empty UUIDs collapse",
       StandInEngine::Writes("[" + Entry("A", "") + "," + Entry("B", "") + "]"),
       {"A"},
       ""},
      {"array form", StandInEngine::Writes(R"([["A","V",1,2,"u","d","a",3,4,false]])"), {"A"}, ""},
      {"a member missing",
       StandInEngine::Writes(R"([{"name":"A","vendor":"V","vendor_id":1,"device_id":2,)"
                             R"("driver_version":"d","api_version":"a","total_vram":3,)"
                             R"("total_accessible_memory":4,"is_apple_silicon":false}])"),
       {},
       "/gpu_info.json: missing field `device_uuid`"},
      {"a member of the wrong type",
       StandInEngine::Writes(R"([["A","V","one",2,"u","d","a",3,4,false]])"),
       {},
       "could not parse"},
      {"short array form", StandInEngine::Writes(R"([["A","V",1]])"), {},
       "expected struct ProbedGpu with 10 elements"},
      {"not JSON", StandInEngine::Writes("[{"), {}, "could not parse"},
      {"no file", "true", {}, "could not read "},
      {"failing engine", "echo boom >&2; exit 1", {},
       "`quendar get_gpu_info` exited with ExitStatus(ExitStatus(1)): boom"},
  };
  for (const Case& c : cases) {
    StandInEngine engine(c.body);
    auto cards = probe_gpus(engine.app());
    if (c.error_part.empty()) {
      ASSERT_TRUE(cards.has_value()) << c.what << ": " << cards.error();
      std::vector<std::string> names;
      for (const ProbedGpu& card : *cards) names.push_back(card.name);
      EXPECT_EQ(names, c.names) << c.what;
    } else {
      ASSERT_FALSE(cards.has_value()) << c.what;
      EXPECT_NE(cards.error().find(c.error_part), std::string::npos)
          << c.what << ": " << cards.error();
    }
    // An empty path doesn't exist either, so this check has to hold for the next one to prove that
    // the folder was removed. Both apply to succeeding and failing cases.
    EXPECT_FALSE(engine.used_folder().empty()) << c.what;
    EXPECT_FALSE(fs::exists(engine.used_folder())) << c.what;
  }
}

TEST(GpuProbeTest, RepeatEnumerationsAreLogged) {
  struct Case {
    std::vector<std::string> uuids;
    int dropped;
    std::vector<std::string> infos;
  };
  // Three entries with UUID u keep one, so two debug lines and a single info line follow; u and v
  // differ, so neither kind is logged.
  const Case cases[] = {
      {{"u", "u", "u"}, 2, {"[gpu_probe] 3 enumerated entries are 1 physical device(s)"}},
      {{"u", "v"}, 0, {}},
  };
  for (const Case& c : cases) {
    std::vector<ProbedGpu> entries;
    for (const std::string& uuid : c.uuids) {
      ProbedGpu entry;
      entry.name = "A";
      entry.device_uuid = uuid;
      entries.push_back(entry);
    }
    log::Capture capture;
    drop_repeat_enumerations(entries);
    EXPECT_EQ(capture.Count(log::Level::kDebug, "[gpu_probe] dropping a repeat enumeration of "
                                                "A (u)"),
              c.dropped);
    EXPECT_EQ(capture.Messages(log::Level::kInfo, kGpuProbeTarget), c.infos);
  }
}

TEST(HardwareProbeTest, CardsFromTheEngine) {
  StandInEngine engine(StandInEngine::Writes(
      "[" + Entry("RTX", "u1") + "," + Entry("Arc", "u2", "Nvidia") + "," +
      Entry("M", "u3", "NVIDIA Corporation", true) + "]"));
  log::Capture capture;
  const common::HardwareInfo info = probe_hardware(engine.app());
  EXPECT_FALSE(info.gpu_probe_failed);
  ASSERT_EQ(info.dedicated_connected_gpu.size(), 3u);
  // CUDA support needs the exact vendor text "NVIDIA": "Nvidia" differs in case and "NVIDIA
  // Corporation" is longer, so both give false.
  EXPECT_TRUE(info.dedicated_connected_gpu[0].supports_cuda);
  EXPECT_FALSE(info.dedicated_connected_gpu[1].supports_cuda);
  EXPECT_FALSE(info.dedicated_connected_gpu[2].supports_cuda);
  EXPECT_EQ(info.dedicated_connected_gpu[0].total_vram, 25769803776u);
  // The third card is marked as unified memory, so its own 24 GiB give way to a share of the
  // host's memory. That total varies by machine, so the expected value is worked out from the same
  // record.
  const std::uint64_t share = static_cast<std::uint64_t>(static_cast<double>(info.total_ram) * 0.75);
  EXPECT_EQ(info.dedicated_connected_gpu[2].total_vram, share);
  EXPECT_EQ(info.dedicated_connected_gpu[2].total_accessible_vram, share);
  EXPECT_EQ(capture.Messages(log::Level::kInfo, kSystemInfoTarget),
            std::vector<std::string>{"GPU probe reported 3 dedicated GPU(s)"});
  EXPECT_GT(info.cpu_threads, 0u);
  // Holds also where the CPU topology can't be read, as the core count then falls back to the
  // thread count.
  EXPECT_GE(info.cpu_threads, info.cpu_cores);
  EXPECT_GT(info.total_ram, 0u);
  EXPECT_EQ(info.cpu_architecture, "x86_64");
  EXPECT_FALSE(info.os_name.empty());
}

// 32 GiB times 0.75 is 24 GiB, which replaces the entry's own figures in both memory fields. With
// the flag cleared, its total of 1 byte comes through unchanged.
TEST(HardwareProbeTest, UnifiedMemoryIsThreeQuartersOfTheHost) {
  ProbedGpu entry;
  entry.is_apple_silicon = true;
  entry.total_vram = 1;
  const std::uint64_t gib = 1ull << 30;
  EXPECT_EQ(to_connected_gpu(entry, 32 * gib).total_vram, 24 * gib);
  EXPECT_EQ(to_connected_gpu(entry, 32 * gib).total_accessible_vram, 24 * gib);
  entry.is_apple_silicon = false;
  EXPECT_EQ(to_connected_gpu(entry, 32 * gib).total_vram, 1u);
}

TEST(HardwareProbeTest, AFailingEngineGivesAFailedProbeAndOneErrorLine) {
  // The newline after boom must be gone from the error line expected below, which is the exit
  // failure's text behind the prefix added by `probe_hardware`.
  StandInEngine engine("printf 'boom\\n' >&2; exit 1");
  log::Capture capture;
  const common::HardwareInfo info = probe_hardware(engine.app());
  EXPECT_TRUE(info.gpu_probe_failed);
  EXPECT_TRUE(info.dedicated_connected_gpu.empty());
  EXPECT_EQ(capture.Messages(log::Level::kError, kSystemInfoTarget),
            std::vector<std::string>{"GPU probe failed, hardware capability is unknown: "
                                     "`quendar get_gpu_info` exited with "
                                     "ExitStatus(ExitStatus(1)): boom"});
  // `gpu_present` alone can't tell an unknown result from an absent card; the flag carried over
  // from `info` can.
  const common::HardwareCapability capability = common::classify_gpus(info);
  EXPECT_TRUE(capability.gpu_probe_failed);
  EXPECT_FALSE(capability.gpu_present);
}

TEST(HardwareProbeTest, JsonFormOfTheRecord) {
  common::HardwareInfo info;
  info.os_name = "Debian GNU/Linux";
  info.os_version = "12";
  info.kernel_version = "6.1.0";
  info.cpu_name = "GenuineIntel";
  info.cpu_cores = 8;
  info.cpu_threads = 16;
  info.cpu_frequency = 3600;
  info.cpu_architecture = "x86_64";
  info.total_ram = 34359738368;
  info.available_ram = 1;
  ProbedGpu entry;
  entry.name = "RTX";
  entry.vendor = "NVIDIA";
  entry.vendor_id = 4318;
  entry.device_id = 9860;
  entry.driver_version = "550";
  entry.api_version = "1.3";
  entry.total_vram = 2;
  entry.total_accessible_memory = 3;
  info.dedicated_connected_gpu.push_back(to_connected_gpu(entry, info.total_ram));
  // Compares the whole text, so key names, their order and the number forms are all fixed here.
  // "supportsCuda" is true because of the vendor text, 2 and 3 pass through because the entry
  // isn't unified memory, and the device UUID has no key in the output.
  EXPECT_EQ(*info.to_json(),
            R"({"osName":"Debian GNU/Linux","osVersion":"12","kernelVersion":"6.1.0",)"
            R"("cpuName":"GenuineIntel","cpuCores":8,"cpuThreads":16,"cpuFrequency":3600,)"
            R"("cpuArchitecture":"x86_64","totalRam":34359738368,"availableRam":1,)"
            R"("dedicatedConnectedGpu":[{"name":"RTX","vendor":"NVIDIA","supportsCuda":true,)"
            R"("vendorId":4318,"deviceId":9860,"driverVersion":"550","apiVersion":"1.3",)"
            R"("totalVram":2,"totalAccessibleVram":3}],"connectedStorageDevices":[],)"
            R"("gpuProbeFailed":false})");
}

}  // namespace
}  // namespace corvane::system_info

#ifdef QUENDAR_PATH
namespace corvane::system_info {
namespace {

// Links the engine into a scratch resource folder at the same relative path as the script, so the
// lookup takes the same route. It expects exactly one device and thus holds only where the engine
// lists one.
TEST(GpuProbeTest, TheRealEngineListsTheCpuDevice) {
  testutil::ScratchDir resources("gpu_probe_real");
  const fs::path engine = resources.path() / std::string(common::kEngineRelativePath);
  fs::create_directories(engine.parent_path());
  fs::create_symlink(QUENDAR_PATH, engine);
  common::RecordingAppHandle app;
  app.SetFolder(common::BaseFolder::kResource, resources.path());
  auto cards = probe_gpus(app);
  ASSERT_TRUE(cards.has_value()) << cards.error();
  ASSERT_EQ(cards->size(), 1u);
  EXPECT_FALSE((*cards)[0].name.empty());
  EXPECT_GT((*cards)[0].total_vram, 0u);
}

}  // namespace
}  // namespace corvane::system_info
#endif
