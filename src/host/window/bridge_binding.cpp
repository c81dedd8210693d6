/*
 * Connects the page's named calls to the Bridge. Each bound handler first checks the argument
 * count, then the type of a text argument, and only then calls the Bridge; a failed check throws,
 * and run_bound turns the exception into a rejection text. A separate address check tells the
 * host's own documents from other pages.
 */
#include "host/window/bridge_binding.h"

namespace bexlo::host::window {
namespace {

using nlohmann::json;

void expect_arguments(const std::string& name, const json& args, std::size_t count) {
  if (args.size() != count) {
    throw BridgeRejection(name + " takes " + std::to_string(count) + (count == 1 ? " argument" : " arguments") +
                          ", not " + std::to_string(args.size()));
  }
}

// Call after expect_arguments, which ensures the index exists. The result refers into args, so it
// is valid only as long as args is; messages count arguments from 1.
const std::string& text_argument(const std::string& name, const json& args, std::size_t index) {
  if (!args[index].is_string()) {
    throw BridgeRejection(name + ": argument " + std::to_string(index + 1) + " must be a text, not " +
                          args[index].type_name());
  }
  return args[index].get_ref<const std::string&>();
}

// A function without arguments giving `work`'s result.
template <typename Work>
Handler without_arguments(const std::string& name, Work work) {
  return [name, work](const json& args) -> json {
    expect_arguments(name, args, 0);
    return work();
  };
}

template <typename Work>
Handler with_text(const std::string& name, Work work) {
  return [name, work](const json& args) -> json {
    expect_arguments(name, args, 1);
    return work(text_argument(name, args, 0));
  };
}

}  // namespace

// The handlers keep a plain pointer to the bridge, so it must outlive every call the window can
// still make; run_desktop destroys the window first for this reason.
void bind_bridge(Window& window, Bridge& bridge) {
  Bridge* b = &bridge;
  window.bind("HostCheckWSL", without_arguments("HostCheckWSL", [b] { return b->HostCheckWSL(); }));
  window.bind("HostCheckPodman", without_arguments("HostCheckPodman", [b] { return b->HostCheckPodman(); }));
  window.bind("HostFixPodman", without_arguments("HostFixPodman", [b] { return b->HostFixPodman(); }));
  window.bind("HostStartTool",
              with_text("HostStartTool", [b](const std::string& worker) { return b->HostStartTool(worker); }));
  window.bind("HostStopTool",
              with_text("HostStopTool", [b](const std::string& worker) { return b->HostStopTool(worker); }));
  window.bind("HostStartLiveTranscribe", with_text("HostStartLiveTranscribe", [b](const std::string& stream) {
                return b->HostStartLiveTranscribe(stream);
              }));
  // Its wait for the live service may take minutes; the page's other calls
  // (a tool's stop among them) go on meanwhile.
  window.run_alongside("HostStartLiveTranscribe");
  window.bind("HostStopLiveTranscribe",
              without_arguments("HostStopLiveTranscribe", [b] { return b->HostStopLiveTranscribe(); }));
  window.bind("HostBackendReady", without_arguments("HostBackendReady", [b] { return b->HostBackendReady(); }));
  window.bind("HostOpenURL", with_text("HostOpenURL", [b](const std::string& address) {
                b->HostOpenURL(address);
                return json(nullptr);
              }));
  window.bind("HostStartAI", without_arguments("HostStartAI", [b] {
                b->HostStartAI();
                return json(nullptr);
              }));
}

bool is_host_document(const std::string& address, const std::string& setup_address, std::uint16_t port) {
  // A matching prefix is not enough: the address must stop there or go on with a query or
  // fragment.
  auto ends_here = [&](std::size_t at) { return at == address.size() || address[at] == '?' || address[at] == '#'; };
  // An empty setup address would be a prefix of everything and let an empty address pass, hence
  // the first test.
  if (!setup_address.empty() && address.compare(0, setup_address.size(), setup_address) == 0 &&
      ends_here(setup_address.size())) {
    return true;
  }
  for (const char* host : {"http://127.0.0.1:", "http://localhost:"}) {
    const std::string origin = host + std::to_string(port);
    if (address.compare(0, origin.size(), origin) != 0) continue;
    if (ends_here(origin.size()) || address[origin.size()] == '/') return true;
  }
  return false;
}

CallOutcome run_bound(const Handler& handler, const std::string& name, const nlohmann::json& args) {
  if (!handler) return {false, name + " is not bound"};
  try {
    // The last argument escapes all non-ASCII characters. Text that is not valid UTF-8 makes dump
    // throw, which also ends as a rejection below.
    return {true, handler(args).dump(-1, ' ', true)};
  } catch (const std::exception& e) {
    return {false, e.what()};
  }
}

}  // namespace bexlo::host::window
