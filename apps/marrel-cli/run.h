// One training run from the opened GPU to the last message.
//
// PrepareRun resolves --gpu into a device selector and creates the training
// process stream (nothing runs yet). RunCli opens the device, checks that it
// is the adapter that was picked (by deviceUUID), logs "Compute backend: ...",
// runs the stream on the actor thread "cli-trainer" into an unbounded
// channel, and turns every item into log lines (target "marrel_cli") and,
// for progress, progress lines on standard output. The first error item ends
// the run with that error; the channel's end logs "Done! Took ...".
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "apps/marrel-cli/cli.h"
#include "apps/marrel-cli/progress.h"
#include "crates/marrel-async/channel.h"
#include "crates/marrel-error/error.h"
#include "crates/marrel-process/messages.h"
#include "platform/tensor/adapter.h"

namespace marrel::cli {

// What the run needs of the machine; tests inject their own.
struct RunEnvironment {
  std::function<Result<std::vector<platform::tensor::AdapterInfo>>()> list_adapters;
  // Opens the device named by the selector and returns its adapter; a
  // failure is an internal fault.
  std::function<platform::tensor::AdapterInfo(const platform::tensor::DeviceSelector&)> open_device;
  std::function<Clock::time_point()> now;
  LineWriter* out = nullptr;
  bool allow_cpu = false;

  // The machine's GPU layer, clock and standard output.
  static RunEnvironment System();
};

struct ReadyRun {
  platform::tensor::DeviceSelector selector;
  process::ProcessStream stream;
};

Result<ReadyRun> PrepareRun(Cli cli, const RunEnvironment& env);
Result<void> RunCli(ReadyRun run, const RunEnvironment& env);

using ProcessItem = std::variant<process::ProcessMessage, Error>;

// Runs `stream` and pushes every message, then its error if it ends with
// one, into `sender`; dropping the sender afterwards closes the channel.
void ForwardProcessStream(process::ProcessStream stream,
                          async::Channel<ProcessItem>::Sender sender);

// "name (Vulkan, DiscreteGpu, PCI ..., deviceUUID ...)"
std::string DescribeAdapter(const platform::tensor::AdapterInfo& adapter);

// The refusal when the opened adapter is not the picked one; none when the
// check passes or does not apply.
std::optional<Error> CheckIdentity(const platform::tensor::DeviceSelector& selector,
                                   const platform::tensor::AdapterInfo& opened,
                                   const std::vector<platform::tensor::AdapterInfo>& adapters);

// The log line of one event.
std::string EventLine(const process::ProcessEvent& event);

// A float in the shortest decimal form that reads back the same, never with
// an exponent.
std::string PlainFloat(float value);

}  // namespace marrel::cli
