// The window on Linux: a WebKitWebView in a GtkWindow. The only file that
// includes WebKitGTK; everything it offers goes through window.h.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <mutex>
#include <thread>
#include <vector>

#include "host/core/host_log.h"
#include "host/window/bridge_binding.h"
#include "host/window/window.h"

namespace bexlo::host::window {
namespace {

// The channel the bound functions post their calls on.
constexpr char kChannel[] = "bexlo";

// Defines each bound name as a function giving a promise. Results travel as
// JSON text and rejections as plain text, so the page sees exactly the
// host's values.
std::string binding_script(const std::vector<std::string>& names) {
  // The names enter the script as a JSON array, which is also a valid JavaScript literal; the last
  // argument of dump escapes everything outside ASCII. For the names open and save the loop runs
  // over ["open","save"]. A page without the channel returns early and gets no functions. The
  // properties are not writable but stay configurable, so running the script again over the same
  // names redefines them instead of throwing.
  nlohmann::json list = names;
  return "(function () {\n"
         "  const channel = window.webkit && window.webkit.messageHandlers && "
         "window.webkit.messageHandlers." +
         std::string(kChannel) +
         ";\n"
         "  if (!channel) return;\n"
         "  const call = (name, args) => channel.postMessage(JSON.stringify({ name: name, args: args })).then(\n"
         "    (text) => JSON.parse(text),\n"
         "    (error) => { throw typeof error === 'string' ? error : (error && error.message) || String(error); });\n"
         "  for (const name of " +
         list.dump(-1, ' ', true) +
         ") {\n"
         "    Object.defineProperty(window, name, { value: (...args) => call(name, args), writable: false, "
         "configurable: true });\n"
         "  }\n"
         "})();\n";
}

// A call waiting to be served: the reply settles the page's promise.
struct Call {
  std::string name;
  nlohmann::json args;
  // Call has no destructor, and moving it merely copies these two pointers. One copy at most may
  // be settled, since settle() is what releases both references.
  WebKitScriptMessageReply* reply = nullptr;  // one reference held
  JSCContext* context = nullptr;              // one reference held
};

// Calls come in on the window's thread through on_message() and receive(), wait in calls_, are run
// by serve_calls() on the server thread, and go back through dispatch() to settle() on the
// window's thread. The GTK and WebKit objects belong to the window's thread. lock_ guards what
// both threads use: handlers_, trusted_, calls_, alongside_, alongside_runs_ and stopping_.
class GtkWebWindow final : public Window {
 public:
  // The flag is shared, not a plain member, because an idle source can outlive the window and
  // still has to read it.
  GtkWebWindow() : alive_(std::make_shared<std::atomic<bool>>(true)) {}
  ~GtkWebWindow() override;

  bool build(const std::string& title, int width, int height, const std::filesystem::path& data_dir,
             const std::filesystem::path& cache_dir);

  void bind(const std::string& name, Handler handler) override;
  void run_alongside(const std::string& name) override;
  // May be changed while calls arrive, as receive() copies the function under the same lock. An
  // empty function turns the check off, so a call from any document is taken.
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
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
    return TRUE;  // no browser menu in the application's window
  }
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    // The signal fires at several stages of a load; just the last one is logged.
    if (event != WEBKIT_LOAD_FINISHED) return;
    const char* uri = webkit_web_view_get_uri(view);
    BEXLO_HOST_LOG_INFO("window shows {}", uri ? uri : "nothing");
  }
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, char* uri, GError* error, gpointer) {
    BEXLO_HOST_LOG_WARN("window could not load {}: {}", uri ? uri : "", error ? error->message : "");
    // FALSE lets WebKit go on with its own handling of the failure.
    return FALSE;
  }

  void receive(const std::string& text, WebKitScriptMessageReply* reply, JSCContext* context);
  void serve_calls();
  void settle(Call& call, bool ok, const std::string& value);
  void close_here();
  void refresh_binding_script();

  std::shared_ptr<std::atomic<bool>> alive_;  // dispatched actions run only while true
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  // Holds the reference made in build(), released by the destructor.
  WebKitUserContentManager* content_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  // Makes closing a one-time step and lets a later run() return at once.
  bool closed_ = false;   // window's thread
  // True just while run() is inside gtk_main(), which is when there is a loop to quit.
  bool in_loop_ = false;  // window's thread

  std::mutex lock_;
  std::condition_variable wake_;
  std::map<std::string, Handler> handlers_;
  std::vector<std::string> names_;  // window's thread, in binding order
  TrustedDocument trusted_;
  std::deque<Call> calls_;
  std::set<std::string> alongside_;          // names whose calls leave the queue
  std::vector<std::thread> alongside_runs_;  // joined before the window goes
  // Goes from false to true and is never reset: receive() then refuses calls and serve_calls()
  // ends.
  bool stopping_ = false;
  std::thread server_;
};

// A dispatched action, owned by its idle source.
struct Queued {
  // The window's own flag, kept alive by this copy even after the window object is gone.
  std::shared_ptr<std::atomic<bool>> alive;
  std::function<void()> action;
};

// The channel is registered before the view is created around the content manager. On false the
// object may be half built; the destructor copes through its null and joinable checks, so the
// caller just drops it.
bool GtkWebWindow::build(const std::string& title, int width, int height, const std::filesystem::path& data_dir,
                         const std::filesystem::path& cache_dir) {
  content_ = webkit_user_content_manager_new();
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content_, kChannel, nullptr)) {
    BEXLO_HOST_LOG_ERROR("the web view's message channel could not be registered");
    return false;
  }
  // The part after "::" is the signal's detail and limits the handler to messages of this one
  // channel.
  g_signal_connect(content_, (std::string("script-message-with-reply-received::") + kChannel).c_str(),
                   G_CALLBACK(on_message), this);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
  WebKitWebContext* context = nullptr;
  // Without a data folder the view uses WebKit's default context, cache_dir is ignored and
  // context_ stays null.
  if (!data_dir.empty()) {
    // With a data folder /d and no cache folder, caches go to /d/cache.
    const std::filesystem::path caches = cache_dir.empty() ? data_dir / "cache" : cache_dir;
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                                                     "base-cache-directory", caches.c_str(), nullptr);
    context = webkit_web_context_new_with_website_data_manager(data);
    // The context keeps its own reference to the data manager.
    g_object_unref(data);
  }
  if (context != nullptr) {
    // The content manager and the context can be given at construction only, hence g_object_new
    // with properties rather than setters afterwards.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content_, "settings", settings,
                                         "web-context", context, nullptr));
    context_ = context;  // released after the view
  } else {
    view_ = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content_, "settings", settings, nullptr));
  }
  g_object_unref(settings);
  if (view_ == nullptr) return false;
  g_signal_connect(view_, "context-menu", G_CALLBACK(on_context_menu), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), width, height);
  gtk_window_set_resizable(GTK_WINDOW(window_), TRUE);
  gtk_window_set_icon_name(GTK_WINDOW(window_), "bexlo");
  // The container takes over the view's floating reference, which is why the destructor never
  // unrefs view_ itself.
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
  gtk_widget_show_all(window_);
  gtk_widget_grab_focus(GTK_WIDGET(view_));

  // Started last, so no failing path above leaves a running thread behind.
  server_ = std::thread([this] { serve_calls(); });
  return true;
}

// Runs on the window's thread. The order matters: first queued actions are disarmed, then the
// threads are joined, and after that calls_ can be read without the lock and the GTK objects can
// go.
GtkWebWindow::~GtkWebWindow() {
  alive_->store(false);
  {
    // Set under the lock so the server cannot check the old value and fall asleep just after the
    // notification.
    std::lock_guard hold(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Not joinable when build() failed early. Otherwise this waits for a handler that is still
  // running to return.
  if (server_.joinable()) server_.join();
  // No new ones start once the server has ended.
  for (auto& run : alongside_runs_) run.join();
  // Calls never served: their documents are going away with the window.
  for (Call& call : calls_) settle(call, false, "the window is closing");
  calls_.clear();
  if (window_ != nullptr) gtk_widget_destroy(window_);  // also destroys the view
  if (content_ != nullptr) g_object_unref(content_);
  if (context_ != nullptr) g_object_unref(context_);
  // Lets the toolkit finish the destruction it queued (bounded: the web
  // view's processes may keep sources coming for a while).
  for (int round = 0; round < 1000 && g_main_context_iteration(nullptr, FALSE); ++round) {
  }
}

// Needs a successful build(), as it uses view_ and content_. Binding a name again swaps the
// handler alone: the page's function refers to it by name, so no new script is needed.
void GtkWebWindow::bind(const std::string& name, Handler handler) {
  bool fresh = false;
  {
    std::lock_guard hold(lock_);
    // Has to be looked up before the assignment below, which creates the entry.
    fresh = handlers_.find(name) == handlers_.end();
    handlers_[name] = std::move(handler);
  }
  if (!fresh) return;
  names_.push_back(name);
  refresh_binding_script();
  // The document shown now gets the name too.
  webkit_web_view_evaluate_javascript(view_, binding_script({name}).c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

// One script holds all the names, so it is rebuilt whole for each new one. Any other user script
// added to content_ would be removed here too.
void GtkWebWindow::refresh_binding_script() {
  webkit_user_content_manager_remove_all_scripts(content_);
  // Injection at document start defines the functions before the page's own scripts run, and the
  // top-frame setting keeps them out of embedded frames.
  WebKitUserScript* script =
      webkit_user_script_new(binding_script(names_).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_, script);
  // The content manager holds its own reference to the script.
  webkit_user_script_unref(script);
}

void GtkWebWindow::dispatch(std::function<void()> action) {
  // Owned by the idle source from here on: its destroy function deletes it whether or not the
  // action was run.
  auto* queued = new Queued{alive_, std::move(action)};
  // g_idle_add_full may be called from any thread; the default context is
  // the one the window's loop runs.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* item = static_cast<Queued*>(data);
        // The check covers the whole action as long as the window is destroyed on the loop's own
        // thread, since the flag cannot change between the two calls there.
        if (item->alive->load()) item->action();
        return G_SOURCE_REMOVE;
      },
      queued, [](gpointer data) { delete static_cast<Queued*>(data); });
}

// With no callback, the script's result and any exception are dropped. The length -1 means the
// text ends at its null character.
void GtkWebWindow::evaluate(const std::string& script) {
  webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void GtkWebWindow::navigate(const std::string& url) { webkit_web_view_load_uri(view_, url.c_str()); }

void GtkWebWindow::evaluate(const std::string& script, std::function<void(std::optional<std::string>)> done) {
  using Done = std::function<void(std::optional<std::string>)>;
  webkit_web_view_evaluate_javascript(
      view_, script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // Takes back the function allocated below, so it is freed once it has been called.
        std::unique_ptr<Done> finish(static_cast<Done*>(data));
        GError* error = nullptr;
        // Null, with error set, when the script threw or could not be run.
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        std::optional<std::string> json;
        if (value != nullptr) {
          // JSON has no form for some values, such as undefined; the text is null then and done
          // gets no value, just as after an exception.
          if (char* text = jsc_value_to_json(value, 0)) {
            json = text;
            g_free(text);
          }
          g_object_unref(value);
        }
        if (error != nullptr) g_error_free(error);
        (*finish)(json);
      },
      new Done(std::move(done)));
}

void GtkWebWindow::save_snapshot(const std::string& png_path, std::function<void(bool)> done) {
  struct Request {
    std::string path;
    std::function<void(bool)> done;
  };
  // Takes the visible part of the page, not its full height. The request carries the path and
  // callback across the asynchronous call and is freed by the unique_ptr below.
  webkit_web_view_get_snapshot(
      view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Request> request(static_cast<Request*>(data));
        GError* error = nullptr;
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        bool ok = false;
        if (surface != nullptr) {
          // done hears false both when there was no surface and when the file could not be
          // written.
          ok = cairo_surface_write_to_png(surface, request->path.c_str()) == CAIRO_STATUS_SUCCESS;
          cairo_surface_destroy(surface);
        }
        if (error != nullptr) g_error_free(error);
        request->done(ok);
      },
      new Request{png_path, std::move(done)});
}

std::string GtkWebWindow::address() {
  const char* uri = webkit_web_view_get_uri(view_);
  // WebKit gives null before anything was loaded; that becomes an empty string.
  return uri ? uri : "";
}

void GtkWebWindow::run() {
  // A close handled before the loop began would otherwise leave gtk_main() with nobody to quit it.
  if (closed_) return;
  in_loop_ = true;
  gtk_main();
  in_loop_ = false;
}

// Can be called from any thread, as dispatch() moves the work to the loop; it does nothing if the
// window is gone by then.
void GtkWebWindow::close() {
  dispatch([this] { close_here(); });
}

// Reached from the window's close button and from close(), and the second time does nothing. It
// hides the window but destroys nothing; that is left to the destructor.
void GtkWebWindow::close_here() {
  if (closed_) return;
  closed_ = true;
  {
    // A closed window takes no more calls: what the page asked for last
    // must not start anything while the host shuts the stack down.
    std::lock_guard hold(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  gtk_widget_hide(window_);
  // gtk_main_quit() needs a running loop. When closed before run(), closed_ alone is enough.
  if (in_loop_) gtk_main_quit();
}

gboolean GtkWebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  // The window stays until it is destroyed: the host still stops the stack
  // with it in place.
  static_cast<GtkWebWindow*>(self)->close_here();
  // TRUE stops GTK's default handler, which would destroy the window.
  return TRUE;
}

gboolean GtkWebWindow::on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
  auto* window = static_cast<GtkWebWindow*>(self);
  // Gives the keyboard back to the page each time the window gains focus.
  gtk_widget_grab_focus(GTK_WIDGET(window->view_));
  return FALSE;
}

gboolean GtkWebWindow::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer self) {
  std::string text;
  // Any other kind of value leaves the text empty, which receive() rejects as malformed.
  if (jsc_value_is_string(value)) {
    char* raw = jsc_value_to_string(value);
    text = raw ? raw : "";
    g_free(raw);
  }
  // The answer comes after this handler has returned, so the reply and its context each get a
  // reference; both pass to the Call and are dropped by settle().
  webkit_script_message_reply_ref(reply);
  static_cast<GtkWebWindow*>(self)->receive(text, reply, JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))));
  // TRUE tells WebKit the message was taken and will be answered through the reply.
  return TRUE;
}

// Checks a message and queues it. Each way out either settles the reply or hands it to calls_, so
// the page's promise is not forgotten here.
void GtkWebWindow::receive(const std::string& text, WebKitScriptMessageReply* reply, JSCContext* context) {
  Call call{"", nlohmann::json::array(), reply, context};
  const std::string from = address();
  TrustedDocument trusted;
  {
    std::lock_guard hold(lock_);
    // Copied so that the function runs without the lock and may itself call methods that take it.
    trusted = trusted_;
  }
  if (trusted && !trusted(from)) {
    BEXLO_HOST_LOG_WARN("bridge call refused from {}", from);
    settle(call, false, "this page may not call the host");
    return;
  }
  // With exceptions off, bad JSON gives a discarded value, for which is_object() is false.
  nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("name") || !parsed["name"].is_string() || !parsed.contains("args") ||
      !parsed["args"].is_array()) {
    BEXLO_HOST_LOG_WARN("malformed bridge message: {}", text.substr(0, 200));
    settle(call, false, "malformed bridge call");
    return;
  }
  call.name = parsed["name"].get<std::string>();
  call.args = std::move(parsed["args"]);
  {
    std::lock_guard hold(lock_);
    if (!stopping_) {
      calls_.push_back(std::move(call));
      // The move copied the raw pointers and left them here as well; clearing this one marks the
      // call as handed over, which the check below relies on.
      call.reply = nullptr;
    }
  }
  if (call.reply != nullptr) {
    settle(call, false, "the window is closing");
    return;
  }
  wake_.notify_one();
}

// One thread takes calls in order of arrival and runs each to its end before the next, except
// names in alongside_, which get a thread of their own and cannot hold up the queue.
void GtkWebWindow::serve_calls() {
  for (;;) {
    // Shared because it outlives this round: the thread running the handler holds it, then the
    // dispatched reply does.
    auto call = std::make_shared<Call>();
    Handler handler;
    bool alongside = false;
    {
      std::unique_lock hold(lock_);
      wake_.wait(hold, [&] { return stopping_ || !calls_.empty(); });
      // Checked before the queue is read, so calls still waiting stay in calls_ for the destructor
      // to reject.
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
      // The reply belongs to the window's thread; a window gone by then
      // drops it with the document it was for.
      dispatch([this, call, ok, value] { settle(*call, ok, value); });
    };
    if (!alongside) {
      serve();
      continue;
    }
    std::lock_guard hold(lock_);
    // The thread gets its own copy of serve, which keeps the shared Call alive.
    alongside_runs_.emplace_back(serve);
  }
}

// Applies to calls taken from the queue from now on; the name need not be bound yet.
void GtkWebWindow::run_alongside(const std::string& name) {
  std::lock_guard hold(lock_);
  alongside_.insert(name);
}

void GtkWebWindow::settle(Call& call, bool ok, const std::string& value) {
  // A null reply means already settled, so a second call does nothing.
  if (call.reply == nullptr) return;
  if (ok) {
    // The result is sent as a string, not an object: {"n":1} arrives as that text and the page's
    // JSON.parse turns it into the object.
    JSCValue* result = jsc_value_new_string(call.context, value.c_str());
    webkit_script_message_reply_return_value(call.reply, result);
    g_object_unref(result);
  } else {
    webkit_script_message_reply_return_error_message(call.reply, value.c_str());
  }
  webkit_script_message_reply_unref(call.reply);
  g_object_unref(call.context);
  call.reply = nullptr;
  call.context = nullptr;
}

}  // namespace

std::unique_ptr<Window> Window::create(const std::string& title, int client_width, int client_height,
                                       const std::filesystem::path& web_data_dir,
                                       const std::filesystem::path& web_cache_dir) {
  // The menu entry's class, so the desktop groups the window under it.
  g_set_prgname("bexlo");
  // Unlike gtk_init(), this returns false without a display instead of ending the program.
  if (!gtk_init_check(nullptr, nullptr)) {
    BEXLO_HOST_LOG_ERROR("no display to open the window on");
    return nullptr;
  }
  auto window = std::make_unique<GtkWebWindow>();
  // A failed build drops the window, whose destructor releases whatever was made so far.
  if (!window->build(title, client_width, client_height, web_data_dir, web_cache_dir)) return nullptr;
  return window;
}

}  // namespace bexlo::host::window
