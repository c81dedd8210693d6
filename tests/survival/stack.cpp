#include "stack.h"

#include "queue/protocol.h"

#include <csignal>
#include <thread>

#include "native_testing.h"
#include "net/client.h"
#include "net/multipart_body.h"
#include "testkit/pdf_fixtures.h"

namespace bexlo::survival {

using namespace std::chrono_literals;

namespace {

// Well above a loaded machine's answer time, well below a test's patience.
constexpr auto kRequestLimit = 15s;

Answer exchange(net::ClientRequest request, const net::MultipartBody* form) {
  request.timeout = kRequestLimit;
  Answer answer;
  try {
    net::ClientResponse response = form != nullptr ? net::http_request(request, *form) : net::http_request(request);
    answer.status = static_cast<unsigned>(response.status);
    answer.body = Json::parse(response.body, nullptr, false);
  } catch (const std::exception& e) {
    answer.error = e.what();
  }
  return answer;
}

}  // namespace

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  return native::testing::eventually(condition, limit);
}

Stack::Stack(int pages_each) : pages(pages_each) {
  small_pdf_ = bexlo_.dir() / "a.pdf";
  other_pdf_ = bexlo_.dir() / "b.pdf";
  testkit::make_pdf(small_pdf_, pages, "a");
  testkit::make_pdf(other_pdf_, pages, "b");
  // Workers stay up between bursts of tasks; the stop comes from the stack.
  bexlo_.env["WORKER_IDLE_TIMEOUT"] = "600";
  // A dead worker is noticed within a second rather than five.
  bexlo_.env["BEXLO_QUEUE_CHECK_MS"] = "1000";
}

Stack::~Stack() {
  if (running_.pid() > 0 && running_.running()) {
    ::kill(running_.pid(), SIGTERM);
    if (!running_.wait_for(60s)) running_.kill();
  }
}

bool Stack::start() {
  std::error_code ignored;
  std::filesystem::remove(bexlo_.output_file(), ignored);
  running_ = bexlo_.spawn();
  return bexlo_.wait_for_output("Bexlo is running at", 200s);
}

int Stack::interrupt() {
  ::kill(running_.pid(), SIGINT);
  auto ended = running_.wait_for(120s);
  if (!ended) {
    running_.kill();
    return -1;
  }
  return ended->exit_code;
}

Answer Stack::submit_merge() {
  net::MultipartBody form;
  form.file_from_path("files", "a.pdf", "application/pdf", small_pdf_);
  form.file_from_path("files", "b.pdf", "application/pdf", other_pdf_);
  net::ClientRequest request;
  request.method = net::http::verb::post;
  request.port = bexlo_.port();
  request.target = "/tasks/merge-pdf";
  return exchange(request, &form);
}

Answer Stack::status_of(const std::string& task_id) {
  net::ClientRequest request;
  request.port = bexlo_.port();
  request.target = "/tasks/" + task_id;
  return exchange(request, nullptr);
}

Json Stack::wait_for_end(const std::string& task_id, std::chrono::milliseconds limit) {
  Json last;
  eventually(
      [&] {
        Answer answer = status_of(task_id);
        if (answer.status != 200) return false;
        last = answer.body;
        const std::string state = last.value("status", "");
        return state == "SUCCESS" || state == "FAILURE";
      },
      limit);
  return last;
}

bool Stack::healthy() {
  net::ClientRequest request;
  request.port = bexlo_.port();
  request.target = "/health";
  return exchange(request, nullptr).status == 200;
}

std::optional<pid_t> Stack::child_named(const std::string& name) {
  for (pid_t pid : native::testing::descendants(running_.pid()))
    if (native::testing::process_name(pid) == name.substr(0, 15)) return pid;
  return std::nullopt;
}

queue::Reply Stack::redis(const std::vector<std::string>& argv) {
  const std::string url = "unix://" + (bexlo_.data_dir() / "run" / "redis.sock").string() + "?db=0";
  queue::RedisConnection connection(queue::RedisAddress::parse(url), queue::RetryPolicy::bounded(10s));
  return connection.command(argv);
}

long long Stack::list_length(const std::string& key) { return redis({"LLEN", key}).integer; }

long long Stack::running_tasks(const std::string& queue) {
  return redis({"EVAL", queue::kRunningCountScript, "0", queue}).integer;
}

}  // namespace bexlo::survival
