// One front-end call through the real loopback bridge and the command
// dispatcher, as the front end makes it: the events it receives and the
// call's answer, in order. Linked by tests only.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/common/hardware_classification.h"

namespace corvane::testing {

// One frame the front end received: an event or the call's answer.
struct BridgeFrame {
  std::string event;  // empty for the answer
  nlohmann::ordered_json payload;  // the answer's "ok" or "err" value
};

struct BridgeCall {
  std::string command;
  nlohmann::ordered_json args;
  // corvane's resource folder: the engine below it.
  std::filesystem::path resources;
  // The application's data folder, when the call needs one.
  std::filesystem::path app_data;
  common::HardwareCapability capability;
  // Sees every event; a non-empty answer is sent as a further call (a
  // cancel, say).
  std::function<std::string(const BridgeFrame&)> on_frame;
};

// Makes the call (id 1) and collects every frame up to its answer.
std::vector<BridgeFrame> run_bridge_call(const BridgeCall& call);

// The frames of the event `name`, and the event names in order.
std::vector<const BridgeFrame*> frames_named(const std::vector<BridgeFrame>& frames,
                                             const std::string& name);
std::vector<std::string> frame_names(const std::vector<BridgeFrame>& frames);

// An `on_frame` that sends the user's cancel (id 2) on each event `name`
// whose payload's "stage" is `stage`.
std::function<std::string(const BridgeFrame&)> cancel_at_stage(std::string name,
                                                                std::string stage);

}  // namespace corvane::testing
