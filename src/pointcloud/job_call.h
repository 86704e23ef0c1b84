// How the long point-cloud commands answer: the work runs in a job, and the
// call is answered only once the job has ended, so the front end receives a
// cancelled job's "task_cancelled" before the rejection.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/webview/host.h"
#include "src/common/app_handle.h"
#include "src/process/process_registry.h"

namespace corvane::pointcloud {

// `work(job)` answers the result or the rejection text; it marks the job
// finished when it succeeds.
template <typename Work>
void answer_in_job(const common::AppHandleRef& app, process::JobKind kind, std::string chunk_id,
                   ::platform::webview::Call& call, Work&& work) {
  std::expected<nlohmann::ordered_json, std::string> outcome;
  {
    process::JobGuard job = process::begin_job(app, kind, std::move(chunk_id));
    outcome = work(job);
  }
  if (outcome) {
    call.reply->Resolve(outcome->dump());
  } else {
    call.reply->RejectText(outcome.error());
  }
}

}  // namespace corvane::pointcloud
