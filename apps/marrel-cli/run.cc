/*
 * Carries one training run from parsed options to the final log line. PrepareRun picks the GPU
 * selector and builds the stream, and RunCli opens the device, compares its identity with the pick
 * and starts the stream on an actor thread. From there ForwardProcessStream pushes messages into a
 * channel, and RunCli, on the calling thread, takes them out one by one and logs them. Closing the
 * channel is the signal for a normal end, while an error item ends the loop early. The machine is
 * reached through RunEnvironment, so the same path runs with scripted adapters and clocks.
 */
#include "apps/marrel-cli/run.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "crates/marrel-async/actor.h"
#include "crates/marrel-error/text.h"
#include "crates/marrel-process/args_file.h"
#include "crates/marrel-process/process_stream.h"
#include "platform/log/log.h"
#include "platform/tensor/device.h"

namespace marrel::cli {
namespace {

constexpr const char* kTarget = "marrel_cli";

using platform::tensor::AdapterInfo;
using platform::tensor::DeviceSelector;

// Joins several lambdas into one callable for std::visit. Without a lambda that accepts each
// alternative of the variant, the visit does not compile, so a new event type has to get its line
// in EventLine.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

}  // namespace

// Takes the digits and exponent from scientific notation and places the decimal point by hand.
// Infinities and NaN have no digits to move and keep the text fmt gives them.
std::string PlainFloat(float value) {
  if (!std::isfinite(value)) return fmt::format("{}", value);
  // The shortest digits that read back the same, then written out without
  // an exponent.
  char buffer[64];
  // Without a precision argument, to_chars yields the fewest digits that restore the same float,
  // for example "2.55e+01" for 25.5.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (ec != std::errc()) return fmt::format("{}", value);
  std::string text(buffer, end);
  const size_t e = text.find('e');
  const int exponent = std::stoi(text.substr(e + 1));
  std::string sign, digits;
  for (char c : text.substr(0, e)) {
    if (c == '-') sign = "-";
    else if (c != '.') digits += c;
  }
  // The value is 0.digits * 10^(exponent + 1).
  const int point = exponent + 1;
  std::string out;
  // Three places for the point. 1e-5 has digits "1" and point -4, giving "0." + "0000" + "1"; 3e10
  // has point 11, so ten zeros follow the "3"; 25.5 has digits "255" and point 2, which splits
  // them.
  if (point <= 0) {
    out = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out = digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
  }
  return sign + out;
}

std::string DescribeAdapter(const AdapterInfo& adapter) {
  // The parenthesis stays open until the return, so that the PCI bus and UUID parts can be added
  // only when the adapter reports them.
  std::string text = fmt::format("{} ({}, {}", adapter.name, platform::tensor::BackendName(adapter.backend),
                                 platform::tensor::DeviceTypeName(adapter.device_type));
  if (!adapter.pci_bus_id.empty()) text += ", PCI " + adapter.pci_bus_id;
  if (adapter.uuid) text += ", deviceUUID " + process::FormatUuid(*adapter.uuid);
  return text + ")";
}

std::optional<Error> CheckIdentity(const DeviceSelector& selector, const AdapterInfo& opened,
                                   const std::vector<AdapterInfo>& adapters) {
  using K = DeviceSelector::Kind;
  // The default and existing kinds name no particular adapter, and without a UUID on the opened
  // device there is nothing to compare.
  if (selector.kind == K::kDefaultDevice || selector.kind == K::kExisting || !opened.uuid) {
    return std::nullopt;
  }
  // The loop relies on one selector per adapter in the same order, since index i is used for both
  // lists.
  const std::vector<DeviceSelector> selectors = platform::tensor::SelectorsOf(adapters);
  for (size_t i = 0; i < adapters.size(); ++i) {
    if (!(selectors[i] == selector)) continue;
    if (adapters[i].uuid && *adapters[i].uuid != *opened.uuid) {
      return Error(fmt::format(
          "The GPU picked as {} has deviceUUID {}, but the backend opened {} with deviceUUID {}. "
          "Refusing to train on a GPU other than the one picked.",
          selector.ToString(), process::FormatUuid(*adapters[i].uuid), opened.name,
          process::FormatUuid(*opened.uuid)));
    }
    // The first adapter that matches the selector settles the question: its UUID is equal, or it
    // has none to compare.
    return std::nullopt;
  }
  return std::nullopt;
}

std::string EventLine(const process::ProcessEvent& event) {
  return std::visit(
      Overload{
          [](const process::TrainingStarted& e) {
            const auto& t = e.config->train_config;
            // 64 bits: the level-of-detail product can exceed 32.
            const uint64_t total =
                uint64_t{t.lod_levels} * t.lod_refine_steps + t.total_train_iters;
            return fmt::format("Training for {} steps, eval every {} steps, export every {} steps",
                               total, e.config->process_config.eval_every,
                               e.config->process_config.export_every);
          },
          [](const process::DatasetLoaded& e) {
            // A scene pointer may be null, as when a dataset has no eval views, and then counts as
            // 0.
            return fmt::format("Loaded dataset with {} training, {} eval views",
                               e.train_scene ? e.train_scene->view_count() : 0,
                               e.eval_scene ? e.eval_scene->view_count() : 0);
          },
          [](const process::RefineStep& e) {
            return fmt::format("Refine step {}: {} splats", e.iter, e.num_splats);
          },
          [](const process::EvalStep& e) {
            return fmt::format("Eval step {}: PSNR {}, SSIM {}", e.iter, PlainFloat(e.avg_psnr),
                               PlainFloat(e.avg_ssim));
          },
          [](const process::RenderWork& e) {
            // With no splats the divisor becomes 1, which avoids a division by zero. For 250.4
            // visible of 1000 splats the share is 25.0%.
            const float count = e.num_splats == 0 ? 1.0f : static_cast<float>(e.num_splats);
            const float percent = e.visible_per_step * 100.0f / count;
            return fmt::format(
                "Render work at {}: {} splats, {:.0f} visible per step ({:.1f}%), {:.2f}M "
                "intersections per step",
                e.iter, e.num_splats, e.visible_per_step, percent,
                e.intersections_per_step / 1000000.0f);
          },
          [](const process::QualityReportWritten& e) {
            const auto& r = *e.report;
            return fmt::format("Quality ({} views, {}): PSNR {:.2f}, SSIM {:.4f}, LPIPS {:.4f}, written to {}",
                               r.num_views,
                               r.split == process::QualitySummary::Split::kTrain ? "Train" : "Eval",
                               r.psnr, r.ssim, r.lpips, PathText(e.path));
          },
      },
      event);
}

// Owns the sender for the whole call, and the emitter only refers to it. When the function returns
// or an exception leaves it, the sender is destroyed, which is what tells the receiver that no
// more items come. An error is therefore sent before that, as the last item.
void ForwardProcessStream(process::ProcessStream stream,
                          async::Channel<ProcessItem>::Sender sender) {
  struct Forward : process::Emitter {
    async::Channel<ProcessItem>::Sender& sender;
    explicit Forward(async::Channel<ProcessItem>::Sender& s) : sender(s) {}
    void Emit(process::ProcessMessage message) override {
      // The run loop is gone: stop the producer where it stands.
      if (!sender.Send(std::move(message))) throw async::TaskCancelled{};
    }
  } emitter(sender);
  auto result = stream(emitter);
  if (!result) sender.Send(std::move(result.error()));
}

RunEnvironment RunEnvironment::System() {
  // Static because `env.out` is a plain pointer that must stay valid after this function returns.
  static StdoutWriter out;
  RunEnvironment env;
  env.list_adapters = platform::tensor::ListAdapters;
  env.open_device = [](const DeviceSelector& selector) {
    // The device stays open for the rest of the process.
    static std::optional<platform::tensor::Device> device;
    platform::tensor::DeviceOptions options;
    options.selector = selector;
    auto opened = platform::tensor::Device::Open(options);
    // RunCli has no error path for opening, so a failed open ends in a fault that carries the full
    // report.
    if (!opened) Fault(opened.error().Report());
    device = std::move(*opened);
    return device->properties().adapter;
  };
  env.now = [] { return Clock::now(); };
  env.out = &out;
  env.allow_cpu = platform::tensor::CpuDeviceAllowed();
  return env;
}

// Takes `cli` by value so that its parts can be moved into the stream. The selector is resolved
// first, so a bad GPU choice returns before any stream is made.
Result<ReadyRun> PrepareRun(Cli cli, const RunEnvironment& env) {
  auto selector = process::GpuSelection(cli.gpu, env.list_adapters, env.allow_cpu);
  if (!selector) return std::unexpected(selector.error());
  // The command line wins over the dataset's args.txt.
  auto merge = [line = std::move(cli.train_stream_config)](process::TrainStreamConfig base)
      -> std::optional<process::TrainStreamConfig> {
    return process::args_file::MergeConfigs(base, line);
  };
  // The same selector goes into both halves: RunCli opens the device by it, and the stream is
  // built for it.
  return ReadyRun{*selector, process::MakeProcessStream(std::move(cli.source), std::move(cli.model),
                                                        *selector, std::move(merge))};
}

Result<void> RunCli(ReadyRun run, const RunEnvironment& env) {
  // Read before the device is opened, so the "Done! Took" time includes opening it.
  const Clock::time_point start = env.now();
  const AdapterInfo opened = env.open_device(run.selector);
  // In the other cases CheckIdentity would find nothing to compare, so the adapters are not listed
  // for them.
  if (run.selector.kind != DeviceSelector::Kind::kDefaultDevice &&
      run.selector.kind != DeviceSelector::Kind::kExisting && opened.uuid) {
    auto adapters = env.list_adapters();
    if (adapters) {
      if (auto refused = CheckIdentity(run.selector, opened, *adapters)) {
        return std::unexpected(*refused);
      }
    }
  }
  platform::log::Info(kTarget, "Compute backend: {}", DescribeAdapter(opened));

  auto [sender, receiver] = async::Channel<ProcessItem>::Make();
  async::Actor actor = async::SpawnActorThread("cli-trainer");
  // The job takes the only sender. If one stayed here, the channel would not close when the stream
  // ends and Recv would keep waiting. The lambda is mutable because it moves its captures out when
  // it runs.
  auto forwarding = actor.Run([stream = std::make_shared<process::ProcessStream>(std::move(run.stream)),
             sender = std::move(sender)]() mutable {
    ForwardProcessStream(std::move(*stream), std::move(sender));
  });

  ProgressHandler progress(*env.out);
  while (true) {
    std::optional<ProcessItem> item = receiver.Recv();
    if (!item) {
      // The channel closed: the stream ended, or its job faulted, which
      // re-raises the fault here.
      forwarding.Await();
      break;
    }
    // Returns at once, so a failed run logs no "Done!" line.
    if (auto* error = std::get_if<Error>(&*item)) return std::unexpected(std::move(*error));
    auto& message = std::get<process::ProcessMessage>(*item);
    if (auto* update = std::get_if<process::ProgressUpdate>(&message)) {
      auto handled = progress.Handle(*update, env.now());
      // A progress line that cannot be written ends the run as an error; it is not just logged.
      if (!handled) return handled;
    } else if (auto* event = std::get_if<process::ProcessEvent>(&message)) {
      platform::log::Info(kTarget, "{}", EventLine(*event));
    } else {
      const Error& warning = std::get<process::Warning>(message).error;
      // Joins the message and its causes on one line, outermost first, as in "Export failed:
      // Writing /x: disk".
      std::string text = warning.message();
      for (const auto& cause : warning.causes()) text += ": " + cause;
      platform::log::Warn(kTarget, "{}", text);
    }
  }
  platform::log::Info(kTarget, "Done! Took {}", ShortDurationText(env.now() - start));
  return {};
}

}  // namespace marrel::cli
