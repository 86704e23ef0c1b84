#include "src/project_bundle/package_command.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "src/common/app_handle_testing.h"
#include "src/common/log.h"
#include "src/lib/command_table.h"

namespace corvane::project_bundle {
namespace {

namespace wv = ::platform::webview;
using common::ErrorContext;
using common::FrontendErrorMessage;
using common::RecordingAppHandle;
using nlohmann::json;

using ImportOutcome = std::expected<ImportPackageResult, FrontendErrorMessage>;

// Package operations that answer as told and note what they were given.
class StandInOperations : public PackageOperations {
 public:
  // Holds a default summary, not an error, until a test assigns it.
  std::expected<PackageSummary, FrontendErrorMessage> summary;
  ImageFolderCheck check;
  // Must be set before an import is expected to run: calling it while empty throws
  // std::bad_function_call. The refusal test leaves it empty because the import must not be
  // reached there.
  std::function<ImportOutcome(ProgressReporter&)> import;

  std::vector<std::string> calls;
  // Shared ownership keeps the job readable after the command has ended it, so the test can check
  // its kind and chunk id afterwards.
  std::shared_ptr<process::Job> job;  // the calling thread's job during the import
  std::map<std::string, std::string> image_folders;
  std::filesystem::path projects_folder;

  std::expected<PackageSummary, FrontendErrorMessage> read_package(
      const std::filesystem::path& package_path) override {
    calls.push_back("read " + package_path.string());
    return summary;
  }
  ImageFolderCheck check_image_folder(const std::vector<common::LinkedImage>& images,
                                      const std::filesystem::path& folder) override {
    calls.push_back("check " + std::to_string(images.size()) + " in " + folder.string());
    return check;
  }
  ImportOutcome import_package(const std::filesystem::path& package_path,
                               const std::map<std::string, std::string>& folders,
                               const std::filesystem::path& projects,
                               ProgressReporter& progress) override {
    // Everything is noted before the scripted import runs, so the notes are complete whatever
    // outcome it returns.
    calls.push_back("import " + package_path.string());
    // Has to be read here, while the command is still inside the import. Once the command returns,
    // its job is no longer registered.
    job = process::current_job();
    image_folders = folders;
    projects_folder = projects;
    return import(progress);
  }
};

// A reply as the command gave it: the success flag and the raw JSON text. Comparing text rather
// than parsed JSON also pins the order of the keys.
struct Answer {
  bool ok;
  std::string json;
  bool operator==(const Answer&) const = default;
};
// Lets gtest print both answers readably when a comparison fails. It must stay in the namespace of
// Answer to be found by argument-dependent lookup.
std::ostream& operator<<(std::ostream& out, const Answer& a) {
  return out << (a.ok ? "ok " : "err ") << a.json;
}

// Decodes `payload` by the command's row, which must run `body`, and runs
// `body` on this thread.
Answer Invoke(const common::AppHandleRef& app, const std::string& name,
              command::CommandHandler body, const json& payload) {
  // Stays empty until the body replies, which tells a command that never answered apart from one
  // that answered with empty text.
  std::optional<Answer> answer;
  wv::Call call;
  call.name = name;
  call.args = payload;
  // Captures a local by reference, which works only because the body replies before Invoke
  // returns. A command that kept the reply for later would write to a dead variable.
  call.reply = std::make_shared<wv::Reply>([&answer](bool ok, std::string text) {
    answer = Answer{ok, std::move(text)};
  });
  const command::CommandRow* row = lib::find_command(name);
  // Ties the test to the command table: a row that is missing or bound to another function gives
  // an answer no case expects, so the comparison fails with this text. Decoding errors are
  // reported in the same way.
  if (row == nullptr || row->handler != body) return Answer{false, "no row runs this body"};
  auto args = command::decode_args(*row, call);
  if (!args) return Answer{false, "decoding failed: " + args.error()};
  body(app, call, *args);
  return answer.value_or(Answer{false, "no answer"});
}

// Expected text for commands that pass a record on. It comes from the same serializer as the
// answer, so the literal wording is pinned separately, by the Records test below.
std::string RecordJson(FrontendErrorMessage record) { return record.serialize(); }

// Sets just the id and the name. The other fields keep their defaults, and kProjectJson spells
// those out, so the two must be changed together.
common::BundleProject Project() {
  common::BundleProject project;
  project.project_id = "p-1";
  project.project_name = "Quarry";
  return project;
}

constexpr const char* kProjectJson =
    R"({"projectId":"p-1","projectName":"Quarry","projectCreateUnixTimestamp":0,)"
    R"("projectLastModifiedUnixTimestamp":0,"tags":[],"chunkIdList":[],"selectedChunkIdList":[],)"
    R"("chunkReconstructionInfo":{},"pipelineSchemaName":null,"pipelineEnabled":false,)"
    R"("pipelineSchema":null})";

const json kImportPayload = {{"packagePath", "/in/q.zip"}, {"imageFolders", {{"c-1", "/imgs"}}}};

Answer Import(const common::AppHandleRef& app) {
  return Invoke(app, "import_project_package_command", &import_project_package_command,
                kImportPayload);
}

TEST(PackageErrorsTest, Records) {
  const struct {
    FrontendErrorMessage record;
    // Texts with "(os error 2)" directly before a quote use the raw-string delimiter x, because a
    // parenthesis followed by a quote would end a plain raw string early.
    std::string json;
  } cases[] = {
      {package_damaged_error({PackageReadFailure::Cancelled{}}),
       R"({"isFatal":true,"isWarning":false,"userFriendlyMessage":"The project package is )"
       R"(damaged: cancelled","userFriendlyContext":"Project Import","errorCode":"198PB",)"
       R"("params":{"detail":"cancelled"},"contextCode":"projectImport"})"},
      {package_damaged_error({process::IoError::FromSystem(
           std::make_error_code(std::errc::no_such_file_or_directory))}),
       R"({"isFatal":true,"isWarning":false,"userFriendlyMessage":"The project package is )"
       R"x(damaged: No such file or directory (os error 2)","userFriendlyContext":"Project )x"
       R"x(Import","errorCode":"198PB","params":{"detail":"No such file or directory )x"
       R"x((os error 2)"},"contextCode":"projectImport"})x"},
      {package_damaged_error({PackageReadFailure::Message{"manifest.json is missing"}}),
       R"({"isFatal":true,"isWarning":false,"userFriendlyMessage":"The project package is )"
       R"(damaged: manifest.json is missing","userFriendlyContext":"Project Import",)"
       R"("errorCode":"198PB","params":{"detail":"manifest.json is missing"},)"
       R"("contextCode":"projectImport"})"},
      {still_running_error(ErrorContext::kProjectImport),
       R"({"isFatal":true,"isWarning":false,"userFriendlyMessage":"A processing step is still )"
       R"(running. Wait until it has finished.","userFriendlyContext":"Project Import",)"
       R"("errorCode":"91PB","params":{},"contextCode":"projectImport"})"},
      {still_running_error(ErrorContext::kProjectExport),
       R"({"isFatal":true,"isWarning":false,"userFriendlyMessage":"A processing step is still )"
       R"(running. Wait until it has finished.","userFriendlyContext":"Project Export",)"
       R"("errorCode":"91PB","params":{},"contextCode":"projectExport"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.record.serialize(), c.json);
}

// The steps share one reporter, so each result depends on the last event sent before it. The one
// at 200 ms goes out because exactly 200 ms is no longer less than the limit, and because the
// suppressed attempts at 120 and 199 ms did not restart the interval. The one at 230 ms is then
// measured from 200, not from 0.
TEST(PackageProgressTest, AtMostOneEventEvery200MsAndAlwaysTheLast) {
  const struct {
    int at_ms;
    std::uint64_t files_done;
    bool sent;
  } steps[] = {
      {0, 0, true},     // the first one
      {120, 1, false},  //
      {199, 2, false},  // 199 ms after the last one sent
      {200, 2, true},   //
      {230, 3, false},  //
      {240, 5, true},   // the last file, however soon
      {250, 5, true},   // and again
  };
  auto app = std::make_shared<RecordingAppHandle>();
  std::chrono::steady_clock::time_point now;
  // The clock reads a local variable by reference, so the loop sets the time and the test neither
  // sleeps nor depends on the machine's speed.
  ProgressReporter reporter("export", app, [&now] { return now; });
  std::vector<std::string> expected;
  for (const auto& step : steps) {
    now = std::chrono::steady_clock::time_point(std::chrono::milliseconds(step.at_ms));
    // The order is files done, files total, bytes done, bytes total. At step 200 that is 2, 5,
    // 200, 500.
    emit_package_progress(reporter, {step.files_done, 5, step.files_done * 100, 500});
    if (step.sent) {
      expected.push_back(R"({"operation":"export","filesDone":)" + std::to_string(step.files_done) +
                         R"(,"filesTotal":5,"bytesDone":)" + std::to_string(step.files_done * 100) +
                         R"(,"bytesTotal":500})");
    }
  }
  EXPECT_EQ(app->Payloads("project_package_progress"), expected);
  // The payload check looks at one event name; the total count shows that nothing was sent under
  // another name.
  EXPECT_EQ(app->events().size(), expected.size());

  log::Capture capture;
  app->FailWith("window closed");
  // Reports the last file on purpose. The clock still stands at 250 ms, where the previous event
  // was sent, so a count such as 4 of 5 would be held back and the failing send would never be
  // tried.
  emit_package_progress(reporter, {5, 5, 500, 500});
  EXPECT_EQ(
      capture.Count(log::Level::kWarn, "Failed to emit project_package_progress: window closed"),
      1);
}

TEST(PackageCommandTest, ImportOutcomes) {
  // Builds an import that reports progress twice and then ends with the given outcome. The first
  // report has no predecessor and the second covers the last file, so both are sent however fast
  // the test runs. The outcome is captured by value because the returned function outlives this
  // call.
  auto reports = [](ImportOutcome outcome) {
    return [outcome](ProgressReporter& progress) {
      emit_package_progress(progress, {0, 2, 0, 10});
      emit_package_progress(progress, {2, 2, 10, 10});
      return outcome;
    };
  };
  const common::ProjectChunk chunk;
  // Takes the chunk's text from its own serializer, so this test pins where chunks appear in the
  // answer and how two are joined, not their fields.
  const std::string chunk_json = chunk.to_json().value();
  ImportPackageResult done{
      ImportPackageResult::Done{Project(), "/data/corvane/projects/p-1", {chunk, chunk}, "0.9.4"}};
  ImportPackageResult bad_path = done;
  // The byte 0xFF cannot occur in UTF-8, so writing this result as JSON fails although the import
  // itself succeeded.
  bad_path.done->project_root_path = "/data/\xff";
  const FrontendErrorMessage damaged =
      package_damaged_error({PackageReadFailure::Message{"bad zip"}});
  const std::string progress_0 =
      R"({"operation":"import","filesDone":0,"filesTotal":2,"bytesDone":0,"bytesTotal":10})";
  const std::string progress_2 =
      R"({"operation":"import","filesDone":2,"filesTotal":2,"bytesDone":10,"bytesTotal":10})";
  const std::string cancelled_event =
      R"({"jobKind":"projectPackage","chunkId":"","userFriendlyContext":"Project Package"})";
  const struct {
    const char* what;
    std::function<ImportOutcome(ProgressReporter&)> import;
    Answer answer;
    std::vector<RecordingAppHandle::Event> events;
    // Counts one exact error line, the one for the damaged package. The unwritable answer expects
    // 0 of them.
    int logged_failures;
  } cases[] = {
      {"done",
       reports(done),
       {true, std::string(R"({"status":"done","project":)") + kProjectJson +
                  R"(,"projectRootPath":"/data/corvane/projects/p-1","chunks":[)" + chunk_json +
                  "," + chunk_json + R"(],"appVersion":"0.9.4"})"},
       {{"project_package_progress", progress_0}, {"project_package_progress", progress_2}},
       0},
      {"cancelled by the user",
       [](ProgressReporter&) -> ImportOutcome {
         // Cancels from inside the import, on its own thread. The check that follows holds only if
         // the command registered its job before calling the import.
         process::cancel_running_task_command();
         EXPECT_TRUE(process::current_job_cancelled());
         // A result without a done part means cancelled. It is a success value, so the answer is
         // positive and no failure is logged.
         return ImportPackageResult{};
       },
       {true, R"({"status":"cancelled"})"},
       {{"task_cancelled", cancelled_event}},
       0},
      {"damaged package",
       reports(std::unexpected(damaged)),
       {false, RecordJson(damaged)},
       {{"project_package_progress", progress_0}, {"project_package_progress", progress_2}},
       1},
      {"answer not writable",
       [&](ProgressReporter&) -> ImportOutcome { return bad_path; },
       {false, R"("path contains invalid UTF-8 characters")"},
       {},
       0},
  };
  for (const auto& c : cases) {
    auto app = std::make_shared<RecordingAppHandle>();
    app->SetFolder(common::BaseFolder::kAppData, "/data/corvane");
    auto operations = std::make_shared<StandInOperations>();
    operations->import = c.import;
    app->Manage<PackageOperations>(operations);
    log::Capture capture;

    EXPECT_EQ(Import(app), c.answer) << c.what;

    // Asserts rather than expects, because the next lines dereference the job. A failure here also
    // skips the remaining cases.
    ASSERT_NE(operations->job, nullptr) << c.what;
    EXPECT_EQ(operations->job->kind, process::JobKind::kProjectPackage) << c.what;
    EXPECT_EQ(operations->job->chunk_id, "") << c.what;
    EXPECT_EQ(operations->projects_folder, "/data/corvane/projects") << c.what;
    EXPECT_EQ(operations->image_folders, (std::map<std::string, std::string>{{"c-1", "/imgs"}}));
    // Holds after success, cancellation and failure alike: the job must have ended by the time the
    // command returns.
    EXPECT_FALSE(process::is_any_job_running()) << c.what;
    const auto events = app->events();
    // Guards the loop below, which indexes the expected list by the position of each actual event.
    ASSERT_EQ(events.size(), c.events.size()) << c.what;
    for (std::size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(events[i].name, c.events[i].name) << c.what;
      EXPECT_EQ(events[i].payload, c.events[i].payload) << c.what;
    }
    EXPECT_EQ(capture.Count(log::Level::kError,
                            "Project package import failed: The project package is damaged: "
                            "bad zip"),
              c.logged_failures)
        << c.what;
  }
}

// Each refusal answers once, runs no package operation, registers no job
// and sends no event.
TEST(PackageCommandTest, ImportRefusals) {
  // The inner quotes belong to the answer: this refusal is a plain JSON string, while the others
  // are record objects.
  const std::string kNotAvailable =
      R"("`import_project_package_command` is not available in this build")";
  const struct {
    const char* what;
    // The rows that combine a running job with a second obstacle fix the order of the checks: the
    // running job is reported first, before a bad data folder or missing operations.
    bool job_running;
    bool data_folder;
    bool operations;
    Answer answer;
  } cases[] = {
      {"chunk import running",
       true,
       true,
       true,
       {false, RecordJson(still_running_error(ErrorContext::kProjectImport))}},
      {"running job before a bad data folder",
       true,
       false,
       true,
       {false, RecordJson(still_running_error(ErrorContext::kProjectImport))}},
      {"data folder unresolved",
       false,
       false,
       true,
       {false, R"({"isFatal":true,"isWarning":false,"userFriendlyMessage":"The app's project )"
               R"(folder can't be used: unknown path","userFriendlyContext":"Project Import",)"
               R"("errorCode":"244PB","params":{"detail":"unknown path"},)"
               R"("contextCode":"projectImport"})"}},
      {"no package operations", false, true, false, {false, kNotAvailable}},
      {"no package operations while a job runs",
       true,
       true,
       false,
       {false, RecordJson(still_running_error(ErrorContext::kProjectImport))}},
  };
  for (const auto& c : cases) {
    auto app = std::make_shared<RecordingAppHandle>();
    // Without this the handle cannot resolve the folder and gives "unknown path", which appears as
    // the detail of 244PB.
    if (c.data_folder) app->SetFolder(common::BaseFolder::kAppData, "/data/corvane");
    auto operations = std::make_shared<StandInOperations>();
    if (c.operations) app->Manage<PackageOperations>(operations);
    // Keeps the other job registered just for the rows that ask for one, and allows it to be ended
    // before the final checks.
    std::optional<process::JobGuard> chunk_import;
    if (c.job_running)
      chunk_import.emplace(process::begin_job(app, process::JobKind::kAddChunk, "c-9"));

    EXPECT_EQ(Import(app), c.answer) << c.what;

    EXPECT_TRUE(operations->calls.empty()) << c.what;
    if (chunk_import) {
      // A refused import must neither replace nor end the job that was already running.
      EXPECT_EQ(process::current_job(), chunk_import->job()) << c.what;
    }
    // Ends the test's own job first, so any job still registered afterwards could only have been
    // left by the import. The event check comes later still and so covers this job's end too.
    chunk_import.reset();
    EXPECT_FALSE(process::is_any_job_running()) << c.what;
    EXPECT_TRUE(app->events().empty()) << c.what;
  }
}

// Reading and checking run while another job is registered and register
// none of their own.
TEST(PackageCommandTest, ReadAndCheck) {
  const FrontendErrorMessage damaged = package_damaged_error({PackageReadFailure::Cancelled{}});
  PackageSummary summary;
  summary.manifest.project_id = "p-1";
  summary.project = Project();
  // The first image carries a size and the second does not. Both must be decoded, as the recorded
  // call "check 2 in /imgs" shows.
  const json check_payload = {{"folder", "/imgs"},
                              {"images", {{{"name", "a.jpg"}, {"size", 3}}, {"b.jpg"}}}};
  const struct {
    const char* what;
    std::function<void(StandInOperations&)> setup;
    std::string command;
    command::CommandHandler body;
    json payload;
    Answer answer;
    std::string call;
  } cases[] = {
      {"summary",
       [&](StandInOperations& o) { o.summary = summary; },
       "read_project_package_command",
       &read_project_package_command,
       {{"packagePath", "/in/q.zip"}},
       {true, R"({"manifest":{"bundleFormatVersion":0,"appVersion":"","createdAt":0,)"
              R"("projectId":"p-1","projectName":"","segmentPath":"standard","imageMode":"copy",)"
              R"("selectedProducts":[],"segments":[],"files":[]},"project":)" +
                  std::string(kProjectJson) + "}"},
       "read /in/q.zip"},
      {"damaged",
       [&](StandInOperations& o) { o.summary = std::unexpected(damaged); },
       "read_project_package_command",
       &read_project_package_command,
       {{"packagePath", "/in/q.zip"}},
       {false, RecordJson(damaged)},
       "read /in/q.zip"},
      {"one missing",
       [](StandInOperations& o) {
         // The leading empty braces initialise the JsonRecord base, which comes before the members
         // in aggregate initialisation. The numbers are then the image, missing and mismatched
         // counts.
         o.check = ImageFolderCheck{{}, 2, 1, 0, "b.jpg"};
       },
       "check_package_image_folder_command",
       &check_package_image_folder_command,
       check_payload,
       {true, R"({"imageCount":2,"missingCount":1,"mismatchedCount":0,"firstMissing":"b.jpg"})"},
       "check 2 in /imgs"},
      {"none missing",
       [](StandInOperations& o) {
         // The trailing empty braces leave first_missing unset, which is written as null rather
         // than left out.
         o.check = ImageFolderCheck{{}, 2, 0, 1, {}};
       },
       "check_package_image_folder_command",
       &check_package_image_folder_command,
       check_payload,
       {true, R"({"imageCount":2,"missingCount":0,"mismatchedCount":1,"firstMissing":null})"},
       "check 2 in /imgs"},
  };
  // Begun with a handle of its own, so nothing this job sends can show up among the events of the
  // handles under test. It stays registered for the whole loop.
  auto reconstruction = process::begin_job(std::make_shared<RecordingAppHandle>(),
                                           process::JobKind::kReconstruction, "c-1");
  for (const auto& c : cases) {
    auto operations = std::make_shared<StandInOperations>();
    c.setup(*operations);
    auto app = std::make_shared<RecordingAppHandle>();
    app->Manage<PackageOperations>(operations);

    EXPECT_EQ(Invoke(app, c.command, c.body, c.payload), c.answer) << c.what;
    EXPECT_EQ(operations->calls, std::vector<std::string>{c.call}) << c.what;
    EXPECT_EQ(process::current_job(), reconstruction.job()) << c.what;
    EXPECT_TRUE(app->events().empty()) << c.what;

    auto without = std::make_shared<RecordingAppHandle>();
    // The reconstruction job is still running here, so this answer also shows that missing
    // operations, not the running job, are what stops these commands.
    EXPECT_EQ(Invoke(without, c.command, c.body, c.payload),
              (Answer{false, "\"`" + c.command + "` is not available in this build\""}))
        << c.what;
  }
}

}  // namespace
}  // namespace corvane::project_bundle
