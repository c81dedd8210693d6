// The orchestrator's model routes on a real Redis, and a fetch carried out
// by the real models worker.
#include <gtest/gtest.h>

#include <thread>

#include "core/model_table.h"
#include "model_table/env_guard.h"
#include "net/client.h"
#include "orchestrator/app.h"
#include "queue/task_queue.h"
#include "testkit/http_file_server.h"
#include "testkit/redis_server.h"
#include "testkit/task_wait.h"
#include "testkit/temp_dir.h"
#include "testkit/worker_process.h"

using namespace bexlo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace http = net::http;

namespace {

// Exercises the orchestrator's model routes over HTTP while the app runs in this process on a
// thread of its own. SetUp points the model folders into a temporary directory, starts the app and
// runs its loop; the tests then make blocking calls from the test thread and compare the JSON
// answers with the files on disk and the length of the models_q list in Redis. Only the last test
// starts a worker, so in the others a queued fetch stays queued and can be counted. Environment
// and files may be changed after the app has started, since the answers are expected to follow
// them.
class ModelRoutes : public ::testing::Test {
 protected:
  testing_env::EnvGuard env;
  testkit::RedisServer redis;
  testkit::TempDir dir{"bexlo-model-routes"};
  testkit::HttpFileServer files;
  // The app is built on this loop, so the loop has to outlive it; members are destroyed in reverse
  // order of declaration.
  net::asio::io_context loop;
  std::unique_ptr<orchestrator::App> app;
  std::thread thread;
  // Initialised from redis.url(), so it must stay declared after redis. The tests use it to wait
  // for a task's end, or to write that end themselves.
  queue::ResultStore store{queue::RedisAddress::parse(redis.url()), queue::RetryPolicy::bounded(2s)};

  fs::path tools() const { return dir / "models" / "tools"; }

  void SetUp() override {
    env.set("BEXLO_TOOL_MODELS", tools().string());
    env.set("U2NET_HOME", (dir / "models" / "u2net").string());
    env.set("HF_HOME", (dir / "hf").string());
    env.set("TORCH_HOME", (dir / "torch").string());
    env.set("BEXLO_SPEECH_MODELS", (dir / "models" / "speech").string());
    env.set("BEXLO_LIVE_ROOT", (dir / "live").string());
    env.set("BEXLO_EDSR_URL", files.url("/EDSR_x4.pb"));
    // A value inherited from the shell would take precedence over HF_HOME and lead the hub cache
    // out of the temporary directory.
    env.unset("HF_HUB_CACHE");

    orchestrator::Config config;
    config.listen_address = "127.0.0.1";
    // Port 0 lets the system choose a free port; call() asks the app which one it got.
    config.port = 0;
    config.inputs = dir / "shared" / "inputs";
    config.outputs = dir / "shared" / "outputs";
    config.frontend = dir / "frontend";
    config.broker_url = redis.url();
    config.result_url = redis.url();
    config.engine_host_names = {"127.0.0.1"};
    config.host_control_port = testkit::free_port();  // nobody there: wakes fail, tasks stay queued
    config.timing.poll_interval = 50ms;
    config.timing.backlog_interval = 1h;
    app = std::make_unique<orchestrator::App>(loop, config);
    // Started before the thread exists: run() returns as soon as the loop has no work, and call()
    // needs the port to be known.
    app->start();
    thread = std::thread([this] { loop.run(); });
  }
  void TearDown() override {
    net::asio::post(loop, [this] { app->stop(); });
    loop.stop();
    // Handlers that use the app may run until the thread has ended, so the join comes before the
    // reset.
    thread.join();
    app.reset();
  }

  net::ClientResponse call(http::verb method, const std::string& target) {
    net::ClientRequest request;
    request.method = method;
    request.port = app->port();
    request.target = target;
    return net::http_request(request);
  }
  // Fetches the whole list anew on each call, so the entry shows the state at that moment. A name
  // that is not listed records a failure and gives a null value.
  Json model_entry(const std::string& name) {
    const auto answer = call(http::verb::get, "/models");
    EXPECT_EQ(answer.status, 200u) << answer.body;
    // Kept in a variable of its own so that the loop below does not iterate over part of a
    // temporary.
    const Json list = answer.json();
    for (const auto& entry : list["models"])
      if (entry["name"] == name) return entry;
    ADD_FAILURE() << name << " is not listed";
    return Json();
  }
  // LLEN answers 0 for a list that does not exist, so an untouched queue needs no special case.
  // Tasks a worker has already taken are not counted.
  std::size_t queued() { return std::stoul(redis.cli({"LLEN", queue::queue_key("models_q")})); }
};

TEST_F(ModelRoutes, ListEveryModelOfTheTableWithWhatIsOnDisk) {
  // Arbitrary bytes are enough for this model to count as present; its contents are not compared
  // with anything published.
  testkit::write_file(tools() / "EDSR_x4.pb", std::string(2048, 'e'));
  testkit::write_file(dir / "models" / "u2net" / "u2net.onnx.part", std::string(700, 'u'));
  const auto answer = call(http::verb::get, "/models");
  ASSERT_EQ(answer.status, 200u) << answer.body;
  const Json list = answer.json()["models"];
  // Must hold before the loop, which uses the same index for the answer and for the table.
  ASSERT_EQ(list.size(), models::table().size());
  for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i]["name"], models::table()[i].name);

  const Json edsr = model_entry("edsr-x4");
  EXPECT_EQ(edsr["status"], "present");
  EXPECT_EQ(edsr["bytes"], 2048);
  EXPECT_EQ(edsr["folder"], tools().string());
  EXPECT_EQ(edsr["tools"], Json::array({"upscale"}));
  EXPECT_EQ(edsr["source"]["url"], files.url("/EDSR_x4.pb"));
  EXPECT_EQ(edsr["classic_fallback"], false);

  const Json u2net = model_entry("u2net");
  EXPECT_EQ(u2net["status"], "partial");
  EXPECT_EQ(u2net["partial_bytes"], 700);
  EXPECT_EQ(model_entry("big-lama")["classic_fallback"], true);
  // Nothing of this model is on disk here: the size is the one the table states, not a measured
  // one.
  EXPECT_EQ(model_entry("whisper-large-v3-turbo")["size"], 574041195);
  EXPECT_EQ(model_entry("whisper-large-v3-turbo")["also_in"], Json::array({(dir / "models" / "speech").string()}));
  EXPECT_EQ(model_entry("silero-vad-v5.1.2")["fetchable"], false);
}

TEST_F(ModelRoutes, ARepositorySettingThatWouldLeaveTheCacheSpoilsOnlyItsRow) {
  // Set while the app is already running, so the repository name has to be read when the request
  // comes in, not once at the start.
  env.set("BEXLO_NER_MODEL", "../../etc");
  const Json ner = model_entry("bert-turkish-ner");
  EXPECT_EQ(ner["status"], "misconfigured");
  EXPECT_EQ(ner["folder"], "");
  EXPECT_EQ(model_entry("edsr-x4")["status"], "missing");
  EXPECT_EQ(call(http::verb::post, "/models/bert-turkish-ner/fetch").status, 400u);
  EXPECT_EQ(queued(), 0u);
}

TEST_F(ModelRoutes, NamesNotInTheTableAreNotFound) {
  // The encoded names decode to "../u2net" and "..", "u2net.onnx" is a file rather than a model,
  // and "EDSR-X4" differs from a listed name only in case.
  for (const char* name : {"nope", "..", "u2net.onnx", "..%2Fu2net", "%2E%2E", "EDSR-X4"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(call(http::verb::post, std::string("/models/") + name + "/fetch").status, 404u);
    EXPECT_EQ(call(http::verb::delete_, std::string("/models/") + name).status, 404u);
  }
  EXPECT_EQ(queued(), 0u);
  // The name is in the table, so the answer is 400 and not 404.
  EXPECT_EQ(call(http::verb::post, "/models/silero-vad-v5.1.2/fetch").status, 400u) << "no address to fetch from";
}

// Whether a fetch still runs is judged by its task's state in Redis, which lets the test end it
// through the store without a worker.
TEST_F(ModelRoutes, ASecondPressWhileOneRunsJoinsIt) {
  const auto first = call(http::verb::post, "/models/edsr-x4/fetch");
  ASSERT_EQ(first.status, 200u) << first.body;
  const std::string id = first.json()["task_id"];
  EXPECT_EQ(first.json()["joined"], false);
  const auto second = call(http::verb::post, "/models/edsr-x4/fetch");
  EXPECT_EQ(second.json()["task_id"], id);
  EXPECT_EQ(second.json()["joined"], true);
  EXPECT_EQ(queued(), 1u) << "one download, not two";
  EXPECT_EQ(model_entry("edsr-x4")["status"], "downloading");
  EXPECT_EQ(model_entry("edsr-x4")["task_id"], id);
  // Another model is a download of its own.
  const auto other = call(http::verb::post, "/models/u2net/fetch");
  EXPECT_NE(other.json()["task_id"], id);
  EXPECT_EQ(queued(), 2u);

  // Removing what is being fetched waits for the fetch.
  EXPECT_EQ(call(http::verb::delete_, "/models/edsr-x4").status, 409u);

  // Once it has ended a press starts a new one.
  store.set_failure(id, "cut");
  const auto again = call(http::verb::post, "/models/edsr-x4/fetch");
  EXPECT_NE(again.json()["task_id"], id);
  EXPECT_EQ(again.json()["joined"], false);
  // Two tasks for edsr-x4 and one for u2net: recording the failure did not take the first task out
  // of the list.
  EXPECT_EQ(queued(), 3u);
}

TEST_F(ModelRoutes, TheModelsWorkerFetchesAndDeleteRemovesOnlyThatModel) {
  // 524,291 bytes, an odd number, so a copy made in even-sized blocks must handle a short last
  // one.
  const std::string body(512 * 1024 + 3, 'm');
  files.set("/EDSR_x4.pb", testkit::HttpFileServer::Route::file(body));
  testkit::write_file(tools() / "yolov8n.onnx", "another model");
  testkit::write_file(tools() / "readme.txt", "the user's");
  testkit::TempDir shared{"bexlo-model-routes-shared"};
  // The worker is a separate process and gets the same Redis, tools folder and file address as the
  // app, so the app finds on disk what the worker wrote.
  testkit::WorkerProcess worker(testkit::worker_executable("worker-models"),
                                {{"TASK_BROKER_URL", redis.url()},
                                 {"TASK_RESULT_URL", redis.url()},
                                 {"BEXLO_SHARED_DATA", shared.path().string()},
                                 {"BEXLO_TOOL_MODELS", tools().string()},
                                 {"BEXLO_EDSR_URL", files.url("/EDSR_x4.pb")}},
                                shared / "worker-models.log");

  const auto started = call(http::verb::post, "/models/edsr-x4/fetch");
  ASSERT_EQ(started.status, 200u) << started.body;
  const auto done = testkit::wait_for_end(store, started.json()["task_id"], 60s);
  ASSERT_EQ(done.state, queue::TaskState::Success) << done.error << "\n" << worker.log();
  EXPECT_EQ(done.result["model"], "edsr-x4");
  EXPECT_EQ(testkit::read_file(tools() / "EDSR_x4.pb"), body);
  const Json entry = model_entry("edsr-x4");
  EXPECT_EQ(entry["status"], "present");
  // The id is shown while the fetch runs and is null again once it has ended.
  EXPECT_EQ(entry["task_id"], nullptr);

  const auto removed = call(http::verb::delete_, "/models/edsr-x4");
  ASSERT_EQ(removed.status, 200u) << removed.body;
  // The whole list is compared, so removing a neighbour as well would fail here too.
  EXPECT_EQ(removed.json()["removed"], Json::array({(tools() / "EDSR_x4.pb").string()}));
  EXPECT_FALSE(fs::exists(tools() / "EDSR_x4.pb"));
  EXPECT_TRUE(fs::exists(tools() / "yolov8n.onnx"));
  EXPECT_TRUE(fs::exists(tools() / "readme.txt"));
  EXPECT_EQ(model_entry("edsr-x4")["status"], "missing");

  // An unknown name reaches the worker only by hand: it fails, naming it.
  queue::TaskSender sender{queue::RedisAddress::parse(redis.url()), queue::RetryPolicy::bounded(2s)};
  // Sent straight to the queue, past the route that would answer 404, so the worker's own check of
  // the name is what is tested.
  const auto odd = sender.send("models.fetch", Json::array(), Json{{"name", "../../etc"}}, "models_q");
  const auto refused = testkit::wait_for_end(store, odd, 60s);
  EXPECT_EQ(refused.state, queue::TaskState::Failure);
  EXPECT_EQ(refused.error, "There is no model named ../../etc.");
  worker.kill();
}

}  // namespace
