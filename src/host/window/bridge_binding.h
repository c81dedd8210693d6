#pragma once
// The ten bridge functions bound into the window, with the checks of their
// arguments: a call with the wrong number or types of arguments is rejected
// with a text saying so; everything else is the Bridge's answer.
#include <cstdint>
#include <string>

#include "host/core/bridge.h"
#include "host/window/window.h"

namespace bexlo::host::window {

// Binds, in this order: HostCheckWSL, HostCheckPodman, HostFixPodman,
// HostStartTool, HostStopTool, HostStartLiveTranscribe,
// HostStopLiveTranscribe, HostBackendReady, HostOpenURL, HostStartAI.
void bind_bridge(Window& window, Bridge& bridge);

// One call of a bound function as every window serves it: ok with the JSON
// result's text, or not ok with the rejection text (the handler's error, or
// that nothing of that name is bound; `handler` may be empty).
struct CallOutcome {
  bool ok = false;
  std::string value;
};
CallOutcome run_bound(const Handler& handler, const std::string& name, const nlohmann::json& args);

// True for the host's own documents: the setup page at `setup_address` (its
// file address), and the orchestrator's web interface on 127.0.0.1 or
// localhost at `port`. A page from anywhere else must not be able to start
// or stop the stack.
bool is_host_document(const std::string& address, const std::string& setup_address, std::uint16_t port);

}  // namespace bexlo::host::window
