/*
 * Answers the frontend calls that read, check, import and export project packages, and defines the
 * JSON shape of their results. Reading and checking call PackageOperations directly, while import
 * and export first refuse if a job is running and then go through RunPackageJob. That helper
 * registers the job, hands the operation a ProgressReporter, and rejects or answers the call once
 * the job guard is gone. Progress travels separately as "project_package_progress" events, so the
 * call itself gets just the final outcome.
 */
#include "src/project_bundle/package_command.h"

#include <memory>
#include <utility>

#include "src/common/json_fields.h"
#include "src/common/json_text.h"
#include "src/common/log.h"
#include "src/project_bundle/export.h"
#include "src/project_bundle/package_errors.h"

namespace corvane::common {

using namespace fields;
using project_bundle::ImageFolderCheck;
using project_bundle::PackageSummary;

template <>
struct RecordFields<PackageSummary> {
  static constexpr std::string_view kName = "PackageSummary";
  static const auto& Rows() {
    using R = PackageSummary;
    // A function-local static is built once, on first use, and initialised thread-safely; callers
    // get a reference to that one tuple.
    static const auto rows = std::tuple{
        Required<Record<BundleManifest>>("manifest", &R::manifest),
        Required<Record<BundleProject>>("project", &R::project),
    };
    return rows;
  }
};

template <>
struct RecordFields<ImageFolderCheck> {
  static constexpr std::string_view kName = "ImageFolderCheck";
  static const auto& Rows() {
    using R = ImageFolderCheck;
    // The three counts are required, while firstMissing is defaulted and optional because a folder
    // with nothing missing has no name to report.
    static const auto rows = std::tuple{
        Required<U64>("imageCount", &R::image_count),
        Required<U64>("missingCount", &R::missing_count),
        Required<U64>("mismatchedCount", &R::mismatched_count),
        Defaulted<Optional<Text>>("firstMissing", &R::first_missing),
    };
    return rows;
  }
};

// These explicit instantiations must stay below the RecordFields specialisations: specialising a
// template after it has been implicitly instantiated is ill-formed.
template struct JsonRecord<PackageSummary>;
template struct JsonRecord<ImageFolderCheck>;

}  // namespace corvane::common

namespace corvane::project_bundle {
namespace {

using common::ErrorContext;
using common::FrontendErrorMessage;
using ::platform::webview::Call;

// Minimum gap between two progress events; the final event ignores it.
constexpr std::chrono::milliseconds kProgressInterval{200};

void NotAvailable(const Call& call) {
  call.reply->RejectText("`" + call.name + "` is not available in this build");
}

void RejectWith(const Call& call, FrontendErrorMessage record) {
  call.reply->Reject(common::into_invoke_error(std::move(record)));
}

// The result can be null when no PackageOperations is registered, so callers test it before use
// and answer with NotAvailable.
std::shared_ptr<PackageOperations> Operations(const common::AppHandle& app) {
  return app.State<PackageOperations>();
}

// Runs one package operation as a job of kind ProjectPackage for `job_id`
// and answers the call: 91PB when another job was registered meanwhile, the
// logged error record, or the operation's result; the job ends before the
// answer, so a cancelled one has sent "task_cancelled" by then.
template <typename Run>
void RunPackageJob(const common::AppHandleRef& app, Call& call, ErrorContext context,
                   const std::string& job_id, const std::string& operation, Run run) {
  // Declared outside the block so that the outcome survives the job guard, whose scope ends before
  // the call is answered. The type follows from what `run` returns, which must be
  // default-constructible and hold an optional-like `done`.
  decltype(run(std::declval<ProgressReporter&>())) outcome;
  {
    // Refused again if another job was registered since the caller's check.
    std::optional<process::JobGuard> job =
        process::begin_job_if_idle(app, process::JobKind::kProjectPackage, job_id);
    if (!job) return RejectWith(call, still_running_error(context));
    ProgressReporter progress(operation, app);
    outcome = run(progress);
    if (!outcome) {
      // Logged here, before the error record is moved into the rejection below.
      log::Error(kPackageCommandTarget, "Project package {} failed: {}", operation,
                 outcome.error().user_friendly_message);
    } else if (outcome->done) {
      // A cancelled run succeeds with an empty `done`, so it is left unmarked and the guard's
      // destruction ends the job as not finished.
      job->mark_finished();
    }
  }
  if (!outcome) return RejectWith(call, std::move(outcome.error()));
  command::answer(call, outcome->to_json());
}

}  // namespace

FrontendErrorMessage package_damaged_error(const PackageReadFailure& failure) {
  // The text is used twice: copied into the message first, then moved into the "detail" parameter.
  // The object expression is sequenced before the argument, so the move cannot empty the string
  // too early.
  std::string detail = failure.detail();
  return FrontendErrorMessage::New(ErrorContext::kProjectImport, true, false, "198PB",
                                   "The project package is damaged: " + detail)
      .with_param("detail", std::move(detail));
}

FrontendErrorMessage still_running_error(ErrorContext context) {
  return FrontendErrorMessage::FromText(
      context, true, false, "91PB",
      "A processing step is still running. Wait until it has finished.");
}

// A cancelled import prints just {"status":"cancelled"}. A finished one adds the project, its root
// path, its chunks and the app version. Each step that can fail runs only if the previous one
// succeeded, and the first error is returned in place of the partial text.
common::JsonResult<std::string> ImportPackageResult::to_json() const {
  common::JsonPrinter printer;
  printer.BeginObject();
  printer.Key("status");
  if (!done) {
    printer.String("cancelled");
    printer.EndObject();
    return printer.Take();
  }
  printer.String("done");
  printer.Key("project");
  common::WriteResult written = done->project.print_json(printer);
  if (written) {
    printer.Key("projectRootPath");
    written = common::fields::Path::Print(done->project_root_path, printer);
  }
  if (written) {
    printer.Key("chunks");
    written = common::fields::PrintElements<common::fields::Record<common::ProjectChunk>>(
        done->chunks, printer);
  }
  if (!written) return std::unexpected(written.error());
  printer.Key("appVersion");
  printer.String(done->app_version);
  printer.EndObject();
  return printer.Take();
}

// An empty `clock` falls back to steady_clock, which never runs backwards, so changes to the
// system time cannot disturb the throttling. Passing a clock lets the caller control the timing.
ProgressReporter::ProgressReporter(std::string operation, common::AppHandleRef app, Clock clock)
    : operation_(std::move(operation)),
      app_(std::move(app)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

// Sends a progress event unless one went out too recently. The lock covers just the clock reading
// and `last_sent_`; building and emitting the payload happen outside it, so a slow emit does not
// block other reporting threads. A failed emit is logged and does not stop the operation.
void emit_package_progress(ProgressReporter& reporter, const PackageProgress& progress) {
  {
    std::lock_guard lock(reporter.lock_);
    const auto now = reporter.clock_();
    // With zero files in total this is true at once, so an empty package still reports.
    const bool last = progress.files_done >= progress.files_total;
    // With updates at 0, 150 and 250 ms, the first is sent, the second is dropped, and the third
    // is sent because 250 ms have passed since the first.
    if (!last && reporter.last_sent_ && now - *reporter.last_sent_ < kProgressInterval) return;
    reporter.last_sent_ = now;
  }
  nlohmann::ordered_json payload;
  payload["operation"] = reporter.operation_;
  payload["filesDone"] = progress.files_done;
  payload["filesTotal"] = progress.files_total;
  payload["bytesDone"] = progress.bytes_done;
  payload["bytesTotal"] = progress.bytes_total;
  auto sent = reporter.app_->Emit("project_package_progress", common::PrintJson(payload));
  if (!sent) {
    log::Warn(kPackageCommandTarget, "Failed to emit {}: {}", "project_package_progress",
              sent.error());
  }
}

void read_project_package_command(const common::AppHandleRef& app, Call& call,
                                  command::DecodedArgs& args) {
  const std::shared_ptr<PackageOperations> operations = Operations(*app);
  if (!operations) return NotAvailable(call);
  auto summary = operations->read_package(args.get<std::string>("packagePath"));
  if (!summary) return RejectWith(call, std::move(summary.error()));
  command::answer(call, summary->to_json());
}

void check_package_image_folder_command(const common::AppHandleRef& app, Call& call,
                                        command::DecodedArgs& args) {
  const std::shared_ptr<PackageOperations> operations = Operations(*app);
  if (!operations) return NotAvailable(call);
  // The check returns a plain value instead of an expected one, so missing or mismatched images
  // are reported as counts in a normal answer, not as a rejection.
  const ImageFolderCheck check = operations->check_image_folder(
      args.get<std::vector<common::LinkedImage>>("images"), args.get<std::string>("folder"));
  command::answer(call, check.to_json());
}

void import_project_package_command(const common::AppHandleRef& app, Call& call,
                                    command::DecodedArgs& args) {
  // An early refusal before any folder lookup; RunPackageJob repeats the test when it registers
  // the job, since another may start in between.
  if (process::is_any_job_running()) {
    return RejectWith(call, still_running_error(ErrorContext::kProjectImport));
  }
  const auto data_folder = app->Folder(common::BaseFolder::kAppData);
  if (!data_folder) return RejectWith(call, project_folder_error(data_folder.error()));
  const std::shared_ptr<PackageOperations> operations = Operations(*app);
  if (!operations || !operations->has_import()) return NotAvailable(call);

  // Capturing by reference works because RunPackageJob calls the lambda before it returns, while
  // these locals are still alive.
  RunPackageJob(app, call, ErrorContext::kProjectImport, "", "import", [&](ProgressReporter& progress) {
    return operations->import_package(args.get<std::string>("packagePath"),
                                      args.get<std::map<std::string, std::string>>("imageFolders"),
                                      *data_folder / "projects", progress);
  });
}

void export_project_package_command(const common::AppHandleRef& app, Call& call,
                                    command::DecodedArgs& args) {
  const auto& request = args.get<common::ExportProjectPackageRequest>("request");
  if (process::is_any_job_running()) {
    return RejectWith(call, still_running_error(ErrorContext::kProjectExport));
  }
  RunPackageJob(app, call, ErrorContext::kProjectExport, request.project.project_id, "export",
                [&](ProgressReporter& progress) {
                  // Export needs no PackageOperations, so it has no NotAvailable path.
                  // Cancellation is passed in as a callback that export_package can query while it
                  // works.
                  return export_package(request, std::string(app->Version()), progress,
                                        [] { return process::current_job_cancelled(); });
                });
}

}  // namespace corvane::project_bundle
