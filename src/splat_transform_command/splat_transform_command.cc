/*
 * Answers web view calls by running one installed splat operation each and turning its outcome
 * into reply text. A command first asks for the operations and stops if there are none, because
 * the refusal has then already been sent. Probe, info and stats pass their outcome through
 * `Logged`; merge, convert and clean gather their arguments and give a closure to `RunFileJob`,
 * which adds the job and the error event. Both ways meet in `Written`, which makes the JSON, and
 * end in `command::answer`.
 */
#include "src/splat_transform_command/splat_transform_command.h"

#include <string>
#include <vector>

#include "src/common/frontend_error_message.h"
#include "src/common/json_text.h"
#include "src/common/log.h"
#include "src/process/process_registry.h"
#include "src/splat_transform/splat_operations.h"

namespace corvane::splat_transform {
namespace {

using ::platform::webview::Call;
using Answer = std::expected<std::string, std::string>;

// The operations, or the "not available" answer when there are none.
SplatOperations* OperationsOrRefuse(Call& call) {
  SplatOperations* operations = installed_operations();
  if (operations == nullptr) {
    // The reply is used up here, so a caller that gets null must return without answering.
    call.reply->RejectText("`" + call.name + "` is not available in this build");
  }
  return operations;
}

// Takes any record with a `to_json()` that may itself fail; that failure becomes the error answer.
// For a bool or a JSON value the plain overloads below match equally well and win over the
// template.
template <typename R>
Answer Written(const R& record) {
  auto text = record.to_json();
  if (!text) return std::unexpected(std::move(text.error()));
  return std::move(*text);
}
Answer Written(const bool& flag) { return flag ? "true" : "false"; }
Answer Written(const nlohmann::json& value) { return common::PrintJson(value); }

// The answer of an operation that only logs its failure.
template <typename T>
Answer Logged(const SplatOutcome<T>& outcome, std::string_view what) {
  if (outcome) return Written(*outcome);
  const std::string text = outcome.error().text();
  log::Error(kCommandLogTarget, "[splat_transform] {} failed: {}", what, text);
  return std::unexpected(text);
}

// Runs a file-writing operation as a job of `kind` and answers it.
template <typename Operation>
void RunFileJob(const common::AppHandleRef& app, Call& call, process::JobKind kind,
                std::string chunk_id, Operation&& operation) {
  // Declared outside the block so that it outlives the guard: leaving the block ends the job, and
  // only then is the call answered.
  Answer answer;
  {
    process::JobGuard guard = process::begin_job(app, kind, std::move(chunk_id));
    const auto outcome = operation();
    if (outcome) {
      answer = Written(*outcome);
    } else {
      const SplatTransformError& error = outcome.error();
      answer = std::unexpected(error.text());
      log::Error(kCommandLogTarget, "[splat_transform] {}", answer.error());
      // A cancel is logged and answered like other failures but sends no error event. The handle
      // may be null, so it is tested before it is dereferenced.
      if (error.kind != SplatTransformError::Kind::kCancelled && app) {
        common::emit_frontend_error(
            *app, call.name + "_error",
            error.into_frontend_error(common::ErrorContext::kSplatConversion));
      }
    }
  }
  command::answer(call, std::move(answer));
}

// The arguments of the file-writing commands.
struct MergeArgs {
  std::string chunk_id;
  std::vector<std::string> inputs;
  std::string output;
};

// Unlike merge and clean, which receive a whole output path, convert gets a folder and a stem;
// `output_name` joins them and adds the ending that belongs to the format.
struct ConvertArgs {
  std::string chunk_id;
  std::string input;
  std::string output_dir;
  std::string stem;
  common::SplatOutputFormat format;
  common::OutputOptions options;  // none: every option unset
};

struct CleanArgs {
  std::string chunk_id;
  std::string input;
  std::string output;
  std::vector<common::CleanAction> actions;
};

}  // namespace

void splat_transform_gpu_available_command(const common::AppHandleRef& app, Call& call,
                                           command::DecodedArgs&) {
  SplatOperations* operations = OperationsOrRefuse(call);
  if (operations == nullptr) return;
  command::answer(call, Logged(operations->probe_gpu(app), "GPU probe"));
}

void splat_transform_info_command(const common::AppHandleRef& app, Call& call,
                                  command::DecodedArgs& args) {
  SplatOperations* operations = OperationsOrRefuse(call);
  if (operations == nullptr) return;
  command::answer(call, Logged(operations->info(app, args.get<std::string>("input")), "info"));
}

void splat_transform_stats_command(const common::AppHandleRef& app, Call& call,
                                   command::DecodedArgs& args) {
  SplatOperations* operations = OperationsOrRefuse(call);
  if (operations == nullptr) return;
  Answer answer;
  {
    // Stats needs a job but no error event, so it holds its own guard instead of using
    // `RunFileJob`. The block again ends the job before the answer.
    process::JobGuard guard =
        process::begin_job(app, process::JobKind::kSplat, args.get<std::string>("chunkId"));
    answer = Logged(operations->stats(app, args.get<std::string>("input")), "stats");
  }
  command::answer(call, std::move(answer));
}

void splat_transform_merge_command(const common::AppHandleRef& app, Call& call,
                                   command::DecodedArgs& args) {
  SplatOperations* operations = OperationsOrRefuse(call);
  if (operations == nullptr) return;
  MergeArgs in{
      .chunk_id = std::move(args.get<std::string>("chunkId")),
      .inputs = std::move(args.get<std::vector<std::string>>("inputs")),
      .output = std::move(args.get<std::string>("output")),
  };
  // The closure refers to `in` and `operations` on this stack frame, which holds because
  // `RunFileJob` calls it before returning. It must not read `in.chunk_id`, which has been moved
  // away by then.
  RunFileJob(app, call, process::JobKind::kSplat, std::move(in.chunk_id),
             [&] { return operations->merge(app, in.inputs, in.output); });
}

void splat_transform_convert_command(const common::AppHandleRef& app, Call& call,
                                     command::DecodedArgs& args) {
  SplatOperations* operations = OperationsOrRefuse(call);
  if (operations == nullptr) return;
  // A missing or null "options" becomes a default `OutputOptions`, so the operation gets an object
  // either way.
  ConvertArgs in{
      .chunk_id = std::move(args.get<std::string>("chunkId")),
      .input = std::move(args.get<std::string>("input")),
      .output_dir = std::move(args.get<std::string>("outputDir")),
      .stem = std::move(args.get<std::string>("stem")),
      .format = args.get<common::SplatOutputFormat>("format"),
      .options =
          args.get_optional<common::OutputOptions>("options").value_or(common::OutputOptions{}),
  };
  // The stem is checked inside the closure so that a refusal is logged, sent as an event and
  // answered like a failure of the operation. The explicit length 3 keeps the NUL in the set of
  // refused characters; without it the set would end after the backslash. "../x" fails on its
  // slash and ".." on the comparison, while "a..b" passes.
  RunFileJob(app, call, process::JobKind::kExport, std::move(in.chunk_id), [&] -> SplatOutcome<ConvertResult> {
    // The stem names a file in the output folder, never a path out of it.
    if (in.stem.empty() || in.stem == "." || in.stem == ".." ||
        in.stem.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
      return std::unexpected(SplatTransformError{SplatTransformError::Kind::kInvalidJob,
                                                 "the output stem must be a plain file name", {}});
    }
    const std::string output = output_name(in.output_dir, in.stem, in.format);
    return operations->convert(app, in.input, output, in.format, in.options);
  });
}

void splat_transform_clean_command(const common::AppHandleRef& app, Call& call,
                                   command::DecodedArgs& args) {
  SplatOperations* operations = OperationsOrRefuse(call);
  if (operations == nullptr) return;
  CleanArgs in{
      .chunk_id = std::move(args.get<std::string>("chunkId")),
      .input = std::move(args.get<std::string>("input")),
      .output = std::move(args.get<std::string>("output")),
      .actions = std::move(args.get<std::vector<common::CleanAction>>("actions")),
  };
  RunFileJob(app, call, process::JobKind::kSplat, std::move(in.chunk_id),
             [&] { return operations->clean(app, in.input, in.output, in.actions); });
}

}  // namespace corvane::splat_transform
