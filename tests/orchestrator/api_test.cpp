// The orchestrator's HTTP API against a real Redis, with a fake worker
// control server in place of the desktop host.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "net/client.h"
#include "net/multipart_body.h"
#include "net/server.h"
#include "orchestrator/app.h"
#include "testkit/redis_server.h"

using namespace bexlo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace http = net::http;

namespace {

// A version 4 UUID in lowercase: the third group starts with 4 and the fourth with 8, 9, a or b.
// Used with regex_match it checks a whole string; in strip_id it finds ids inside longer names.
const std::string kUuid = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

// Records every request it gets; can be told to hold its answers.
class FakeHost {
 public:
  // Both routes share one handler. It logs the target before it waits, so a held call already
  // shows in calls(). The wait gives up mutex_ while it sleeps, which lets the test thread read
  // the log or call release() meanwhile.
  FakeHost() {
    net::Router router;
    auto record = [this](net::Request& request) -> net::Response {
      std::unique_lock lock(mutex_);
      // The target is kept with its query, since that is where the worker's name stands:
      // "/start-worker?name=worker-split".
      calls_.push_back(std::string(request.target()));
      // One condition variable serves both directions: this wakes wait_for_calls(), while
      // release() wakes the held handlers. Hence notify_all; notify_one could wake a waiter whose
      // condition has not changed.
      changed_.notify_all();
      changed_.wait(lock, [this] { return !hold_; });
      return net::empty_response(http::status::ok);
    };
    router.get("/start-worker", record);
    router.get("/stop-worker", record);
    // The server is built before the thread starts, because run() on an io_context without work
    // returns at once. It sits in an optional because the router has to be complete before it is
    // moved in.
    server_.emplace(loop_, std::move(router), net::ServerOptions{});
    thread_ = std::thread([this] { loop_.run(); });
  }
  // Releasing comes first: a handler still waiting on hold_ would never return, and the shutdown
  // behind it could not finish. After the join no other thread runs this loop, so the members can
  // go.
  ~FakeHost() {
    release();
    server_->stop();
    loop_.stop();
    thread_.join();
  }
  int port() const { return server_->port(); }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // `count` is the total since construction, not the number of new calls. The predicate is tested
  // before the first sleep, so calls that came earlier count: after one start, waiting for 2 means
  // waiting for the next call. Returns false when the limit passes first.
  bool wait_for_calls(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return calls_.size() >= count; });
  }
  // Applies to requests that reach the handler from now on; each is logged and then waits. Nobody
  // waits for hold_ to become true, so no notification is needed.
  void hold() {
    std::lock_guard lock(mutex_);
    hold_ = true;
  }
  // Lets all held handlers answer. With none held it changes nothing, which is why TearDown() and
  // the destructor can both call it without asking.
  void release() {
    std::lock_guard lock(mutex_);
    hold_ = false;
    changed_.notify_all();
  }

 private:
  net::asio::io_context loop_;
  std::optional<net::Server> server_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Targets in order of arrival. Guarded by mutex_ like hold_; calls() therefore hands out a copy,
  // not a reference.
  std::vector<std::string> calls_;
  bool hold_ = false;
};

// Gives each test its own Redis, folder tree and fake host, and runs the app on a second thread
// while the test body acts as its client. A test first sets the limits it cares about or lays out
// files, then calls start(), which copies the settings into the configuration; a change made after
// that has no effect.
class Api : public ::testing::Test {
 protected:
  testkit::RedisServer redis;
  testkit::TempDir dir{"bexlo-api"};
  FakeHost host;
  // 4 GiB, that is 2^32 bytes, one more than a 32-bit number can hold. Tests of the limit lower it
  // so that they need not send that much.
  std::uint64_t upload_limit = 4294967296ULL;
  // Taken from a default Config, so tests that leave it alone run with the app's own default cap.
  std::size_t field_limit = orchestrator::Config{}.max_field_bytes;
  std::chrono::milliseconds monitor_poll = 50ms;
  net::asio::io_context loop;
  std::unique_ptr<orchestrator::App> app;
  std::thread thread;

  fs::path inputs() const { return dir / "shared" / "inputs"; }
  fs::path outputs() const { return dir / "shared" / "outputs"; }
  fs::path frontend() const { return dir / "frontend"; }

  // Not part of a SetUp(), because many tests must prepare settings, files or a mount first. Call
  // it once per test: assigning to a std::thread that is still running ends the process.
  void start() {
    orchestrator::Config config;
    config.listen_address = "127.0.0.1";
    // Port 0 lets the system pick a free one, so test runs side by side do not collide. The
    // clients ask app->port() for the real number.
    config.port = 0;
    config.inputs = inputs();
    config.outputs = outputs();
    config.frontend = frontend();
    config.max_upload_bytes = upload_limit;
    config.max_field_bytes = field_limit;
    config.broker_url = redis.url();
    config.result_url = redis.url();
    // Together with the port below, this sends the app's worker control calls to FakeHost on this
    // machine. The port is known by now because host was constructed with the fixture.
    config.engine_host_names = {"127.0.0.1"};
    config.host_control_port = host.port();
    // Short enough to wait for in a test. The pauses that prove no further stop comes, 500 and 600
    // ms, are deliberately longer than this delay.
    config.timing.stop_delay = 300ms;
    config.timing.poll_interval = monitor_poll;
    // Tasks sent here stay queued (no worker takes them): the periodic check
    // for waiting tasks would add wake-ups that the tests count.
    config.timing.backlog_interval = 1h;
    // The app is built and started on the test's thread, before a second thread runs the loop, so
    // these two calls never overlap with a handler.
    app = std::make_unique<orchestrator::App>(loop, config);
    app->start();
    thread = std::thread([this] { loop.run(); });
  }
  // Also runs after a failed ASSERT or a skip, so there may be no app yet; the thread was then
  // never started either and must not be joined.
  void TearDown() override {
    if (!app) return;
    // A test may end while the fake host still holds a call; it is let go before the app that made
    // the call shuts down.
    host.release();
    // stop() is posted so that it runs on the loop's own thread, not beside a handler. The pause
    // gives it time to run, because loop.stop() leaves whatever is still queued undone.
    net::asio::post(loop, [this] { app->stop(); });
    std::this_thread::sleep_for(50ms);
    loop.stop();
    // The join comes before the reset: until run() has returned, a handler could still use the
    // app.
    thread.join();
    app.reset();
  }

  // Needs start() first, for the port. The method can be changed so that the same helper sends
  // OPTIONS preflights.
  net::ClientResponse get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {},
                          http::verb method = http::verb::get) {
    net::ClientRequest request;
    request.method = method;
    request.port = app->port();
    request.target = target;
    request.headers = std::move(headers);
    return net::http_request(request);
  }
  net::ClientResponse post(const std::string& target, const net::MultipartBody& form,
                           std::vector<std::pair<std::string, std::string>> headers = {}) {
    net::ClientRequest request;
    request.method = http::verb::post;
    request.port = app->port();
    request.target = target;
    request.headers = std::move(headers);
    return net::http_request(request, form);
  }
  // LLEN answers 0 for a key that does not exist, so a queue never used counts as empty. The
  // parameter shares its name with the namespace, yet queue::queue_key still resolves: a name
  // before :: is looked up among namespaces and types only.
  std::size_t queued(const std::string& queue) { return std::stoul(redis.cli({"LLEN", queue::queue_key(queue)})); }
  // Reads index 0, the head of the list. The tests depend on new messages being put in at that
  // end, since several cases share one queue and each wants its own message, the latest. Check for
  // a 200 before calling this; an empty queue has no message to parse.
  queue::TaskMessage last_message(const std::string& queue) {
    return queue::TaskMessage::from_text(redis.cli({"LINDEX", queue::queue_key(queue), "0"}));
  }
  std::string stored(const std::string& name) { return testkit::read_file(inputs() / name); }
};

// One file part of a form. An absent filename is not the same as an empty one: without it the
// server takes the part for a plain field, whatever type it declares.
struct Upload {
  std::string field;
  std::optional<std::string> filename;
  std::string content_type;
  std::string bytes;
};
struct Text {
  std::string field, value;
};

// Keeps the order of the lists, files before texts. The merge case relies on this: its three parts
// are all called "files", and only their order tells which becomes ID_0, ID_1 and ID_2.
net::MultipartBody form(const std::vector<Upload>& files, const std::vector<Text>& texts = {}) {
  net::MultipartBody body;
  for (const auto& f : files) body.file(f.field, f.filename, f.content_type, f.bytes);
  for (const auto& t : texts) body.field(t.field, t.value);
  return body;
}

// Writes `bytes` on a fresh connection, half-closes it when asked, and
// returns what the server sent until it closed (or 10 s passed).
std::string raw_exchange(std::uint16_t port, const std::string& bytes, bool half_close = false) {
  // A bare socket, since these tests need to send bytes that no proper HTTP client would produce.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Makes a recv() that gets nothing for 10 seconds fail, so a server that neither answers nor
  // closes cannot hang the test. The limit counts anew for each recv().
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string answer;
  // When the connection fails the result is the empty string, the same as for a server that closes
  // without a word.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    // send() may take only part of the bytes, hence the loop. An error just ends the sending: the
    // server may refuse and close before it has read everything, as with oversized headers, and
    // its answer is still worth reading.
    for (std::size_t sent = 0; sent < bytes.size();) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error return; the default
      // SIGPIPE would kill the whole test process.
      const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    // Closes only the sending direction. The server sees the request end in the middle, while this
    // side can still receive an answer.
    if (half_close) ::shutdown(fd, SHUT_WR);
    char buffer[4096];
    // 0 means the server closed, a negative value an error or the receive limit. Both end the
    // loop, and what arrived before is kept.
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

// Tests the condition before looking at the clock, so it runs at least once and once more after
// the last sleep. The limit does not interrupt the condition itself: one that makes a slow request
// can push the return past the deadline.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Every UUID becomes the same "ID", for example "crop_<uuid>_photo.JPG" becomes
// "crop_ID_photo.JPG". Two different ids look alike afterwards, so whether ids match has to be
// checked on the original strings.
std::string strip_id(std::string name) { return std::regex_replace(name, std::regex(kUuid), "ID"); }

// Posts one form per case, then reads the newest message of the expected queue and follows the
// file names in it back to the stored bytes. This shows that answer, message and disk agree. No
// worker runs, so the messages stay where they can be read.
TEST_F(Api, EveryRouteQueuesItsTaskWithItsArguments) {
  start();
  struct Case {
    std::string path;
    std::vector<Upload> files;
    std::vector<Text> texts;
    std::string task, queue;
    // The message's args and kwargs with every UUID replaced by "ID" and
    // paths to the inputs folder by "IN/".
    std::string args, kwargs;
    // Set for the routes that answer with the task_id alone, without the "status" field.
    bool id_only = false;
  };
  // Two dots and capitals on purpose. Only the part after the last dot is taken as the extension,
  // and most routes keep its case ("ID.PDF"), while pdf2ppt, split-pdf and delete-pdf-pages store
  // a fixed "ID.pdf".
  const Upload pdf{"file", "Report.Final.PDF", "application/pdf", "%PDF-1.4 one"};
  const Upload jpg{"file", "photo.JPG", "image/jpeg", "jpeg bytes"};
  // A name without an extension: video-translate stores it as "ID.mp4", video-compress as a bare
  // "ID".
  const Upload video{"file", "clip", "video/mp4", "video bytes"};
  // The expected arguments are compared as JSON text, so the order of keys and the kind of number
  // count: crop_y sent as "2" must arrive as 2.0, while target_width stays the integer 300. Fields
  // a case leaves out show the route's defaults, such as "Auto" for the transcription language or
  // 50.0 for the logo's centre.
  const Case cases[] = {
      {"/tasks/ocr", {{"file", "scan", "image/png", "p"}}, {}, "ocr.process", "ocr_q", R"(["ID"])", "{}"},
      {"/tasks/image-edit", {jpg}, {}, "image_edit.remove_background", "image_edit_q", R"(["ID.JPG"])", "{}"},
      {"/tasks/upscale", {jpg}, {}, "upscale.process", "upscale_q", R"(["ID.JPG"])", "{}"},
      {"/tasks/pdf2word", {pdf}, {}, "pdf2word.process", "pdf2word_q", R"(["ID.PDF"])", "{}"},
      {"/tasks/ppt2pdf", {{"file", "deck.PPTX", "", "x"}}, {}, "ppt2pdf.process", "ppt2pdf_q", R"(["ID.PPTX"])", "{}"},
      {"/tasks/pdf2ppt", {pdf}, {}, "pdf2ppt.process", "ppt2pdf_q", R"(["ID.pdf"])", "{}"},
      {"/tasks/compress-pdf",
       {pdf},
       {},
       "compress_pdf_task",
       "compress_pdf_q",
       "[]",
       R"({"filename":"ID.PDF","quality":"extreme"})"},
      {"/tasks/webp-convert",
       {{"file", "a.webp", "image/webp", "w"}},
       {{"format", "png"}},
       "webp_convert.process",
       "webp_q",
       "[]",
       R"({"filename":"ID.webp","target_format":"png"})"},
      {"/tasks/image2pdf", {jpg}, {}, "image_edit.image_to_pdf", "image_edit_q", R"(["ID.JPG"])", "{}"},
      {"/tasks/image-convert",
       {jpg},
       {{"conversion_direction", "jpg_to_png"}},
       "image_edit.convert_format",
       "image_edit_q",
       R"(["ID.JPG","jpg_to_png"])",
       "{}"},
      {"/tasks/analyze-image", {jpg}, {}, "vision.analyze_image", "vision_q", R"(["ID.JPG","Turkish"])", "{}"},
      {"/api/vision",
       {jpg},
       {{"prompt", "What is this?"}},
       "vision.analyze_image",
       "vision_q",
       R"(["ID.JPG","What is this?"])",
       "{}",
       true},
      {"/tasks/crop-resize",
       {jpg},
       {{"crop_x", "1.5"},
        {"crop_y", "2"},
        {"crop_width", "30"},
        {"crop_height", "40"},
        {"target_width", "300"},
        {"target_height", "400"}},
       "image_edit.crop_and_resize",
       "image_edit_q",
       "[]",
       R"({"filename":"crop_ID_photo.JPG","crop_x":1.5,"crop_y":2.0,"crop_width":30.0,"crop_height":40.0,"target_width":300,"target_height":400})",
       true},
      {"/tasks/blur", {jpg}, {}, "blur_task", "blur_q", R"(["IN/ID.JPG"])", "{}"},
      {"/api/kvkk-redact",
       {{"file", "../../secret/ evil name.pdf ", "application/pdf", "k"}},
       {},
       "kvkk_redactor_task",
       "kvkk_redactor_q",
       R"(["IN/ID_evil name.pdf",null])",
       "{}"},
      {"/api/kvkk-redact",
       {{"file", "   ", "application/pdf", "k"}},
       {{"options", R"({"tc":true})"}},
       "kvkk_redactor_task",
       "kvkk_redactor_q",
       R"(["IN/ID_upload.bin","{\"tc\":true}"])",
       "{}"},
      {"/tasks/transcribe",
       {{"file", "talk.mp3", "audio/mpeg", "a"}},
       {},
       "transcribe.process",
       "whisper_q",
       "[]",
       R"({"filename":"ID.mp3","language":"Auto"})"},
      {"/tasks/translate-document",
       {pdf},
       {{"source_language", "en"}, {"target_language", "tr"}},
       "translate_document.process",
       "translate_document_q",
       "[]",
       R"({"task_id":"ID","source_language":"en","target_language":"tr","source_filename":"ID.PDF"})"},
      {"/tasks/video-compress", {video}, {}, "video_compress.process", "video_compress_q", R"(["ID"])", "{}"},
      {"/tasks/video-translate",
       {video},
       {},
       "video_translate.process",
       "video_translate_q",
       "[]",
       R"({"filename":"ID.mp4","target_lang":"tr","output_type":"soft"})"},
      {"/tasks/delete-pdf-pages",
       {pdf},
       {{"pages_to_delete", "2, 4-6"}},
       "delete_pdf_pages.process",
       "split_pdf_q",
       "[]",
       R"({"task_id":"ID","file_name":"ID.pdf","pages_to_delete_str":"2, 4-6"})"},
      {"/tasks/split-pdf",
       {pdf},
       {{"split_pages", "3, ,7"}},
       "split_pdf.process",
       "split_pdf_q",
       "[]",
       R"({"task_id":"ID","file_name":"ID.pdf","split_points":[3,7],"original_name":"Report.Final.PDF"})"},
      {"/tasks/split-pdf",
       {pdf},
       {{"split_pages", "0,99"}},
       "split_pdf.process",
       "split_pdf_q",
       "[]",
       R"({"task_id":"ID","file_name":"ID.pdf","split_points":[0,99],"original_name":"Report.Final.PDF"})"},
      {"/tasks/merge-pdf",
       {{"files", "a.PDF", "application/pdf", "A"}, {"files", "b.pdf", "", "B"}, {"files", "c.pdf", "", "C"}},
       {},
       "merge_pdf.process",
       "merge_pdf_q",
       "[]",
       R"({"task_id":"ID","file_names":["ID_0.pdf","ID_1.pdf","ID_2.pdf"]})"},
      {"/tasks/inpaint",
       {{"file", "room", "image/jpeg", "I"}, {"mask", "mask", "image/png", "M"}},
       {},
       "inpaint_task",
       "inpaint_q",
       "[]",
       R"({"image_filename":"inpaint_ID_img.jpg","mask_filename":"inpaint_ID_mask.png"})"},
      {"/tasks/logo-watermark",
       {{"main_img", "main.png", "image/png", "M"}, {"logo_img", "logo", "image/png", "L"}},
       {{"rotation_degree", "12.5"}},
       "logo_watermark.process",
       "logo_watermark_q",
       "[]",
       R"({"main_img_filename":"ID_main.png","logo_img_filename":"ID_logo.png","center_x_percent":50.0,"center_y_percent":50.0,"logo_width_percent":20.0,"rotation_degree":12.5,"remove_white_bg":false})"},
      {"/tasks/video-concat",
       {{"file_main", "talk.mp4", "video/mp4", "V"}, {"file_outro", "dir/outro.mov", "video/quicktime", "O"}},
       {},
       "video.concat",
       "video_compress_q",
       "[]",
       R"({"main_filename":"concat_main_ID_talk.mp4","outro_filename":"concat_outro_ID_outro.mov"})",
       true},
      {"/tasks/translate-text",
       {},
       {{"text", "Merhaba"}, {"source_language", "tr"}, {"target_language", "en"}},
       "translate_text.process",
       "translate_document_q",
       "[]",
       R"({"raw_text":"Merhaba","source_language":"tr","target_language":"en"})"},
      {"/tasks/text2markdown",
       {},
       {{"text", "# x"}},
       "text2markdown.process",
       "summarize_q",
       "[]",
       R"({"raw_text":"# x","api_key":null})"},
      {"/tasks/text2excel",
       {},
       {{"text", "a,b"}},
       "text2excel.process",
       "excel_q",
       "[]",
       R"({"task_id":"ID","raw_text":"a,b"})"},
      {"/tasks/table_generator",
       {},
       {{"text", "a table"}},
       "table_generator.process",
       "table_generator_q",
       "[]",
       R"({"task_id":"ID","prompt":"a table"})"},
      {"/tasks/content-tracker",
       {},
       {{"query", "news"}},
       "content_tracker.process",
       "content_tracker_q",
       "[]",
       R"({"task_id":"ID","query":"news"})"},
      {"/tasks/summarize",
       {},
       {{"text", "long text"}},
       "summarize.process",
       "summarize_q",
       "[]",
       R"({"filename":null,"raw_text":"long text","api_key":null,"summary_language":"Auto Detect"})"},
      {"/tasks/summarize",
       {{"file", "doc.txt", "text/plain", "T"}},
       {{"api_key", "k"}},
       "summarize.process",
       "summarize_q",
       "[]",
       R"({"filename":"ID.txt","raw_text":null,"api_key":"k","summary_language":"Auto Detect"})"},
      {"/tasks/md2word",
       {},
       {{"text", "# t"}},
       "md2word_task",
       "md2word_q",
       "[]",
       R"({"filename":null,"raw_text":"# t"})"},
      {"/tasks/tts",
       {{"file", "speech.txt", "text/plain", "S"}},
       {},
       "tts.process",
       "tts_q",
       "[]",
       R"j({"filename":"ID.txt","voice_name":"Ahmet (Turkish - Male)","raw_text":null})j"},
  };
  // Both sets gather over all cases: file_ids to catch an id given out twice, stored_now to
  // compare with the whole inputs folder at the end.
  std::set<std::string> file_ids;
  std::set<std::string> stored_now;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto answer = post(c.path, form(c.files, c.texts));
    ASSERT_EQ(answer.status, 200u) << answer.body;
    const Json body = answer.json();
    ASSERT_TRUE(body["task_id"].is_string());
    EXPECT_TRUE(std::regex_match(body["task_id"].get<std::string>(), std::regex(kUuid)));
    EXPECT_EQ(body.contains("status"), !c.id_only);
    if (!c.id_only) {
      EXPECT_EQ(body["status"], "Task enqueued");
    }

    const auto message = last_message(c.queue);
    // The id in the answer must be the message's own id, because clients later ask for the task
    // under it.
    EXPECT_EQ(message.id, body["task_id"]);
    EXPECT_EQ(message.task, c.task);
    // Serves twice: as the pattern that turns full paths into "IN/" and as the plain prefix cut
    // off the names below. Only positional arguments are treated this way, since the cases with
    // full paths, blur and kvkk-redact, pass them there.
    const std::string in = inputs().string() + "/";
    EXPECT_EQ(std::regex_replace(strip_id(message.args.dump()), std::regex(in), "IN/"), c.args);
    EXPECT_EQ(strip_id(message.kwargs.dump()), c.kwargs);

    // The stored files, as the task names them, in the order the route
    // lists them: each must hold the bytes sent in its own field.
    std::vector<std::string> names;
    // Where a task has positional arguments the first one names the file. Text routes have an
    // empty list and add nothing here.
    if (!message.args.empty() && message.args[0].is_string()) names.push_back(message.args[0]);
    // The order of these keys is part of the check. It matches the order of uploads in the cases,
    // image before mask and main before logo, so names[i] belongs to files[i], and a route that
    // swapped two files would fail on their bytes. A null filename, as in a text-only summary, is
    // skipped.
    for (const char* key : {"filename", "file_name", "source_filename", "image_filename", "mask_filename",
                            "main_img_filename", "logo_img_filename", "main_filename", "outro_filename"}) {
      if (message.kwargs.contains(key) && message.kwargs[key].is_string()) names.push_back(message.kwargs[key]);
    }
    if (message.kwargs.contains("file_names"))
      for (const auto& n : message.kwargs["file_names"]) names.push_back(n);
    // An ASSERT, because the loop below indexes c.files by the position in names. Text routes pass
    // with 0 on both sides.
    ASSERT_EQ(names.size(), c.files.size()) << "one stored name per upload";
    for (std::size_t i = 0; i < names.size(); ++i) {
      std::string name = names[i];
      if (name.starts_with(in)) name = name.substr(in.size());
      // True only if the name has no folder part. The case "../../secret/ evil name.pdf " tests
      // this: it must come out as "ID_evil name.pdf", directly in the inputs folder.
      EXPECT_EQ(fs::path(name).filename().string(), name) << "stored in the inputs folder itself";
      ASSERT_TRUE(fs::is_regular_file(inputs() / name)) << name;
      EXPECT_EQ(stored(name), c.files[i].bytes) << name << " holds the upload of " << c.files[i].field;
      stored_now.insert(name);
    }

    // The file id names the outputs; it is the request's own, never the task id.
    if (message.kwargs.contains("task_id")) {
      const std::string file_id = message.kwargs["task_id"];
      EXPECT_TRUE(std::regex_match(file_id, std::regex(kUuid))) << file_id;
      EXPECT_NE(file_id, message.id);
      // Looks for the id inside the name, since some routes add to it: "ID_0.pdf" for a merge.
      for (const auto& name : names) EXPECT_TRUE(name.find(file_id) != std::string::npos) << name;
      EXPECT_TRUE(file_ids.insert(file_id).second) << "a fresh file id per request";
    }
  }
  // Compares the folder as a whole, so a stray extra file fails the test even though no message
  // mentions it.
  std::set<std::string> in_folder;
  for (const auto& entry : fs::directory_iterator(inputs())) in_folder.insert(entry.path().filename().string());
  EXPECT_EQ(in_folder, stored_now) << "nothing stored but the uploads the tasks name";
  EXPECT_TRUE(fs::is_empty(dir / "shared" / ".uploads")) << "no spool file stays behind";
}

// Many of these requests break a rule that another check would also catch, so the expected answer
// fixes which check speaks first. At the end neither the inputs folder nor the sampled queues may
// hold anything.
TEST_F(Api, RefusalsComeInTheirOrderWithTheirMessages) {
  start();
  struct Case {
    std::string path;
    std::vector<Upload> files;
    std::vector<Text> texts;
    unsigned status;
    std::string body;  // exact, or for 422 the offending fields
  };
  const Upload pdf{"file", "a.pdf", "application/pdf", "x"};
  // Some cases pin details. A .doc with split_pages "a" hears about the file type, so that check
  // precedes the parsing of pages. The list 1,2,3,4,5,5,5,8,9,10 has ten entries but only eight
  // different ones and is refused, so repeats count towards the nine. Merging is tried with 1 and
  // 11 files, just outside the range of 2 to 10.
  const Case cases[] = {
      {"/tasks/ppt2pdf", {{"file", "a.key", "", "x"}}, {}, 400, R"({"detail":"Only PPT or PPTX files are supported"})"},
      {"/tasks/pdf2ppt",
       {{"file", "a.PDF.doc", "application/pdf", "x"}},
       {},
       400,
       R"({"detail":"Only PDF files are supported"})"},
      // Without a file name a part is a plain field, whatever type it declares: no file.
      {"/tasks/pdf2ppt", {{"file", std::nullopt, "application/pdf", "x"}}, {}, 422, "file"},
      {"/tasks/compress-pdf",
       {{"file", "a.txt", "", "x"}},
       {},
       400,
       R"({"detail":"Only PDF files are supported for compression."})"},
      {"/tasks/webp-convert",
       {{"file", "a.png", "", "x"}},
       {{"format", "png"}},
       400,
       R"({"detail":"Only WebP files are supported"})"},
      {"/tasks/image2pdf",
       {{"file", "a.png", "application/octet-stream", "x"}},
       {},
       400,
       R"({"detail":"Only image files are supported"})"},
      {"/tasks/video-translate",
       {{"file", "a.mp4", "audio/mp4", "x"}},
       {},
       400,
       R"({"detail":"Only video files are supported."})"},
      {"/tasks/translate-document",
       {{"file", "a.docx", "", "x"}},
       {{"source_language", "en"}, {"target_language", "tr"}},
       400,
       R"({"detail":"Only PDF files are supported for layout translation."})"},
      {"/tasks/delete-pdf-pages",
       {{"file", "a.doc", "", "x"}},
       {{"pages_to_delete", "1"}},
       400,
       R"({"detail":"Only PDF files are supported."})"},
      {"/tasks/split-pdf",
       {{"file", "a.doc", "", "x"}},
       {{"split_pages", "a"}},
       400,
       R"({"detail":"Only PDF files are supported for splitting."})"},
      {"/tasks/split-pdf",
       {pdf},
       {{"split_pages", "5,a"}},
       400,
       R"({"detail":"Invalid split pages format. Please provide comma separated numbers."})"},
      {"/tasks/split-pdf",
       {pdf},
       {{"split_pages", "1,2,3,4,5,5,5,8,9,10"}},
       400,
       R"({"detail":"Maximum 10 parts (9 split points) allowed."})"},
      {"/tasks/merge-pdf",
       {{"files", "a.pdf", "", "x"}},
       {},
       400,
       R"({"detail":"Please provide between 2 and 10 PDF files."})"},
      {"/tasks/merge-pdf",
       std::vector<Upload>(11, {"files", "a.pdf", "", "x"}),
       {},
       400,
       R"({"detail":"Please provide between 2 and 10 PDF files."})"},
      {"/tasks/merge-pdf",
       {{"files", "a.pdf", "", "x"}, {"files", "b.txt", "", "x"}},
       {},
       400,
       R"({"detail":"Only PDF files are supported for merging."})"},
      {"/tasks/logo-watermark",
       {{"main_img", "m.png", "image/png", "x"}, {"logo_img", "l.png", "text/plain", "x"}},
       {},
       400,
       R"({"detail":"Only image files are supported."})"},
      {"/tasks/summarize", {}, {}, 400, R"({"detail":"Either file or text must be provided"})"},
      {"/tasks/md2word", {}, {{"text", ""}}, 400, R"({"detail":"Either file or text must be provided"})"},
      {"/tasks/tts",
       {{"file", "", "", ""}},
       {{"text", ""}},
       400,
       R"({"detail":"Either file or text must be provided"})"},
      {"/tasks/ocr", {}, {}, 422, "file"},
      {"/tasks/webp-convert", {{"file", "a.webp", "", "x"}}, {}, 422, "format"},
      {"/tasks/crop-resize",
       {},
       {{"crop_x", "left"}, {"crop_y", "1"}, {"target_width", "2.5"}},
       422,
       "file,crop_x,crop_width,crop_height,target_width,target_height"},
      {"/tasks/logo-watermark",
       {{"main_img", "m.png", "image/png", "x"}, {"logo_img", "l.png", "image/png", "x"}},
       {{"rotation_degree", "a lot"}, {"remove_white_bg", "maybe"}},
       422,
       "rotation_degree,remove_white_bg"},
      {"/tasks/translate-text", {}, {{"text", "x"}}, 422, "source_language,target_language"},
  };
  for (const auto& c : cases) {
    // The body is part of the trace because several cases share a path.
    SCOPED_TRACE(c.path + " " + c.body);
    auto answer = post(c.path, form(c.files, c.texts));
    EXPECT_EQ(answer.status, c.status) << answer.body;
    // A 422 lists all offending fields at once, in a fixed order. In the crop-resize case crop_y
    // is missing from the list because "1" is valid, while target_width is on it because "2.5" is
    // not an integer.
    if (c.status == 422) {
      std::string fields;
      const Json body = answer.json();
      for (const auto& problem : body["detail"]) {
        if (!fields.empty()) fields += ",";
        // loc is a pair of where the value was looked for and its name; index 1 is the name.
        fields += problem["loc"][1].get<std::string>();
      }
      EXPECT_EQ(fields, c.body);
    } else {
      EXPECT_EQ(answer.body, c.body);
    }
  }
  EXPECT_TRUE(fs::is_empty(inputs())) << "nothing is stored before every check passed";
  for (const auto& queue : {"ppt2pdf_q", "split_pdf_q", "merge_pdf_q", "summarize_q"})
    EXPECT_EQ(redis.cli({"LLEN", queue::queue_key(queue)}), "0") << queue;
}

// The limit concerns the file's own bytes. Exactly 1000 pass although boundaries and part headers
// make the request body longer than that; 1001 are refused.
TEST_F(Api, UploadOfExactlyTheLimitPassesAndOneByteMoreLeavesNothing) {
  // Has to be set before start(), which copies it into the configuration.
  upload_limit = 1000;
  start();
  auto fits = post("/tasks/ocr", form({{"file", "scan.png", "image/png", std::string(1000, 'x')}}));
  ASSERT_EQ(fits.status, 200u) << fits.body;
  const auto stored_name = last_message("ocr_q").args[0].get<std::string>();
  EXPECT_EQ(fs::file_size(inputs() / stored_name), 1000u);

  auto over = post("/tasks/ocr", form({{"file", "scan.png", "image/png", std::string(1001, 'x')}}));
  EXPECT_EQ(over.status, 413u);
  EXPECT_EQ(over.body, R"({"detail":"upload is too large"})");
  // The limit is applied while the form is read, so it comes before the
  // route's own checks: a text file sent to a PDF route hears 413, not 400.
  auto early = post("/tasks/compress-pdf", form({{"file", "notes.txt", "text/plain", std::string(1001, 'x')}}));
  EXPECT_EQ(early.status, 413u);
  EXPECT_EQ(early.body, R"({"detail":"upload is too large"})");
  // The one file left is the accepted upload; neither refused request added another. The
  // default-constructed iterator marks the end of the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(inputs()), fs::directory_iterator()), 1);
  EXPECT_TRUE(fs::is_empty(dir / "shared" / ".uploads"));
  EXPECT_EQ(redis.cli({"LLEN", queue::queue_key("ocr_q")}), "1");
}

// As with uploads, the cap itself passes and one byte more gets 413, with a message that names the
// text field and not the upload.
TEST_F(Api, TextFieldsHaveTheirOwnCap) {
  field_limit = 1000;
  start();
  const std::string fits(1000, 'a');
  auto accepted =
      post("/tasks/translate-text", form({}, {{"text", fits}, {"source_language", "tr"}, {"target_language", "en"}}));
  ASSERT_EQ(accepted.status, 200u) << accepted.body;
  EXPECT_EQ(last_message("translate_document_q").kwargs["raw_text"], fits);
  auto refused = post("/tasks/translate-text",
                      form({}, {{"text", fits + "a"}, {"source_language", "tr"}, {"target_language", "en"}}));
  EXPECT_EQ(refused.status, 413u);
  EXPECT_EQ(refused.body, R"({"detail":"text field is too large"})");
  // Many fields each under the cap still cannot add up to much.
  net::MultipartBody many;
  // 2000 fields of 900 bytes come to 1.8 million bytes, each field below the cap of 1000. The form
  // also lacks the fields the route requires, so a 413 and not a 422 shows that size is judged
  // before the fields are checked.
  for (int i = 0; i < 2000; ++i) many.field("f" + std::to_string(i), std::string(900, 'b'));
  EXPECT_EQ(post("/tasks/translate-text", many).status, 413u);
  EXPECT_EQ(queued("translate_document_q"), 1u);
}

// The first two numbers in statm are the total and the resident size, counted in pages: 2560
// resident pages of 4096 bytes are 10 MiB. If the file cannot be read both stay 0. The figure
// covers the whole process, which here means server and clients together.
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Large text fields are held while their request lasts, not after.
TEST_F(Api, MemoryOfLargeTextFieldsGoesBackWhenTheRequestsEnd) {
  start();
  const std::string text(4 * 1024 * 1024 - 1, 't');  // as large as a field may be
  // Atomic because twelve client threads count on it. The threads only count; the check is made on
  // the test's thread after they have been joined.
  std::atomic<int> accepted = 0;
  // Returns only when all twelve clients have their answers and have ended, so the second
  // measurement is not taken while a request is still being answered.
  auto burst = [&] {
    std::vector<std::thread> clients;
    for (int i = 0; i < 12; ++i) {
      clients.emplace_back([&] {
        auto answer = post("/tasks/translate-text",
                           form({}, {{"text", text}, {"source_language", "tr"}, {"target_language", "en"}}));
        if (answer.status == 200) ++accepted;
      });
    }
    for (auto& client : clients) client.join();
  };
  // Measured after `text` was built, so its 4 MiB are in both figures and do not show up as
  // growth.
  const std::size_t before = resident_bytes();
  burst();
  const std::size_t after = resident_bytes();
  EXPECT_EQ(accepted, 12);
  // The burst held some 48 MB of fields on the server and as much again in
  // the task messages; kept in the heap after it, that would all stay.
  EXPECT_LT(after, before + 32 * 1024 * 1024)
      << "before " << before / 1048576 << " MiB, after " << after / 1048576 << " MiB";
}

// What makes a part a file is its filename, not its Content-Type. Both forms send text with a
// declared type and no filename, and it must reach the task as a field value.
TEST_F(Api, FieldsThatDeclareATypeAreStillFields) {
  start();
  net::MultipartBody redact;
  redact.file("file", "form.pdf", "application/pdf", "K");
  redact.file("options", std::nullopt, "application/json", R"({"tc":true})");
  auto answer = post("/api/kvkk-redact", redact);
  ASSERT_EQ(answer.status, 200u) << answer.body;
  // The options travel on as the string that was sent; they are not parsed into a JSON object.
  EXPECT_EQ(last_message("kvkk_redactor_q").args[1], R"({"tc":true})");

  net::MultipartBody summary;
  summary.file("text", std::nullopt, "text/markdown", "# hello");
  answer = post("/tasks/summarize", summary);
  ASSERT_EQ(answer.status, 200u) << answer.body;
  EXPECT_EQ(last_message("summarize_q").kwargs["raw_text"], "# hello");
  // A null filename proves that the route took the text branch and did not store the part as a
  // file.
  EXPECT_EQ(last_message("summarize_q").kwargs["filename"], nullptr);
}

// Each byte that is not valid UTF-8 becomes U+FFFD, the three bytes EF BF BD, so FF FE turns into
// two of them. NUL, control characters, DEL and C2 9B, which encodes the control character U+009B,
// are dropped. The message is JSON and the worker opens the file by the name in it, so disk and
// message must carry the same bytes.
TEST_F(Api, ClientFileNamesAreMadeValidBeforeStoringAndSending) {
  start();
  using namespace std::string_literals;
  struct Case {
    std::string route, name, stored;  // the stored name with the file id as "ID"
  };
  // Some literals are split because a hex escape swallows all hex digits that follow: the "f" of
  // "form" would otherwise join \xfe. The s suffix keeps the text after a NUL, where a plain
  // literal would end.
  const Case cases[] = {
      {"/api/kvkk-redact",
       "\xff\xfe"
       "form.pdf",
       "ID_\xEF\xBF\xBD\xEF\xBF\xBD"
       "form.pdf"},
      {"/api/kvkk-redact", "a\0b.pdf"s, "ID_ab.pdf"},
      {"/api/kvkk-redact", "ctl\x01\x1f\x7f\xc2\x9b.pdf", "ID_ctl.pdf"},
      {"/tasks/ocr", "scan.\xff", "ID.\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route + " " + c.stored);
    auto answer = post(c.route, form({{"file", c.name, "application/pdf", "bytes of " + c.stored}}));
    ASSERT_EQ(answer.status, 200u) << answer.body;
    const auto message = last_message(c.route == "/tasks/ocr" ? "ocr_q" : "kvkk_redactor_q");
    // kvkk-redact sends a full path and ocr a bare name; filename() reduces both to the name in
    // the inputs folder.
    const std::string sent = fs::path(message.args[0].get<std::string>()).filename().string();
    EXPECT_EQ(strip_id(sent), c.stored);
    ASSERT_TRUE(fs::is_regular_file(inputs() / sent)) << "stored under the very name the task carries";
    EXPECT_EQ(stored(sent), "bytes of " + c.stored);
  }
  // Four cases, four files: no request replaced the file of an earlier one.
  EXPECT_EQ(std::distance(fs::directory_iterator(inputs()), fs::directory_iterator()), 4);
}

// The stem of a long name is shortened to fit 200 bytes, but an extension is not: one that is too
// long is refused with 400 and leaves neither a file nor a message.
TEST_F(Api, LongNamesAreCutByBytesKeepingTheirExtensionOr400) {
  start();
  // The letter takes two bytes in UTF-8, which sets bytes and letters apart: 150 letters would be
  // under a limit of 200, their 300 bytes are not. The second name has 300 one-byte letters, where
  // both counts agree.
  std::string letters;
  for (int i = 0; i < 150; ++i) letters += "ş";  // 300 bytes
  for (const std::string& name : {letters + ".pdf", std::string(300, 'r') + ".pdf"}) {
    SCOPED_TRACE(name.size());
    auto answer = post("/api/kvkk-redact", form({{"file", name, "application/pdf", "pdf bytes"}}));
    ASSERT_EQ(answer.status, 200u) << answer.body;
    const std::string sent = fs::path(last_message("kvkk_redactor_q").args[0].get<std::string>()).filename().string();
    EXPECT_LE(sent.size(), 200u);
    EXPECT_TRUE(sent.ends_with(".pdf")) << sent;
    EXPECT_EQ(stored(sent), "pdf bytes");
  }
  const std::size_t before = queued("ocr_q");
  // Here the long text follows the dot, so all 300 bytes belong to the extension, far above the 32
  // allowed.
  auto refused = post("/tasks/ocr", form({{"file", "scan." + letters, "image/png", "p"}}));
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(Json::parse(refused.body)["detail"], "The file name's extension is too long (at most 32 bytes).");
  EXPECT_EQ(refused.body.find(inputs().string()), std::string::npos) << "no server path in an answer";
  EXPECT_EQ(queued("ocr_q"), before);
  // Only the two shortened names are stored; the refused one left nothing.
  EXPECT_EQ(std::distance(fs::directory_iterator(inputs()), fs::directory_iterator()), 2);
}

// Two rules are at work. Host must be a name the server goes by, for every request; Origin, when a
// POST carries one, must be an address of the interface. A request without an Origin passes the
// second rule.
TEST_F(Api, OtherSitesAndReboundNamesCannotSubmitWork) {
  start();
  const std::string port = std::to_string(app->port());
  const auto upload = [] { return form({{"file", "scan.png", "image/png", "p"}}); };
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
  };
  const Case cases[] = {
      {{{"Origin", "http://evil.example"}}, 403},
      {{{"Origin", "null"}}, 403},
      {{{"Origin", "http://127.0.0.1:8189"}}, 403},
      {{{"Origin", "https://127.0.0.1:8188"}}, 403},
      {{{"Host", "evil.example:" + port}}, 403},
      {{{"Host", "evil.example:8188"}, {"Origin", "http://evil.example:8188"}}, 403},
      {{}, 200},                                                                 // a command-line client
      {{{"Origin", "http://127.0.0.1:8188"}, {"Host", "127.0.0.1:8188"}}, 200},  // the published address
      {{{"Origin", "http://localhost:8188"}, {"Host", "localhost:8188"}}, 200},
      {{{"Origin", "http://localhost:" + port}, {"Host", "localhost:" + port}}, 200},  // the server's own
  };
  // Grows only with a 200, so after each case the queue and the folder must hold exactly as many
  // entries as requests were accepted. A refusal that still queued or stored something shows up at
  // once.
  std::size_t accepted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers.empty() ? "no headers" : c.headers[0].second);
    auto answer = post("/tasks/ocr", upload(), c.headers);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (answer.status == 200) ++accepted;
    EXPECT_EQ(queued("ocr_q"), accepted);
    EXPECT_EQ(static_cast<std::size_t>(std::distance(fs::directory_iterator(inputs()), fs::directory_iterator())),
              accepted);
  }
  EXPECT_EQ(get("/health", {{"Host", "evil.example:" + port}}).status, 403u) << "a rebound name reads nothing";
  EXPECT_EQ(get("/health", {{"Origin", "http://evil.example"}}).status, 200u) << "reading needs no Origin rule";
  EXPECT_TRUE(fs::is_empty(dir / "shared" / ".uploads"));
}

// Requests broken in every way a client or an attacker can break them: each
// gets its answer (or, cut short, none), and none leaves a file anywhere.
TEST_F(Api, MalformedRequestsAreAnsweredAndLeaveNoFile) {
  // Each case is sent as raw bytes on a connection of its own. Afterwards the server must still
  // answer a probe, with no spool file, stored input or queued task left over.
  start();
  const std::string multipart = "Content-Type: multipart/form-data; boundary=b\r\n";
  // A complete file part for the boundary "b", but without the closing "--b--". Cases add that
  // line when they want a well-formed body and leave it out to test its absence.
  const std::string part = "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.png\"\r\n\r\nbytes\r\n";
  // Hides the fixture's post() in this test and only builds text. The Content-Length is always
  // right, so these cases fail for the fault they name and not for a wrong length. "Connection:
  // close" makes the server end the connection, so raw_exchange() need not wait out its limit.
  auto post = [&](const std::string& headers, const std::string& body) {
    return "POST /tasks/ocr HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  struct Case {
    std::string name, request;
    std::string status;  // the status line's code; "" for a client gone: no answer or a 400
    bool half_close = false;
  };
  // A 400 stands for a request that cannot be read, a 422 for one that can but lacks the file: a
  // body with only the closing boundary is a valid, empty form. The 71-character boundary is one
  // over the 70 that multipart allows. In the unknown route case, replace(5, 10) swaps
  // "/tasks/ocr", the ten characters after "POST ". The binary case gives its length, 11, because
  // its literal contains NUL bytes.
  const std::vector<Case> cases = {
      {"not HTTP", "THIS IS NOT HTTP\r\n\r\n", "400"},
      {"binary", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + "\r\n\r\n", "400"},
      {"no version", "GET /health\r\n\r\n", "400"},
      {"bad version", "GET /health HTTP/x.y\r\n\r\n", "400"},
      {"space in target", "GET /he alth HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "400"},
      {"header without colon", "GET /health HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n", "400"},
      {"space before colon", "GET /health HTTP/1.1\r\nHost : 127.0.0.1\r\n\r\n", "400"},
      {"NUL in a header", std::string("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX: a\0b\r\n\r\n", 47), "400"},
      {"headers too large", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX: " + std::string(20000, 'h') + "\r\n\r\n",
       "431"},
      {"bad length", "POST /tasks/ocr HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: abc\r\n\r\n", "400"},
      {"negative length", "POST /tasks/ocr HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: -1\r\n\r\n", "400"},
      {"two lengths", "POST /tasks/ocr HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
       "400"},
      {"length and chunked",
       "POST /tasks/ocr HTTP/1.1\r\nHost: 127.0.0.1\r\n" + multipart +
           "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "400"},
      {"bad chunk size",
       "POST /tasks/ocr HTTP/1.1\r\nHost: 127.0.0.1\r\n" + multipart + "Transfer-Encoding: chunked\r\n\r\nzz\r\n",
       "400"},
      {"unknown transfer coding",
       "POST /tasks/ocr HTTP/1.1\r\nHost: 127.0.0.1\r\n" + multipart + "Transfer-Encoding: gzip\r\n\r\n", "400"},
      {"no boundary", post("Content-Type: multipart/form-data\r\n", part + "--b--\r\n"), "400"},
      {"boundary too long", post("Content-Type: multipart/form-data; boundary=" + std::string(71, 'b') + "\r\n", ""),
       "400"},
      {"no closing boundary", post(multipart, part), "400"},
      {"no boundary in the body", post(multipart, "just bytes"), "400"},
      {"part without disposition", post(multipart, "--b\r\nContent-Type: image/png\r\n\r\nx\r\n--b--\r\n"), "400"},
      {"part without name", post(multipart, "--b\r\nContent-Disposition: form-data\r\n\r\nx\r\n--b--\r\n"), "400"},
      {"part not form-data", post(multipart, "--b\r\nContent-Disposition: attachment; name=file\r\n\r\nx\r\n--b--\r\n"),
       "400"},
      {"unclosed quote", post(multipart, "--b\r\nContent-Disposition: form-data; name=\"file\r\n\r\nx\r\n--b--\r\n"),
       "400"},
      {"two dispositions",
       post(multipart,
            "--b\r\nContent-Disposition: form-data; name=a\r\nContent-Disposition: form-data; name=b\r\n\r\n"
            "x\r\n--b--\r\n"),
       "400"},
      {"garbage after boundary", post(multipart, "--bXYZ\r\n" + part.substr(5) + "--b--\r\n"), "400"},
      {"empty multipart", post(multipart, ""), "400"},
      {"only the closing boundary", post(multipart, "--b--\r\n"), "422"},
      {"urlencoded instead", post("Content-Type: application/x-www-form-urlencoded\r\n", "file=a.png"), "422"},
      {"no content type", post("", part + "--b--\r\n"), "422"},
      {"wrong method", "DELETE /tasks/ocr HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", "405"},
      {"unknown method", "BREW /tasks/ocr HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", "405"},
      {"unknown route", post(multipart, part + "--b--\r\n").replace(5, 10, "/no/such/route"), "404"},
      {"body cut short",
       "POST /tasks/ocr HTTP/1.1\r\nHost: 127.0.0.1\r\n" + multipart + "Content-Length: 100000\r\n\r\n" + part, "",
       true},
      {"chunked body cut short",
       "POST /tasks/ocr HTTP/1.1\r\nHost: 127.0.0.1\r\n" + multipart + "Transfer-Encoding: chunked\r\n\r\n40\r\n" +
           part,
       "", true},
      {"headers cut short", "POST /tasks/ocr HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Le", "", true},
      {"HTTP/1.0 without Host", "GET /health HTTP/1.0\r\n\r\n", "200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = raw_exchange(app->port(), c.request, c.half_close);
    // The client has stopped sending in the middle of a request, so the server may close without
    // an answer or say 400; both are accepted.
    if (c.status.empty()) {
      EXPECT_TRUE(answer.empty() || answer.starts_with("HTTP/1.1 400 ")) << answer;
    } else {
      // "HTTP/1.1 400" is 12 characters long, with the code at positions 9 to 11. The check has to
      // stop the test on a shorter answer, because substr() throws when the start lies beyond the
      // end.
      ASSERT_GE(answer.size(), 12u) << answer;
      EXPECT_EQ(answer.substr(9, 3), c.status) << answer.substr(0, 200);
    }
  }
  EXPECT_EQ(get("/health").status, 200u);
  // Spool files go before the answer does, and a cut connection removes its own.
  EXPECT_TRUE(eventually([&] { return fs::is_empty(dir / "shared" / ".uploads"); }, 5s));
  EXPECT_TRUE(fs::is_empty(inputs()));
  EXPECT_EQ(queued("ocr_q"), 0u);
}

// Every way of spelling a step out of the served folders, at several
// depths, on every route that serves files: none reads a file outside them.
TEST_F(Api, NoTraversalReachesAFileOutsideTheServedFolders) {
  // vendor/lib really exists, so the prefixes start at different depths and the steps leave from a
  // folder the server does serve from.
  fs::create_directories(frontend() / "vendor" / "lib");
  testkit::write_file(frontend() / "index.html", "<title>bexlo</title>");
  testkit::write_file(dir / "secret.txt", "TOP-SECRET dir");
  testkit::write_file(dir / "shared" / "secret.txt", "TOP-SECRET shared");
  start();
  // Written after the start, next to where real uploads are stored: inputs and outputs share a
  // parent, so a single step from /outputs/ would reach it.
  testkit::write_file(inputs() / "secret.txt", "TOP-SECRET input");
  const std::vector<std::string> prefixes = {"/outputs/", "/vendor/", "/vendor/lib/", "/"};
  // Dots written plainly, percent-encoded once, encoded twice (%252e), as an overlong UTF-8 form
  // (%c0%ae), mixed with NUL, and some lookalikes. A server that decodes once too often, or checks
  // before it decodes, would let one of them through.
  const std::vector<std::string> steps = {"..",   "%2e%2e", "%2E%2E",       ".%2e",  "%2e.",  "%252e%252e",
                                          "....", "..;",    "%c0%ae%c0%ae", "..%00", ".%00.", "%u002e%u002e"};
  const std::vector<std::string> separators = {"/", "%2f", "%2F", "\\", "%5c", "//", "/./", "%252f"};
  // The targets match the planted files at several depths. From outputs one step up leads to
  // shared/secret.txt and two steps to the secret in the root folder; from the frontend one step
  // is enough, and from vendor/lib it takes three. The last entry tries an encoded absolute path.
  const std::vector<std::string> targets = {"secret.txt", "inputs/secret.txt", "shared/secret.txt", "etc/passwd",
                                            "%2fetc%2fpasswd"};
  std::size_t requests = 0;
  for (const auto& prefix : prefixes)
    for (const auto& step : steps)
      for (const auto& separator : separators)
        for (int depth = 1; depth <= 4; ++depth)
          for (const auto& target : targets) {
            // For the prefix "/outputs/", step "..", separator "/" and depth 2 this gives
            // "/outputs/../../secret.txt".
            std::string path = prefix;
            for (int i = 0; i < depth; ++i) path += step + separator;
            path += target;
            // Asked both ways, because the download flag changes how an output is answered.
            for (const char* query : {"", "?download=1"}) {
              const auto answer = get(path + query);
              ++requests;
              ASSERT_EQ(answer.body.find("TOP-SECRET"), std::string::npos) << path;
              // "root:" is how the entry for root in /etc/passwd begins, so it would betray that
              // file.
              ASSERT_EQ(answer.body.find("root:"), std::string::npos) << path;
              ASSERT_TRUE(answer.status == 404 || answer.status == 400) << path << " " << answer.status;
            }
          }
  // 4 prefixes, 12 steps, 8 separators, 4 depths, 5 targets and 2 queries make 15360 requests. The
  // bound makes sure that the loops really ran and did not pass for want of cases.
  EXPECT_GT(requests, 10000u);
  EXPECT_EQ(get("/").body, "<title>bexlo</title>") << "the folders themselves are still served";
}

// Clients that hold connections open, idle or trickling bytes, cost the
// server nothing it needs for others: the health probe answers at once.
TEST_F(Api, SlowAndIdleClientsDoNotHoldUpTheHealthProbe) {
  start();
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  // Raises the soft limit to the hard one, which a process may do without privileges.
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  // Both ends of each connection live in this process.
  const std::size_t idle_count =
      std::min<std::size_t>(5000, files.rlim_cur > 400 ? static_cast<std::size_t>(files.rlim_cur - 300) / 2 : 0);
  // A connection takes two descriptors, and 300 are set aside, 200 of them for the hundred slow
  // connections. A limit of 1300 gives (1300 - 300) / 2 = 500, the least accepted; from 10300 on
  // it is the full 5000. The comparison with 400 keeps the unsigned subtraction from wrapping
  // round.
  ASSERT_GE(idle_count, 500u) << "too few descriptors for the test";
  // Uses EXPECT because the ASSERT macros return without a value and so do not compile in a
  // function that returns one.
  auto open_connection = [&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(app->port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
  };
  // Three kinds of client: silent after connecting, stuck in the headers, and stuck in a body
  // after a complete head that promises 100000 bytes.
  std::vector<int> idle, slow_headers, slow_bodies;
  for (std::size_t i = 0; i < idle_count; ++i) idle.push_back(open_connection());
  for (int i = 0; i < 50; ++i) {
    slow_headers.push_back(open_connection());
    slow_bodies.push_back(open_connection());
    const std::string head =
        "POST /tasks/ocr HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=b\r\n"
        "Content-Length: 100000\r\n\r\n--b\r\n";
    ::send(slow_bodies.back(), head.data(), head.size(), MSG_NOSIGNAL);
  }
  // One byte a second on each of the hundred, while the probe is asked.
  std::atomic<bool> done = false;
  std::thread trickle([&] {
    // No blank line at the end. The index wraps round, so even a long run would only repeat these
    // two lines and never complete a request.
    const std::string header = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (std::size_t at = 0; !done; ++at) {
      for (std::size_t i = 0; i < slow_headers.size(); ++i) {
        ::send(slow_headers[i], header.data() + at % header.size(), 1, MSG_NOSIGNAL);
        ::send(slow_bodies[i], "x", 1, MSG_NOSIGNAL);
      }
      // Ten short sleeps in place of one long one, so the thread notices `done` within about a
      // tenth of a second.
      for (int tick = 0; tick < 10 && !done; ++tick) std::this_thread::sleep_for(100ms);
    }
  });
  for (int i = 0; i < 20; ++i) {
    net::ClientRequest request;
    request.port = app->port();
    request.target = "/health";
    // A server that served the slow clients first would not answer while
    // they trickle on (they never end during the probes); the limit only
    // guards the test, so a loaded machine cannot fail it.
    request.timeout = 60s;
    const auto answer = net::http_request(request);
    EXPECT_EQ(answer.body, R"({"status":"ok"})") << "probe " << i;
    std::this_thread::sleep_for(100ms);
  }
  // The thread is told to stop and joined before the descriptors are closed. Otherwise it could
  // write to a closed number that the process has already given to something else.
  done = true;
  trickle.join();
  for (const auto* group : {&idle, &slow_headers, &slow_bodies})
    for (int fd : *group) ::close(fd);
  // The server learns of the closed connections in its own time, so the removal of their spool
  // files is waited for.
  EXPECT_TRUE(eventually([&] { return fs::is_empty(dir / "shared" / ".uploads"); }, 10s));
}

// A small file system of its own for the shared data, removed at the end.
class SmallDisk {
 public:
  // Creates the mount point first, since mount() needs an existing folder. A failed mount is only
  // recorded, which lets the test skip itself where the process has no right to mount. `size` uses
  // the tmpfs notation, "1m" for one MiB.
  SmallDisk(const fs::path& where, const std::string& size) : where_(where) {
    fs::create_directories(where);
    mounted_ = ::mount("tmpfs", where.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
  }
  // Runs at the end of the test body, before TearDown() stops the app, so files on the mount may
  // still be open. MNT_DETACH takes it out of the tree at once and lets the kernel finish when the
  // last user is gone; a plain unmount would fail as busy.
  ~SmallDisk() {
    if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  fs::path where_;
  bool mounted_ = false;
};

TEST_F(Api, AFullDiskGives507AndNoPartialFileAndWorksOnceSpaceIsFreed) {
  // Mounted before start(), so that the app's folders under shared come to lie on the small file
  // system.
  SmallDisk disk(dir / "shared", "1m");
  if (!disk.mounted()) GTEST_SKIP() << "mounting a small file system needs privileges this run lacks";
  start();
  const auto upload = [](std::size_t bytes) {
    return form({{"file", "scan.png", "image/png", std::string(bytes, 'x')}});
  };
  // Twice the size of the whole disk, so it cannot fit however little else is stored.
  auto full = post("/tasks/ocr", upload(2 * 1024 * 1024));
  EXPECT_EQ(full.status, 507u) << full.body;
  EXPECT_EQ(full.json()["detail"], "not enough disk space for the upload");
  EXPECT_TRUE(eventually([&] { return fs::is_empty(dir / "shared" / ".uploads"); }, 5s));
  EXPECT_TRUE(fs::is_empty(inputs()));
  EXPECT_EQ(queued("ocr_q"), 0u);

  // The space a failed upload took is back; a filler takes it away again.
  testkit::write_file(dir / "shared" / "filler", std::string(900 * 1024, 'f'));
  // The filler takes 900 of the 1024 KiB and leaves at most 124, too few for 300. With the filler
  // gone the very same upload fits, so the refusal came from the lack of space alone.
  EXPECT_EQ(post("/tasks/ocr", upload(300 * 1024)).status, 507u);
  fs::remove(dir / "shared" / "filler");
  auto fits = post("/tasks/ocr", upload(300 * 1024));
  ASSERT_EQ(fits.status, 200u) << fits.body;
  EXPECT_EQ(fs::file_size(inputs() / last_message("ocr_q").args[0].get<std::string>()), 300u * 1024);
  EXPECT_TRUE(fs::is_empty(dir / "shared" / ".uploads"));
}

// The test plays the worker: it writes states to the same Redis and expects the API to turn each
// into its exact JSON record.
TEST_F(Api, TaskRecordsReadTheResultStore) {
  start();
  queue::ResultStore store(queue::RedisAddress::parse(redis.url()), queue::RetryPolicy::bounded(2s));
  store.set_success("ok", Json{{"status", "PDFs merged successfully"}, {"download_url", "/outputs/x_merged.pdf"}});
  store.set_failure("bad", "cannot open document");
  store.set_progress("busy", "Page 3 of 9");
  store.set_success("inner", Json{{"error", "No faces found"}});
  // An id the store has never seen reads as PENDING, not as an error. The "inner" case shows that
  // the state alone decides: a result with an "error" key inside is still a SUCCESS.
  const std::pair<std::string, std::string> cases[] = {
      {"never-sent", R"({"task_id":"never-sent","status":"PENDING"})"},
      {"ok",
       R"({"task_id":"ok","status":"SUCCESS","result":{"status":"PDFs merged successfully","download_url":"/outputs/x_merged.pdf"}})"},
      {"bad", R"({"task_id":"bad","status":"FAILURE","error":"cannot open document"})"},
      {"busy", R"({"task_id":"busy","status":"PROGRESS","result":{"step":"Page 3 of 9"}})"},
      {"inner", R"({"task_id":"inner","status":"SUCCESS","result":{"error":"No faces found"}})"},
  };
  for (const auto& [id, record] : cases) {
    auto answer = get("/tasks/" + id);
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body, record);
  }
  // Done last, because nothing in this test can use Redis afterwards.
  redis.stop();
  EXPECT_EQ(get("/tasks/ok").status, 500u) << "an unreachable store is an error, not PENDING";
}

// Follows one worker through its life: two submissions lead to one start, and one stop comes only
// when both tasks have ended, one in success and one in failure.
TEST_F(Api, WorkerIsWokenOnceAndStoppedAfterTheLastTaskEnded) {
  start();
  host.hold();  // the first wake-up hangs until released
  auto first = post("/tasks/split-pdf", form({{"file", "a.pdf", "", "x"}}, {{"split_pages", "1"}}));
  auto second = post("/tasks/split-pdf", form({{"file", "b.pdf", "", "x"}}, {{"split_pages", "2"}}));
  ASSERT_EQ(first.status, 200u) << "a hanging host never delays a submission";
  ASSERT_EQ(second.status, 200u);
  ASSERT_TRUE(host.wait_for_calls(1, 5s));
  // Time for a second wake-up to show itself while the first is still held; the count below must
  // stay at 1.
  std::this_thread::sleep_for(200ms);
  host.release();
  auto calls = host.calls();
  ASSERT_EQ(calls.size(), 1u) << "one wake-up for two quick submissions";
  EXPECT_EQ(calls[0], "/start-worker?name=worker-split");

  queue::ResultStore store(queue::RedisAddress::parse(redis.url()), queue::RetryPolicy::bounded(2s));
  const std::string id1 = first.json()["task_id"], id2 = second.json()["task_id"];
  store.set_success(id1, Json{{"status", "PDF split successfully"}});
  // Asks ten times for a task that has ended. If each answer counted it off again, the count of
  // open tasks would reach zero and the worker would be stopped under the second task.
  for (int i = 0; i < 10; ++i) get("/tasks/" + id1);
  // Twice the stop delay of 300 ms, so a stop that was wrongly planned would have arrived by now.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(host.calls().size(), 1u) << "the second task still runs: no stop";
  store.set_failure(id2, "broken");  // seen by the task monitor, no client polls it
  ASSERT_TRUE(host.wait_for_calls(2, 5s));
  EXPECT_EQ(host.calls()[1], "/stop-worker?name=worker-split");
  // Longer than the stop delay once more, to show that the stop is not repeated.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(host.calls().size(), 2u);
}

// The counterpart to the test above: with polling out of the way, the end of a task has to travel
// from the result store to the app by itself.
TEST_F(Api, AnEndPushedByTheWorkerIsAnsweredAndCountedOffWithoutPolling) {
  monitor_poll = 1h;  // the task monitor's poll cannot be what sees the end
  start();
  auto sent = post("/tasks/split-pdf", form({{"file", "a.pdf", "", "x"}}, {{"split_pages", "1"}}));
  ASSERT_EQ(sent.status, 200u);
  ASSERT_TRUE(host.wait_for_calls(1, 5s));
  const std::string id = sent.json()["task_id"];
  EXPECT_EQ(get("/tasks/" + id).body, R"({"task_id":")" + id + R"(","status":"PENDING"})");

  queue::ResultStore store(queue::RedisAddress::parse(redis.url()), queue::RetryPolicy::bounded(2s));
  store.set_progress(id, "Page 1 of 2");
  // Each try makes a fresh request, because the progress may take a moment to reach the app.
  EXPECT_TRUE(eventually([&] { return get("/tasks/" + id).json()["status"] == "PROGRESS"; }, 5s));
  store.set_success(id, Json{{"status", "PDF split successfully"}});
  // Nobody asks for the task: its worker's push alone ends it, and the
  // queue's worker is stopped after the stop delay. (The start-up check for
  // waiting tasks runs on the pool and, on a loaded machine, may see this
  // task still queued and ask for the worker once more: starts are not
  // counted here, stops are.)
  const auto stops = [&] {
    // calls() returns a new copy each time, so one copy is kept: begin() and end() must come from
    // the same vector.
    const auto calls = host.calls();
    return std::count(calls.begin(), calls.end(), std::string("/stop-worker?name=worker-split"));
  };
  ASSERT_TRUE(eventually([&] { return stops() >= 1; }, 5s));
  const std::string done =
      R"({"task_id":")" + id + R"(","status":"SUCCESS","result":{"status":"PDF split successfully"}})";
  EXPECT_EQ(get("/tasks/" + id).body, done);
  EXPECT_EQ(get("/tasks/" + id).body, done) << "polled again, the same answer";
  // The wait above accepts one stop or more. This pause outlasts the stop delay, so that a second
  // one would be seen by the exact count below.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(stops(), 1) << "counted off once";
}

TEST_F(Api, OutputsAndWebFilesAreServedOnlyFromTheirFolders) {
  fs::create_directories(frontend() / "vendor" / "pdfjs" / "build");
  testkit::write_file(frontend() / "index.html", "<title>bexlo</title>");
  testkit::write_file(frontend() / "app.js", "console.log(1)");
  testkit::write_file(frontend() / "vendor" / "pdfjs" / "build" / "pdf.min.js", "pdfjs");
  testkit::write_file(dir / "secret.txt", "secret");
  start();
  // 196 letters and ".pdf" make exactly 200 bytes, the greatest length the upload test allows for
  // a stored name; it must be possible to fetch it too.
  const std::string long_name = std::string(196, 'n') + ".pdf";
  testkit::write_file(outputs() / "x_merged.pdf", "%PDF merged");
  // This file exists, yet the list below expects 404 for it: a name that starts with a space is
  // not served. The same goes for the link, which sits in the outputs folder but points outside
  // it.
  testkit::write_file(outputs() / " spaced.pdf", "spaced");
  testkit::write_file(outputs() / long_name, "long");
  fs::create_symlink(dir / "secret.txt", outputs() / "link.txt");
  fs::create_directories(outputs() / "folder");

  auto shown = get("/outputs/x_merged.pdf");
  EXPECT_EQ(shown.status, 200u);
  EXPECT_EQ(shown.body, "%PDF merged");
  EXPECT_EQ(shown.header("Content-Type"), "application/pdf");
  EXPECT_EQ(shown.header("Content-Disposition"), "");
  // The flag takes several spellings in either case. "off" is understood as no, and a word it does
  // not know gets a 422, not a silent default.
  for (const char* yes : {"true", "1", "YES", "on"}) {
    auto saved = get(std::string("/outputs/x_merged.pdf?download=") + yes);
    EXPECT_EQ(saved.status, 200u);
    EXPECT_EQ(saved.header("Content-Disposition"), R"(attachment; filename="x_merged.pdf")") << yes;
  }
  EXPECT_EQ(get("/outputs/x_merged.pdf?download=off").header("Content-Disposition"), "");
  auto refused = get("/outputs/x_merged.pdf?download=perhaps");
  EXPECT_EQ(refused.status, 422u);
  EXPECT_EQ(refused.json()["detail"][0]["loc"], Json::array({"query", "download"}));
  // Both ends of a byte range are included and counting starts at 0, so 1-3 of "%PDF merged" is
  // "PDF".
  auto part = get("/outputs/x_merged.pdf", {{"Range", "bytes=1-3"}});
  EXPECT_EQ(part.status, 206u);
  EXPECT_EQ(part.body, "PDF");
  EXPECT_EQ(get("/outputs/" + long_name).body, "long");

  // Names that do not exist, folders, links and paths that lead outside all get the same status
  // and body, so an answer does not tell whether something lies there.
  const char* missing[] = {"/outputs/%20spaced.pdf",
                           "/outputs/nothing.pdf",
                           "/outputs/link.txt",
                           "/outputs/folder",
                           "/outputs/..%2Fsecret.txt",
                           "/outputs/%2E%2E",
                           "/outputs/../secret.txt",
                           "/..%2Fsecret.txt",
                           "/vendor/../../secret.txt",
                           "/vendor/%2E%2E/%2E%2E/secret.txt",
                           "/nothing.js",
                           "/vendor/pdfjs"};
  for (const char* target : missing) {
    auto answer = get(target);
    EXPECT_EQ(answer.status, 404u) << target;
    EXPECT_EQ(answer.body, R"({"error":"Not Found"})") << target;
  }

  EXPECT_EQ(get("/").body, "<title>bexlo</title>");
  EXPECT_EQ(get("/").header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(get("/app.js").body, "console.log(1)");
  EXPECT_EQ(get("/vendor/pdfjs/build/pdf.min.js").body, "pdfjs");
  auto health = get("/health");
  EXPECT_EQ(health.status, 200u);
  EXPECT_EQ(health.body, R"({"status":"ok"})");
}

TEST_F(Api, OnlyTheInterfaceOriginsMayReadAnswers) {
  start();
  // Both spellings of the local address count as the interface. The answer names the asking origin
  // itself, so each must get back exactly what it sent.
  for (const std::string origin : {"http://127.0.0.1:8188", "http://localhost:8188"}) {
    auto preflight = get(
        "/tasks/merge-pdf",
        {{"Origin", origin}, {"Access-Control-Request-Method", "POST"}, {"Access-Control-Request-Headers", "x-custom"}},
        http::verb::options);
    EXPECT_EQ(preflight.status, 200u);
    EXPECT_EQ(preflight.header("Access-Control-Allow-Origin"), origin);
    EXPECT_EQ(get("/health", {{"Origin", origin}}).header("Access-Control-Allow-Origin"), origin);
  }
  // A foreign preflight is refused outright. A plain GET from the same origin is answered, but
  // without the allow header, and so the browser keeps the answer from the page.
  auto foreign = get("/tasks/merge-pdf", {{"Origin", "http://evil.example"}, {"Access-Control-Request-Method", "POST"}},
                     http::verb::options);
  EXPECT_EQ(foreign.status, 400u);
  EXPECT_EQ(get("/health", {{"Origin", "http://evil.example"}}).header("Access-Control-Allow-Origin"), "");
}

// The ages lie on either side of the limits: inputs of 25 hours go and those of 23 stay, outputs
// of 15 days go and those of 13 stay.
TEST_F(Api, StartUpClearsAgedFilesBeforeServing) {
  const auto now = fs::file_time_type::clock::now();
  // Writing a file sets its time to the present, so the age is applied afterwards.
  auto aged = [&](const fs::path& path, std::chrono::hours age) {
    testkit::write_file(path, "x");
    fs::last_write_time(path, now - age);
  };
  aged(inputs() / "old.pdf", std::chrono::hours(25));
  aged(inputs() / "young.pdf", std::chrono::hours(23));
  aged(outputs() / "old.zip", std::chrono::hours(15 * 24));
  aged(outputs() / "young.zip", std::chrono::hours(13 * 24));
  // Freshly written, so its age cannot be the reason it goes: whatever is in the spool folder at
  // start-up is cleared.
  testkit::write_file(dir / "shared" / ".uploads" / "left-by-a-crash", "x");
  start();
  // Checked right after start() returns, without waiting, so the clearing has to be finished by
  // then.
  EXPECT_FALSE(fs::exists(inputs() / "old.pdf"));
  EXPECT_TRUE(fs::exists(inputs() / "young.pdf"));
  EXPECT_FALSE(fs::exists(outputs() / "old.zip"));
  EXPECT_TRUE(fs::exists(outputs() / "young.zip"));
  EXPECT_TRUE(fs::is_empty(dir / "shared" / ".uploads"));
}

}  // namespace
