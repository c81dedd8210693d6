// The window on Windows: a Win32 window holding a WebView2 controller. The
// only file that knows WebView2; everything it offers goes through window.h.
//
// WebView2's COM interfaces are declared here from Microsoft's public
// reference (method order is the vtable order, so every method before the
// last one used is listed, used or not). The loader DLL's one export,
// CreateCoreWebView2EnvironmentWithOptions, is looked up at run time, so the
// executable starts (and says why it has no window) where the runtime is
// missing.
#ifdef _WIN32
#include <windows.h>
// needs windows.h first
#include <objbase.h>
#include <shlwapi.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include "host/core/host_log.h"
#include "host/window/bridge_binding.h"
#include "host/window/window.h"

namespace bexlo::host::window {
namespace webview2 {

// The token that names an event registration; it is passed by value, so its size and layout must
// stay those of the COM interface.
struct EventRegistrationToken {
  std::int64_t value;
};

// Declared ahead because the handlers and interfaces below name each other in their signatures.
struct ICoreWebView2;
struct ICoreWebView2Controller;
struct ICoreWebView2Environment;
struct ICoreWebView2Settings;
struct ICoreWebView2WebMessageReceivedEventArgs;

// The completion and event handlers: one Invoke each.
struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler : IUnknown {
  // The environment is lent for the length of the call; whoever keeps it must AddRef it, as
  // build() does.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, ICoreWebView2Environment* environment) = 0;
};
struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandler : IUnknown {
  // Comes with the finished controller, or with a failed result and nothing to use.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, ICoreWebView2Controller* controller) = 0;
};
struct ICoreWebView2WebMessageReceivedEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2WebMessageReceivedEventArgs* args) = 0;
};
struct ICoreWebView2ExecuteScriptCompletedHandler : IUnknown {
  // The script's value comes as JSON text, valid during the call.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, LPCWSTR result_as_json) = 0;
};
struct ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, LPCWSTR id) = 0;
};
struct ICoreWebView2CapturePreviewCompletedHandler : IUnknown {
  // The image is complete in the stream when this is called, not when CapturePreview returns.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result) = 0;
};

// Declares just the first method after IUnknown's three, as nothing later in the table is called.
struct ICoreWebView2Environment : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE
  CreateCoreWebView2Controller(HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) = 0;
};

// Listed up to get_CoreWebView2, the last one used here. Handlers of unused events are typed as
// plain IUnknown pointers, which leaves their slots in the table unchanged.
struct ICoreWebView2Controller : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* visible) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Bounds(RECT* bounds) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ZoomFactor(double* factor) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ZoomFactor(double factor) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(IUnknown* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged(EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT bounds, double factor) = 0;
  virtual HRESULT STDMETHODCALLTYPE MoveFocus(int reason) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_MoveFocusRequested(IUnknown* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_MoveFocusRequested(EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_GotFocus(IUnknown* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_GotFocus(EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_LostFocus(IUnknown* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_LostFocus(EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(IUnknown* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* parent) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND parent) = 0;
  virtual HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() = 0;
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** view) = 0;
};

// Listed up to the context menu setting, the last one build() changes.
struct ICoreWebView2Settings : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_IsScriptEnabled(BOOL* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsWebMessageEnabled(BOOL* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreDefaultScriptDialogsEnabled(BOOL* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsStatusBarEnabled(BOOL* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreDevToolsEnabled(BOOL* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreDefaultContextMenusEnabled(BOOL* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL value) = 0;
};

struct ICoreWebView2WebMessageReceivedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) = 0;
  // Not called; it holds the slot between the two methods that are.
  virtual HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* json) = 0;
  // Fails when the page posted something other than a string.
  virtual HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* text) = 0;
};

// Adding, dropping or swapping a method here moves all later ones to another slot. The compiler
// would not notice, and calls would reach the wrong function at run time.
struct ICoreWebView2 : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) = 0;
  virtual HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) = 0;
  virtual HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR html) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_NavigationStarting(IUnknown* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_NavigationStarting(EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ContentLoading(IUnknown* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ContentLoading(EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_SourceChanged(IUnknown* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_SourceChanged(EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_HistoryChanged(IUnknown* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_HistoryChanged(EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_NavigationCompleted(IUnknown* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(IUnknown* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_FrameNavigationStarting(EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_FrameNavigationCompleted(IUnknown* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_FrameNavigationCompleted(EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ScriptDialogOpening(IUnknown* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ScriptDialogOpening(EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_PermissionRequested(IUnknown* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_PermissionRequested(EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ProcessFailed(IUnknown* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ProcessFailed(EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR id) = 0;
  virtual HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script,
                                                  ICoreWebView2ExecuteScriptCompletedHandler* handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE CapturePreview(int format, IStream* stream,
                                                   ICoreWebView2CapturePreviewCompletedHandler* handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE Reload() = 0;
  virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) = 0;
  virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* handler,
                                                           EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventRegistrationToken token) = 0;
};

constexpr int kCapturePng = 0;  // COREWEBVIEW2_CAPTURE_PREVIEW_IMAGE_FORMAT_PNG

using CreateEnvironment = HRESULT(STDAPICALLTYPE*)(PCWSTR browser_folder, PCWSTR user_data_folder, IUnknown* options,
                                                   ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);

// A handler object around a function; the interface it stands for is known
// only by its vtable, so QueryInterface answers for IUnknown and for the
// handler's own use (WebView2 calls Invoke on the pointer it was given).
template <typename Interface, typename... Args>
class Callback final : public Interface {
 public:
  // The object starts with one reference, the creator's, which Handed gives up later.
  explicit Callback(std::function<HRESULT(Args...)> body) : body_(std::move(body)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID id, void** out) override {
    // COM's rules for this method: a granted pointer carries a new reference, and a refused one is
    // set to null.
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(id, IID_IUnknown)) {
      *out = static_cast<IUnknown*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The count is kept in a local because the object may be gone after the delete. The atomic
    // decrement lets a single caller see zero.
    ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }
  // Forwards to the stored function, so a handler can be written as a lambda that captures its
  // state.
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return body_(args...); }

 private:
  std::function<HRESULT(Args...)> body_;
  std::atomic<ULONG> references_{1};
};

// Our reference to a new handler, given up at the end of the call it is
// passed to; WebView2 holds its own for as long as it needs the handler.
template <typename Interface>
class Handed {
 public:
  // Takes over the reference that came with new and adds none.
  explicit Handed(Interface* handler) : handler_(handler) {}
  // The temporary lives until the end of the full expression, so this runs after the WebView2 call
  // it was passed to has returned and taken its own reference.
  ~Handed() { handler_->Release(); }
  // A copy would release the same reference twice. callback() can still return a Handed by value,
  // as it is built directly in its final place.
  Handed(const Handed&) = delete;
  Handed& operator=(const Handed&) = delete;
  // Lets a Handed be passed where the plain interface pointer is expected.
  operator Interface*() const { return handler_; }

 private:
  Interface* handler_;
};

// type_identity_t keeps the body out of template deduction, so a lambda converts to the
// std::function. The caller therefore names the interface and the argument types, which must match
// its Invoke.
template <typename Interface, typename... Args>
Handed<Interface> callback(std::type_identity_t<std::function<HRESULT(Args...)>> body) {
  return Handed<Interface>(new Callback<Interface, Args...>(std::move(body)));
}

}  // namespace webview2

namespace {

using namespace webview2;

// Lies in the range from WM_APP up that Windows leaves to applications, so it does not clash with
// system messages.
constexpr UINT kDispatchMessage = WM_APP + 1;
constexpr wchar_t kWindowClass[] = L"BexloDesktopWindow";

// Converts in two passes, the first for the size alone. The length is passed explicitly, so no
// terminator is counted: a two-byte "é" gives size 1 and one wide character. A failed conversion
// gives an empty string.
std::wstring widen(const std::string& text) {
  // MultiByteToWideChar treats a length of zero as an error.
  if (text.empty()) return {};
  int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
  if (size > 0) ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

std::string narrow(const wchar_t* text) {
  if (text == nullptr || *text == 0) return {};
  // The length -1 counts the terminator: for L"ab" the size is 3, the string gets 2 characters,
  // and the second call writes the third, a null, onto the string's own terminator.
  int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size > 0 ? size - 1 : 0), '\0');
  if (size > 1) ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  return out;
}

// Takes a string WebView2 allocated with CoTaskMemAlloc.
std::string take(LPWSTR text) {
  // Null gives an empty string, so callers need not check the pointer after a getter that failed.
  std::string out = narrow(text);
  if (text) ::CoTaskMemFree(text);
  return out;
}

// Where WebView2Loader.dll is: beside the executable (where the release
// archive puts it), else in the installed Evergreen runtime's version
// folder, found through its EdgeUpdate client key as the runtime's
// documentation describes.
HMODULE load_loader() {
  // The flag limits the search to the executable's folder, leaving out the current directory and
  // PATH.
  if (HMODULE module = ::LoadLibraryExW(L"WebView2Loader.dll", nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR))
    return module;
  constexpr wchar_t kClient[] =
      L"SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
  // The entry for the whole machine is tried before the user's own; a root without a usable one is
  // skipped.
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    wchar_t version[64];
    // The size is in bytes, here 128 for 64 characters. A longer value makes RegGetValueW fail and
    // the loop move on; a string it does return is null-terminated.
    DWORD size = sizeof(version);
    if (::RegGetValueW(root, kClient, L"pv", RRF_RT_REG_SZ, nullptr, version, &size) != ERROR_SUCCESS) continue;
    wchar_t program_files[MAX_PATH];
    DWORD length = ::GetEnvironmentVariableW(L"ProgramFiles(x86)", program_files, MAX_PATH);
    // The call returns 0 for an unset variable and the length it needs when the buffer is too
    // small; neither leaves a path to use.
    if (length == 0 || length >= MAX_PATH) continue;
    std::wstring path =
        std::wstring(program_files) + L"\\Microsoft\\EdgeWebView\\Application\\" + version + L"\\WebView2Loader.dll";
    if (HMODULE module = ::LoadLibraryW(path.c_str())) return module;
  }
  // build() turns this into the logged error.
  return nullptr;
}

// The page side of the bridge: each bound name becomes a function that
// posts {id, name, args} and gives a promise settled by __bexloSettle.
std::string bridge_prelude() {
  // binding_script() puts this in front of each name, so it runs many times in a document. The
  // check for __bexloSettle makes the later runs return, which keeps one pending map and one id
  // counter. Ids start at 1, and settling an unknown id, or one already settled, does nothing. A
  // page outside WebView2 gets neither function.
  return "(function () {\n"
         "  if (window.__bexloSettle || !window.chrome || !window.chrome.webview) return;\n"
         "  const pending = new Map();\n"
         "  let next = 1;\n"
         "  window.__bexloCall = (name, args) => new Promise((resolve, reject) => {\n"
         "    const id = next++;\n"
         "    pending.set(id, { resolve, reject });\n"
         "    window.chrome.webview.postMessage(JSON.stringify({ id: id, name: name, args: args }));\n"
         "  });\n"
         "  Object.defineProperty(window, '__bexloSettle', { value: (id, ok, value) => {\n"
         "    const call = pending.get(id);\n"
         "    if (!call) return;\n"
         "    pending.delete(id);\n"
         "    if (ok) call.resolve(JSON.parse(value)); else call.reject(value);\n"
         "  }, writable: false });\n"
         "})();\n";
}

std::string binding_script(const std::string& name) {
  // Quoted as JSON, the name is a valid JavaScript string in both places. For open the line
  // defines window["open"] as a function that returns window.__bexloCall("open", args).
  nlohmann::json quoted = name;
  return bridge_prelude() + "if (window.__bexloCall) Object.defineProperty(window, " + quoted.dump() +
         ", { value: (...args) => window.__bexloCall(" + quoted.dump() +
         ", args), writable: false, configurable: true });\n";
}

struct Call {
  // Chosen by the page's script and sent back to it unchanged; it is all that settle() needs to
  // find the promise.
  std::int64_t id = 0;
  std::string name;
  nlohmann::json args;
};

// Messages reach receive() on the window's thread, wait in calls_, are run by serve_calls() on the
// server thread, and return through dispatch() to settle(), which answers by running a script in
// the page. The COM objects belong to the window's thread. lock_ guards handlers_, trusted_,
// calls_, alongside_, alongside_runs_ and stopping_.
class WebView2Window final : public Window {
 public:
  WebView2Window() : alive_(std::make_shared<std::atomic<bool>>(true)) {}
  ~WebView2Window() override;

  bool build(const std::string& title, int width, int height, const std::filesystem::path& data_dir);

  void bind(const std::string& name, Handler handler) override;
  void run_alongside(const std::string& name) override;
  // Can be changed while calls arrive, as receive() copies the function under the same lock. An
  // empty function turns the check off.
  void set_trusted(TrustedDocument trusted) override {
    std::lock_guard hold(lock_);
    trusted_ = std::move(trusted);
  }
  void dispatch(std::function<void()> action) override;
  void evaluate(const std::string& script) override;
  void navigate(const std::string& url) override;
  void evaluate(const std::string& script, std::function<void(std::optional<std::string>)> done) override;
  void save_snapshot(const std::string& png_path, std::function<void(bool)> done) override;
  std::string address() override;
  void run() override;
  void close() override;

 private:
  // Static because Windows calls a plain function; the object is fetched from the window's user
  // data.
  static LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  void fit_view();
  void receive(const std::string& from, const std::string& text);
  void serve_calls();
  void settle(std::int64_t id, bool ok, const std::string& value);

  // Read by the window procedure before it runs a dispatched action.
  std::shared_ptr<std::atomic<bool>> alive_;
  // Set back to null when the window is destroyed, be it by the user or by close().
  HWND window_ = nullptr;
  // Stays loaded until the COM objects have been released.
  HMODULE loader_ = nullptr;
  ICoreWebView2Environment* environment_ = nullptr;
  ICoreWebView2Controller* controller_ = nullptr;
  ICoreWebView2* view_ = nullptr;
  // True when CoInitializeEx succeeded, so that CoUninitialize is called just in that case.
  bool com_ = false;

  std::mutex lock_;
  std::condition_variable wake_;
  std::map<std::string, Handler> handlers_;
  TrustedDocument trusted_;
  std::deque<Call> calls_;
  std::set<std::string> alongside_;          // names whose calls leave the queue
  std::vector<std::thread> alongside_runs_;  // joined before the window goes
  // Set by the destructor and never reset; the server then ends and receive() refuses calls.
  bool stopping_ = false;
  std::thread server_;
};

LRESULT CALLBACK WebView2Window::window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  // Null for messages sent before WM_NCCREATE has stored the pointer and after the destructor has
  // cleared it, hence the checks on self below.
  auto* self = reinterpret_cast<WebView2Window*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
  switch (message) {
    case WM_NCCREATE: {
      // lpCreateParams is the this pointer that build() gave to CreateWindowExW. The break leads
      // on to DefWindowProcW, whose result lets the creation continue.
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
      ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
      break;
    }
    case WM_SIZE:
      // Also arrives before the controller exists; fit_view() ignores it then.
      if (self) self->fit_view();
      return 0;
    case kDispatchMessage: {
      // Takes ownership before the checks, so an action that is not run is freed as well.
      std::unique_ptr<std::function<void()>> action(reinterpret_cast<std::function<void()>*>(lparam));
      if (self && self->alive_->load()) {
        // An exception must not travel out through the system code that called this procedure.
        try {
          (*action)();
        } catch (const std::exception& error) {
          BEXLO_HOST_LOG_WARN("window action failed: {}", error.what());
        }
      }
      return 0;
    }
    case WM_DESTROY:
      if (self) self->window_ = nullptr;  // gone: the destructor must not destroy it again
      ::PostQuitMessage(0);
      return 0;
    default:
      break;
  }
  // WM_CLOSE ends up here, and the default handling destroys the window. That brings WM_DESTROY,
  // whose quit message ends run().
  return ::DefWindowProcW(window, message, wparam, lparam);
}

// Creates the parts in the order they depend on each other: COM, loader, window, environment,
// controller, view. On false the object may be half built, which the destructor allows for. Call
// it on the thread that will later call run().
bool WebView2Window::build(const std::string& title, int width, int height, const std::filesystem::path& data_dir) {
  // WebView2 needs a single-threaded apartment with a message loop. S_FALSE, for COM already set
  // up on this thread, counts as success and needs its CoUninitialize too.
  com_ = SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
  loader_ = load_loader();
  if (loader_ == nullptr) {
    BEXLO_HOST_LOG_ERROR("WebView2Loader.dll was not found beside the program or in the WebView2 runtime");
    return false;
  }
  // The detour through a generic function pointer type keeps compilers from warning about the cast
  // between unrelated signatures.
  auto create_environment = reinterpret_cast<CreateEnvironment>(
      reinterpret_cast<void (*)()>(::GetProcAddress(loader_, "CreateCoreWebView2EnvironmentWithOptions")));
  if (create_environment == nullptr) {
    BEXLO_HOST_LOG_ERROR("WebView2Loader.dll has no CreateCoreWebView2EnvironmentWithOptions");
    return false;
  }

  HINSTANCE instance = ::GetModuleHandleW(nullptr);
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof(window_class);
  window_class.lpfnWndProc = window_procedure;
  window_class.hInstance = instance;
  window_class.hCursor = ::LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  window_class.lpszClassName = kWindowClass;
  ::RegisterClassExW(&window_class);
  // The size asked for is the client area's, at the monitor's scale.
  UINT dpi = 96;
  using GetDpi = UINT(WINAPI*)();
  // Looked up at run time because older Windows versions lack it; 96, the value for 100 percent,
  // stays in force then.
  if (auto get_dpi = reinterpret_cast<GetDpi>(
          reinterpret_cast<void (*)()>(::GetProcAddress(::GetModuleHandleW(L"user32.dll"), "GetDpiForSystem"))))
    dpi = get_dpi();
  // A request for 1000 by 700 at 144 dpi becomes 1500 by 1050. AdjustWindowRect then adds the
  // borders and title bar around it.
  RECT frame{0, 0, ::MulDiv(width, static_cast<int>(dpi), 96), ::MulDiv(height, static_cast<int>(dpi), 96)};
  ::AdjustWindowRect(&frame, WS_OVERLAPPEDWINDOW, FALSE);
  // The adjusted rectangle no longer starts at zero, so the outer size is the difference of its
  // edges. Passing this as the last argument is what connects the window procedure to the object.
  window_ = ::CreateWindowExW(0, kWindowClass, widen(title).c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                              frame.right - frame.left, frame.bottom - frame.top, nullptr, nullptr, instance, this);
  if (window_ == nullptr) {
    BEXLO_HOST_LOG_ERROR("the window could not be created");
    return false;
  }

  // Creation is asynchronous: the loop runs until the controller is there
  // or has failed.
  bool finished = false;
  // Starts as a failure, so a loop that ends before any handler has run is not taken for success.
  HRESULT outcome = E_FAIL;
  std::wstring data_folder = data_dir.empty() ? std::wstring() : data_dir.wstring();
  // Two steps in a chain: the environment's handler asks for the controller, whose handler stores
  // the controller and the view. Each path that ends the chain sets finished. An empty folder is
  // passed as null, which leaves the choice to WebView2.
  HRESULT started = create_environment(
      nullptr, data_folder.empty() ? nullptr : data_folder.c_str(), nullptr,
      callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT, ICoreWebView2Environment*>(
          [this, &finished, &outcome](HRESULT result, ICoreWebView2Environment* environment) -> HRESULT {
            if (FAILED(result) || environment == nullptr) {
              // A success code without an environment is reported as a failure as well.
              outcome = FAILED(result) ? result : E_FAIL;
              finished = true;
              return S_OK;
            }
            environment_ = environment;
            // The pointer is merely lent to the handler, so keeping it takes a reference; the
            // destructor releases it.
            environment_->AddRef();
            HRESULT asked = environment_->CreateCoreWebView2Controller(
                window_,
                callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT, ICoreWebView2Controller*>(
                    [this, &finished, &outcome](HRESULT made, ICoreWebView2Controller* controller) -> HRESULT {
                      outcome = made;
                      if (SUCCEEDED(made) && controller != nullptr) {
                        controller_ = controller;
                        controller_->AddRef();
                        // The view comes with a reference of its own, so it needs no AddRef.
                        controller_->get_CoreWebView2(&view_);
                      }
                      finished = true;
                      return S_OK;
                    }));
            // When the request itself is refused the inner handler does not run, and without this
            // the loop below would go on waiting.
            if (FAILED(asked)) {
              outcome = asked;
              finished = true;
            }
            return S_OK;
          }));
  if (FAILED(started)) {
    BEXLO_HOST_LOG_ERROR("the WebView2 environment could not be started (0x{:08x})", static_cast<unsigned>(started));
    return false;
  }
  MSG message;
  // WebView2 delivers its completions through this thread's messages, so they have to be pumped
  // here. GetMessageW gives 0 for a quit message and -1 for an error; both end the wait.
  while (!finished && ::GetMessageW(&message, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
  // The second test catches a successful outcome that still brought no view.
  if (FAILED(outcome) || view_ == nullptr) {
    BEXLO_HOST_LOG_ERROR("the WebView2 view could not be created (0x{:08x})", static_cast<unsigned>(outcome));
    return false;
  }

  ICoreWebView2Settings* settings = nullptr;
  if (SUCCEEDED(view_->get_Settings(&settings)) && settings) {
    // The bridge depends on this one: the page's postMessage arrives as a web message.
    settings->put_IsWebMessageEnabled(TRUE);
    settings->put_AreDevToolsEnabled(FALSE);
    settings->put_AreDefaultContextMenusEnabled(FALSE);
    settings->put_IsStatusBarEnabled(FALSE);
    settings->Release();
  }
  // Needed by the call but not kept, since the handler stays registered for the life of the view.
  EventRegistrationToken token{};
  view_->add_WebMessageReceived(
      callback<ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs*>(
          [this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) -> HRESULT {
            LPWSTR source = nullptr;
            LPWSTR text = nullptr;
            // The address of the document that sent this message, which need not be what the view
            // shows by the time it is handled.
            args->get_Source(&source);
            std::string from = take(source);
            // A message that is not a string carries no id that could be answered, so it is
            // dropped.
            if (FAILED(args->TryGetWebMessageAsString(&text))) return S_OK;
            receive(from, take(text));
            return S_OK;
          }),
      &token);
  // Started after the last failing return, so a running server means a complete window.
  server_ = std::thread([this] { serve_calls(); });
  // Size messages sent while the window was being created came before the controller existed, so
  // the view gets its first bounds here.
  fit_view();
  controller_->put_IsVisible(TRUE);
  ::ShowWindow(window_, SW_SHOW);
  ::UpdateWindow(window_);
  return true;
}

// The order matters: actions are disarmed, the window forgets the object, the threads are joined,
// and then the COM objects are released before their parent window, the loader and COM itself.
WebView2Window::~WebView2Window() {
  alive_->store(false);
  // Messages still coming while it is torn down find no window object.
  if (window_) ::SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
  {
    // Set under the lock so the server cannot check the old value and then miss the notification.
    std::lock_guard hold(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Waits for a handler that is still running. Not joinable when build() failed before starting
  // it.
  if (server_.joinable()) server_.join();
  // No new ones start once the server has ended.
  for (auto& run : alongside_runs_) run.join();
  if (view_) view_->Release();
  if (controller_) {
    // Shuts the view down while its parent window still exists; releasing the reference alone
    // would leave the moment to WebView2.
    controller_->Close();
    controller_->Release();
    controller_ = nullptr;
  }
  if (environment_) environment_->Release();
  // Null when the window was already destroyed by closing it.
  if (window_) ::DestroyWindow(window_);
  // Waits until the objects above are released, as their code may depend on the library.
  if (loader_) ::FreeLibrary(loader_);
  if (com_) ::CoUninitialize();
}

// The view does not follow its parent's size by itself, so this runs after each WM_SIZE. The
// client rectangle starts at 0,0, which suits bounds counted from the parent's client area.
void WebView2Window::fit_view() {
  if (controller_ == nullptr) return;
  RECT bounds;
  ::GetClientRect(window_, &bounds);
  controller_->put_Bounds(bounds);
}

// Needs a successful build(), as it uses view_. Binding a name again replaces the handler and
// registers the script once more, which works because the page's property is configurable.
void WebView2Window::bind(const std::string& name, Handler handler) {
  {
    std::lock_guard hold(lock_);
    // Stored before the page learns the name, so a first call already finds its handler.
    handlers_[name] = std::move(handler);
  }
  std::wstring script = widen(binding_script(name));
  // Covers the documents loaded from now on; the ExecuteScript below covers the one shown now.
  // Neither completion is waited for.
  view_->AddScriptToExecuteOnDocumentCreated(script.c_str(), nullptr);
  view_->ExecuteScript(script.c_str(), nullptr);
}

// The action travels as a pointer in the message and is freed by the window procedure.
void WebView2Window::dispatch(std::function<void()> action) {
  auto* queued = new std::function<void()>(std::move(action));
  // If the message cannot be posted nobody will receive the pointer, so it is freed here and the
  // action is not run.
  if (!::PostMessageW(window_, kDispatchMessage, 0, reinterpret_cast<LPARAM>(queued))) delete queued;
}

void WebView2Window::evaluate(const std::string& script) {
  // The line break before the closing brace matters: without it, a script ending in a // comment
  // would swallow the brace. The try keeps an exception away from the page's error handling.
  view_->ExecuteScript(widen("try {\n" + script + "\n} catch (e) {}").c_str(), nullptr);
}

void WebView2Window::evaluate(const std::string& script, std::function<void(std::optional<std::string>)> done) {
  // Run as a script by a global eval, so statements work and the last
  // one's value is the result; a throw leaves "ok" out.
  nlohmann::json source = script;
  // For the script 1 + 1 the wrapper returns {"ok":true,"value":2}, and done gets the text 2.
  // Calling eval through (0, eval) makes it run in the global scope rather than inside the wrapper
  // function.
  std::string wrapped = "(() => { try { return { ok: true, value: (0, eval)(" + source.dump(-1, ' ', true) +
                        ") }; } catch (e) { return { ok: false }; } })()";
  view_->ExecuteScript(widen(wrapped).c_str(),
                       callback<ICoreWebView2ExecuteScriptCompletedHandler, HRESULT, LPCWSTR>(
                           [done = std::move(done)](HRESULT result, LPCWSTR json) -> HRESULT {
                             // The request itself failed, for which there is no JSON to read.
                             if (FAILED(result) || json == nullptr) {
                               done(std::nullopt);
                               return S_OK;
                             }
                             auto parsed = nlohmann::json::parse(narrow(json), nullptr, false);
                             // A value of undefined is dropped when the object is turned into
                             // JSON, so it is reported as no value, like an exception. A null
                             // value is kept and gives the text null.
                             if (!parsed.is_object() || !parsed.value("ok", false) || !parsed.contains("value")) {
                               done(std::nullopt);
                               return S_OK;
                             }
                             // Written again as ASCII-only JSON, with other characters escaped.
                             done(parsed["value"].dump(-1, ' ', true));
                             return S_OK;
                           }));
}

// Returns before the page has loaded.
void WebView2Window::navigate(const std::string& url) { view_->Navigate(widen(url).c_str()); }

void WebView2Window::save_snapshot(const std::string& png_path, std::function<void(bool)> done) {
  IStream* stream = nullptr;
  // An existing file is replaced and a missing one is created. When the path cannot be opened,
  // done hears false before this method returns.
  if (FAILED(::SHCreateStreamOnFileEx(widen(png_path).c_str(), STGM_CREATE | STGM_WRITE, FILE_ATTRIBUTE_NORMAL, TRUE,
                                      nullptr, &stream))) {
    done(false);
    return;
  }
  // The stream now belongs to the completion handler, which releases it before calling done, so
  // the file is no longer held open from here when the caller looks at it.
  HRESULT asked = view_->CapturePreview(
      kCapturePng, stream,
      callback<ICoreWebView2CapturePreviewCompletedHandler, HRESULT>([stream, done](HRESULT result) -> HRESULT {
        stream->Release();
        done(SUCCEEDED(result));
        return S_OK;
      }));
  // A refused request never reaches the handler, so its two duties are done here instead.
  if (FAILED(asked)) {
    stream->Release();
    done(false);
  }
}

std::string WebView2Window::address() {
  LPWSTR source = nullptr;
  // A failure gives an empty address rather than an error.
  if (FAILED(view_->get_Source(&source))) return "";
  return take(source);
}

void WebView2Window::run() {
  MSG message;
  // Ends with 0 at the quit message posted on WM_DESTROY, or with -1 on an error. Dispatched
  // actions and WebView2's events are delivered inside this loop.
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
}

// Posted rather than sent, so it returns at once and the window's own thread does the closing, the
// same way as for the close button.
void WebView2Window::close() { ::PostMessageW(window_, WM_CLOSE, 0, 0); }

// Checks a message and queues it. Once an id has been read, each refusal is sent back to the page,
// so its promise does not stay open.
void WebView2Window::receive(const std::string& from, const std::string& text) {
  // With exceptions off, bad JSON gives a discarded value, for which is_object() is false.
  nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
  // Checked before everything else: without an id no promise can be rejected, so the message is
  // just logged, cut to its first 200 bytes.
  if (!parsed.is_object() || !parsed.contains("id") || !parsed["id"].is_number_integer()) {
    BEXLO_HOST_LOG_WARN("malformed bridge message: {}", text.substr(0, 200));
    return;
  }
  Call call;
  call.id = parsed["id"].get<std::int64_t>();
  TrustedDocument trusted;
  {
    std::lock_guard hold(lock_);
    // Copied so that the function runs without the lock and may itself call methods that take it.
    trusted = trusted_;
  }
  if (trusted && !trusted(from)) {
    BEXLO_HOST_LOG_WARN("bridge call refused from {}", from);
    settle(call.id, false, "this page may not call the host");
    return;
  }
  // contains() comes before each lookup, so operator[] is used on members that exist.
  if (!parsed.contains("name") || !parsed["name"].is_string() || !parsed.contains("args") ||
      !parsed["args"].is_array()) {
    settle(call.id, false, "malformed bridge call");
    return;
  }
  call.name = parsed["name"].get<std::string>();
  call.args = std::move(parsed["args"]);
  // Remembers the decision made under the lock, so that settle() and the notification happen after
  // it is released.
  bool queued = false;
  {
    std::lock_guard hold(lock_);
    if (!stopping_) {
      calls_.push_back(std::move(call));
      queued = true;
    }
  }
  if (!queued) {
    settle(call.id, false, "the window is closing");
    return;
  }
  wake_.notify_one();
}

// One thread takes calls in order of arrival and runs each to its end before the next. Names in
// alongside_ get a thread of their own, so a slow one does not hold up the rest.
void WebView2Window::serve_calls() {
  for (;;) {
    // Shared because the thread running the handler may still use it after this loop has moved on.
    auto call = std::make_shared<Call>();
    Handler handler;
    bool alongside = false;
    {
      std::unique_lock hold(lock_);
      wake_.wait(hold, [&] { return stopping_ || !calls_.empty(); });
      // Tested before the queue is read, so calls still waiting are not started once the window is
      // going.
      if (stopping_) return;
      *call = std::move(calls_.front());
      calls_.pop_front();
      auto found = handlers_.find(call->name);
      // A copy, so a bind() in the meantime does not disturb the running call. An unbound name
      // leaves the handler empty for run_bound() to deal with.
      if (found != handlers_.end()) handler = found->second;
      alongside = alongside_.count(call->name) != 0;
    }
    auto serve = [this, call, handler] {
      const CallOutcome outcome = run_bound(handler, call->name, call->args);
      const bool ok = outcome.ok;
      const std::string value = outcome.value;
      std::int64_t id = call->id;
      // The view may be used on the window's thread only, so the answer is handed over. It carries
      // copies of the id and the text and does not depend on the Call.
      dispatch([this, id, ok, value] { settle(id, ok, value); });
    };
    if (!alongside) {
      serve();
      continue;
    }
    std::lock_guard hold(lock_);
    // The destructor joins these threads after the server has ended, when nothing can be added any
    // more.
    alongside_runs_.emplace_back(serve);
  }
}

// Applies to calls taken from the queue from now on; the name need not be bound yet.
void WebView2Window::run_alongside(const std::string& name) {
  std::lock_guard hold(lock_);
  alongside_.insert(name);
}

// The value travels as a JSON string literal holding the result's JSON text
// (or the rejection's text), so nothing in it can run as script.
void WebView2Window::settle(std::int64_t id, bool ok, const std::string& value) {
  // For id 7 and the result {"n":1} the script ends in __bexloSettle(7, true, "{\"n\":1}"), and
  // the page parses that text into the object. The test in front of the call skips documents that
  // do not have the function.
  nlohmann::json text = value;
  std::string script = "window.__bexloSettle && window.__bexloSettle(" + std::to_string(id) + ", " +
                       (ok ? "true" : "false") + ", " + text.dump(-1, ' ', true) + ");";
  view_->ExecuteScript(widen(script).c_str(), nullptr);
}

}  // namespace

std::unique_ptr<Window> Window::create(const std::string& title, int client_width, int client_height,
                                       const std::filesystem::path& web_data_dir, const std::filesystem::path&) {
  // WebView2 keeps its caches inside its user data folder; there is no
  // separate cache folder to give it.
  auto window = std::make_unique<WebView2Window>();
  // A failed build has already logged its reason; dropping the window releases whatever was made
  // so far.
  if (!window->build(title, client_width, client_height, web_data_dir)) return nullptr;
  return window;
}

}  // namespace bexlo::host::window
#endif  // _WIN32
