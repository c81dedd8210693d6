#include "queue/task_queue.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <regex>
#include <thread>

#include "testkit/cut_proxy.h"
#include "testkit/redis_server.h"

using namespace bexlo;
using namespace bexlo::queue;
using namespace std::chrono_literals;

namespace {

RedisAddress address_of(const testkit::RedisServer& redis) { return RedisAddress::parse(redis.url()); }

// A heartbeat short enough for a test to outlive it.
ConsumerOptions quick() {
  ConsumerOptions options;
  options.heartbeat = 400ms;
  options.grace = 2s;
  return options;
}

bool eventually(const std::function<bool()>& holds, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!holds()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A consumer gone without releasing: once Redis has let its heartbeat
// expire, it counts as dead.
void wait_until_dead(const testkit::RedisServer& redis, const std::string& worker_id) {
  ASSERT_TRUE(eventually([&] { return redis.cli({"EXISTS", heartbeat_key("q", worker_id)}) == "0"; }));
}

TEST(TaskQueue, SentTaskCarriesItsNameArgumentsAndAFreshId) {
  testkit::RedisServer redis;
  TaskSender sender(address_of(redis), RetryPolicy::bounded(2s));
  const std::string id = sender.send("merge_pdf.process", Json::array({"a"}),
                                     Json{{"task_id", "f"}, {"file_names", {"x.pdf", "y.pdf"}}}, "merge_pdf_q");
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));

  const auto message = TaskMessage::from_text(redis.cli({"LINDEX", queue_key("merge_pdf_q"), "0"}));
  EXPECT_EQ(message.id, id);
  EXPECT_EQ(message.task, "merge_pdf.process");
  EXPECT_EQ(message.args, Json::array({"a"}));
  EXPECT_EQ(message.kwargs["file_names"], Json::array({"x.pdf", "y.pdf"}));
  EXPECT_EQ(message.queue, "merge_pdf_q");
  EXPECT_EQ(message.attempt, 0);
  EXPECT_NE(sender.send("t", Json::array(), Json::object(), "q"), id);
}

TEST(TaskQueue, PushWhoseReplyIsLostIsNeitherRepeatedNorReportedAsSent) {
  testkit::RedisServer redis;
  testkit::CutProxy proxy(redis.port(), "LPUSH");
  TaskSender sender(RedisAddress::parse("redis://127.0.0.1:" + std::to_string(proxy.port()) + "/0"),
                    RetryPolicy::bounded(3s));
  EXPECT_THROW(sender.send("merge_pdf.process", Json::array(), Json::object(), "merge_pdf_q"), RedisUnavailable);
  ASSERT_TRUE(proxy.has_cut());
  EXPECT_EQ(redis.cli({"LLEN", queue_key("merge_pdf_q")}), "1") << "the server ran the push once, and only once";

  sender.send("merge_pdf.process", Json::array(), Json::object(), "merge_pdf_q");
  EXPECT_EQ(redis.cli({"LLEN", queue_key("merge_pdf_q")}), "2");
}

TEST(TaskQueue, TaskMovedForATakeWhoseReplyWasLostIsTakenAgain) {
  testkit::RedisServer redis;
  testkit::CutProxy proxy(redis.port(), "BLMOVE");
  TaskSender sender(address_of(redis), RetryPolicy::bounded(2s));
  ResultStore store(address_of(redis), RetryPolicy::bounded(2s));
  TaskConsumer consumer(RedisAddress::parse("redis://127.0.0.1:" + std::to_string(proxy.port()) + "/0"), "q", store);
  auto taken = std::async(std::launch::async, [&] { return consumer.take(3s); });
  // The server moves the task and answers; the answer never arrives.
  const auto id = sender.send("t", Json::array(), Json::object(), "q");
  const auto got = taken.get();
  EXPECT_TRUE(proxy.has_cut());
  ASSERT_TRUE(got) << "the task came back on the new connection";
  const auto message = TaskMessage::from_text(*got);
  EXPECT_EQ(message.id, id);
  EXPECT_EQ(message.attempt, 0) << "no worker died";
  EXPECT_EQ(redis.cli({"LLEN", worker_running_key("q", consumer.worker_id())}), "1");
  EXPECT_EQ(redis.cli({"LLEN", queue_key("q")}), "0");
}

TEST(TaskQueue, SenderOutlivesARestartOfItsBroker) {
  testkit::RedisServer redis;
  TaskSender sender(address_of(redis), RetryPolicy::bounded(5s));
  sender.send("t", Json::array(), Json::object(), "q");
  redis.kill();
  redis.start();
  // The pooled connection is dead; the send finds out before pushing.
  sender.send("t", Json::array(), Json::object(), "q");
  EXPECT_EQ(redis.cli({"LLEN", queue_key("q")}), "1");
}

TEST(TaskQueue, ResultStoreKeepsEachStateForAnHour) {
  testkit::RedisServer redis;
  ResultStore store(address_of(redis), RetryPolicy::bounded(2s));
  EXPECT_EQ(store.get("never-sent").state, TaskState::Pending);

  store.set_progress("t1", "Reading pages");
  auto progress = store.get("t1");
  EXPECT_EQ(progress.state, TaskState::Progress);
  EXPECT_EQ(progress.info, (Json{{"step", "Reading pages"}}));

  store.set_success("t1", Json{{"status", "done"}, {"download_url", "/outputs/x"}});
  auto success = store.get("t1");
  EXPECT_EQ(success.state, TaskState::Success);
  EXPECT_EQ(success.result.dump(), R"({"status":"done","download_url":"/outputs/x"})");  // member order kept

  store.set_failure("t2", "broken file");
  auto failure = store.get("t2");
  EXPECT_EQ(failure.state, TaskState::Failure);
  EXPECT_EQ(failure.error, "broken file");

  for (const char* id : {"t1", "t2"}) {
    const int ttl = std::stoi(redis.cli({"TTL", task_key(id)}));
    EXPECT_GT(ttl, 3590);
    EXPECT_LE(ttl, 3600);
  }
}

TEST(TaskQueue, ConsumerTakesInOrderSentAndForgetsReleasedTasks) {
  testkit::RedisServer redis;
  TaskSender sender(address_of(redis), RetryPolicy::bounded(2s));
  ResultStore store(address_of(redis), RetryPolicy::bounded(2s));
  TaskConsumer consumer(address_of(redis), "q", store);
  const auto first = sender.send("t", Json::array(), Json::object(), "q");
  const auto second = sender.send("t", Json::array(), Json::object(), "q");
  sender.send("t", Json::array(), Json::object(), "other_q");

  auto taken = consumer.take(1s);
  ASSERT_TRUE(taken);
  EXPECT_EQ(TaskMessage::from_text(*taken).id, first);
  EXPECT_EQ(redis.cli({"LLEN", worker_running_key("q", consumer.worker_id())}), "1");
  consumer.release(*taken);
  EXPECT_EQ(redis.cli({"LLEN", worker_running_key("q", consumer.worker_id())}), "0");
  taken = consumer.take(1s);
  ASSERT_TRUE(taken);
  EXPECT_EQ(TaskMessage::from_text(*taken).id, second);
  consumer.release(*taken);
  EXPECT_FALSE(consumer.take(1s));
}

TEST(TaskQueue, TaskLeftRunningAfterItsOutcomeWasRecordedIsNotRunAgain) {
  testkit::RedisServer redis;
  TaskSender sender(address_of(redis), RetryPolicy::bounded(2s));
  ResultStore store(address_of(redis), RetryPolicy::bounded(2s));
  const auto done = sender.send("t", Json::array(), Json::object(), "q");
  const auto cut_short = sender.send("t", Json::array(), Json::object(), "q");
  std::string dead_id;
  {
    TaskConsumer dying(address_of(redis), "q", store, quick());
    dead_id = dying.worker_id();
    ASSERT_TRUE(dying.take(1s));
    store.set_success(done, Json{{"status", "done"}});
    ASSERT_TRUE(dying.take(1s));  // and dies before releasing either
  }
  wait_until_dead(redis, dead_id);
  TaskConsumer next(address_of(redis), "q", store, quick());
  EXPECT_EQ(next.recover_interrupted(), 1);
  EXPECT_EQ(redis.running_tasks("q"), 0);
  auto taken = next.take(1s);
  ASSERT_TRUE(taken);
  EXPECT_EQ(TaskMessage::from_text(*taken).id, cut_short);
  EXPECT_FALSE(next.take(100ms)) << "the finished task stays finished";
  EXPECT_EQ(store.get(done).state, TaskState::Success);
}

TEST(TaskQueue, QueueCheckNamesQueuesWithWaitingOrRunningTasks) {
  testkit::RedisServer redis;
  TaskSender sender(address_of(redis), RetryPolicy::bounded(2s));
  ResultStore store(address_of(redis), RetryPolicy::bounded(2s));
  sender.send("t", Json::array(), Json::object(), "waiting_q");
  sender.send("t", Json::array(), Json::object(), "running_q");
  TaskConsumer consumer(address_of(redis), "running_q", store);
  ASSERT_TRUE(consumer.take(1s));
  EXPECT_EQ(sender.queues_with_work({"idle_q", "running_q", "waiting_q"}),
            (std::vector<std::string>{"running_q", "waiting_q"}));
  EXPECT_TRUE(sender.queues_with_work({"idle_q"}).empty());
}

TEST(TaskQueue, InterruptedTaskGoesBackFirstAndIsGivenUpAfterThreeDeadWorkers) {
  testkit::RedisServer redis;
  TaskSender sender(address_of(redis), RetryPolicy::bounded(2s));
  ResultStore store(address_of(redis), RetryPolicy::bounded(2s));
  const auto doomed = sender.send("t", Json::array(), Json::object(), "q");
  const auto later = sender.send("t", Json::array(), Json::object(), "q");

  // Each death is another worker (another id): the count is the task's own.
  for (int death = 1; death <= 3; ++death) {
    std::string dead_id;
    {
      TaskConsumer dying(address_of(redis), "q", store, quick());
      dead_id = dying.worker_id();
      EXPECT_EQ(dying.recover_interrupted(), death == 1 ? 0 : 1);
      auto taken = dying.take(1s);
      ASSERT_TRUE(taken);
      const auto message = TaskMessage::from_text(*taken);
      EXPECT_EQ(message.id, doomed) << "the put-back task must be taken before newer ones";
      EXPECT_EQ(message.attempt, death - 1);
      // the worker dies here: no release
    }
    wait_until_dead(redis, dead_id);
  }
  TaskConsumer next(address_of(redis), "q", store, quick());
  std::vector<std::string> abandoned;
  next.on_abandoned([&](const TaskMessage& message) { abandoned.push_back(message.id); });
  EXPECT_EQ(next.recover_interrupted(), 1);
  EXPECT_EQ(redis.cli({"GET", deaths_key(doomed)}), "3");
  EXPECT_FALSE(next.take(1s)) << "the task that took down three workers is given up, not run";
  EXPECT_EQ(abandoned, std::vector<std::string>{doomed});
  auto status = store.get(doomed);
  EXPECT_EQ(status.state, TaskState::Failure);
  EXPECT_EQ(status.error, "Task abandoned: its worker stopped unexpectedly 3 times while running it.");
  auto taken = next.take(1s);
  ASSERT_TRUE(taken);
  EXPECT_EQ(TaskMessage::from_text(*taken).id, later);
  EXPECT_EQ(redis.running_tasks("q"), 1);
}

TEST(TaskQueue, UnreachableBrokerFailsWithinTheBoundedPolicy) {
  const int port = testkit::free_port();
  TaskSender sender(RedisAddress::parse("redis://127.0.0.1:" + std::to_string(port) + "/0"),
                    RetryPolicy::bounded(300ms));
  EXPECT_THROW(sender.send("t", Json::array(), Json::object(), "q"), RedisUnavailable);
}

TEST(TaskQueue, ClientsWaitForABrokerThatComesLateOrRestarts) {
  testkit::RedisServer redis;
  ResultStore store(address_of(redis), RetryPolicy::forever());
  store.set_failure("before", "x");

  redis.stop();
  auto pending = std::async(std::launch::async, [&] { store.set_failure("during", "y"); });
  EXPECT_EQ(pending.wait_for(300ms), std::future_status::timeout) << "the write cannot succeed while Redis is down";
  redis.start();  // same port, empty data
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  pending.get();
  EXPECT_EQ(store.get("during").error, "y");
  EXPECT_EQ(store.get("before").state, TaskState::Pending) << "a restarted Redis without persistence forgets";
}

TEST(TaskQueue, MessagesThatAreNotTasksAreRecognised) {
  for (const char* text :
       {"not json", "[]", R"({"task": "t"})", R"({"id": 1, "task": "t"})", R"({"id": "i", "task": "t", "args": {}})"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(TaskMessage::from_text(text), std::invalid_argument);
  }
}

TEST(TaskQueue, LiveWorkersOnOneQueueNeverPutBackEachOthersTasks) {
  testkit::RedisServer redis;
  TaskSender sender(address_of(redis), RetryPolicy::bounded(2s));
  ResultStore store(address_of(redis), RetryPolicy::bounded(2s));
  const auto first = sender.send("t", Json::array(), Json::object(), "q");
  const auto second = sender.send("t", Json::array(), Json::object(), "q");
  TaskConsumer one(address_of(redis), "q", store, quick());
  EXPECT_EQ(one.recover_interrupted(), 0);
  auto taken_by_one = one.take(1s);
  ASSERT_TRUE(taken_by_one);
  // A second worker starts while the first runs, on this or another machine,
  // and the queue check runs for longer than a heartbeat.
  TaskConsumer two(address_of(redis), "q", store, quick());
  EXPECT_NE(one.worker_id(), two.worker_id());
  EXPECT_EQ(two.recover_interrupted(), 0);
  const auto checks_until = std::chrono::steady_clock::now() + 1500ms;
  while (std::chrono::steady_clock::now() < checks_until) {
    EXPECT_EQ(sender.queues_with_work({"q"}), std::vector<std::string>{"q"});
    std::this_thread::sleep_for(50ms);
  }
  auto taken_by_two = two.take(1s);
  ASSERT_TRUE(taken_by_two);
  EXPECT_EQ(TaskMessage::from_text(*taken_by_one).id, first);
  EXPECT_EQ(TaskMessage::from_text(*taken_by_two).id, second);
  EXPECT_EQ(redis.cli({"LLEN", worker_running_key("q", one.worker_id())}), "1");
  EXPECT_EQ(redis.cli({"LLEN", queue_key("q")}), "0");
  EXPECT_FALSE(two.take(100ms));
}

TEST(TaskQueue, TaskOfADeadWorkerIsPutBackOnceWhateverRescuesItAtTheSameTime) {
  testkit::RedisServer redis;
  TaskSender sender(address_of(redis), RetryPolicy::bounded(2s));
  ResultStore store(address_of(redis), RetryPolicy::bounded(2s));
  const auto id = sender.send("t", Json::array(), Json::object(), "q");
  std::string dead_id;
  {
    TaskConsumer dying(address_of(redis), "q", store, quick());
    dead_id = dying.worker_id();
    ASSERT_TRUE(dying.take(1s));
  }
  EXPECT_EQ(sender.queues_with_work({"q"}), std::vector<std::string>{"q"}) << "running, or put back: work either way";
  wait_until_dead(redis, dead_id);

  // Four starting workers and four queue checks race for the one task.
  std::vector<std::unique_ptr<TaskConsumer>> starting;
  for (int i = 0; i < 4; ++i)
    starting.push_back(std::make_unique<TaskConsumer>(address_of(redis), "q", store, quick()));
  std::vector<std::future<int>> rescues;
  for (auto& consumer : starting)
    rescues.push_back(std::async(std::launch::async, [&consumer] { return consumer->recover_interrupted(); }));
  for (int i = 0; i < 4; ++i)
    rescues.push_back(std::async(std::launch::async, [&] {
      TaskSender checker(address_of(redis), RetryPolicy::bounded(2s));
      return static_cast<int>(checker.queues_with_work({"q"}).size());
    }));
  int put_back = 0;
  for (int i = 0; i < 4; ++i) put_back += rescues[i].get();
  for (int i = 4; i < 8; ++i) EXPECT_EQ(rescues[i].get(), 1) << "the queue has work";
  EXPECT_LE(put_back, 1);
  EXPECT_EQ(redis.cli({"LLEN", queue_key("q")}), "1") << "put back exactly once";
  EXPECT_EQ(redis.cli({"GET", deaths_key(id)}), "1");
  EXPECT_EQ(redis.running_tasks("q"), 0);
  EXPECT_EQ(TaskMessage::from_text(redis.cli({"LINDEX", queue_key("q"), "0"})).attempt, 1);
}

TEST(TaskQueue, HeartbeatDeletedByHandRunsTheTaskTwiceButRecordsItOnce) {
  testkit::RedisServer redis;
  TaskSender sender(address_of(redis), RetryPolicy::bounded(2s));
  ResultStore store(address_of(redis), RetryPolicy::bounded(2s));
  const auto id = sender.send("t", Json::array(), Json::object(), "q");
  TaskConsumer first(address_of(redis), "q", store, quick());
  auto taken = first.take(1s);
  ASSERT_TRUE(taken);
  redis.cli({"DEL", heartbeat_key("q", first.worker_id())});
  EXPECT_EQ(sender.queues_with_work({"q"}), std::vector<std::string>{"q"});
  TaskConsumer second(address_of(redis), "q", store, quick());
  auto again = second.take(1s);
  ASSERT_TRUE(again) << "presumed dead, the first worker's task went back";
  EXPECT_EQ(TaskMessage::from_text(*again).id, id);

  EXPECT_TRUE(store.set_success(id, Json{{"by", "second"}}));
  EXPECT_FALSE(store.set_success(id, Json{{"by", "first"}})) << "the late finisher announces nothing";
  second.release(*again);
  first.release(*taken);
  EXPECT_EQ(store.get(id).result, (Json{{"by", "second"}}));
  // The first worker was alive all along: its next beat brings it back.
  EXPECT_TRUE(eventually([&] { return redis.cli({"HGET", workers_key("q"), first.worker_id()}) == "live"; }));
  EXPECT_EQ(redis.cli({"EXISTS", heartbeat_key("q", first.worker_id())}), "1");
  EXPECT_FALSE(first.take(100ms));
}

TEST(TaskQueue, AnEndedRecordIsNeverOverwritten) {
  testkit::RedisServer redis;
  ResultStore store(address_of(redis), RetryPolicy::bounded(2s));
  struct Case {
    const char* name;
    std::function<bool(const std::string&)> first;
    TaskState ended;
  };
  const std::vector<Case> cases = {
      {"success", [&](const std::string& id) { return store.set_success(id, Json{{"v", 1}}); }, TaskState::Success},
      {"failure", [&](const std::string& id) { return store.set_failure(id, "broken"); }, TaskState::Failure},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("t-") + c.name;
    EXPECT_TRUE(store.set_progress(id, "Working"));
    EXPECT_TRUE(store.set_progress(id, "Still working")) << "progress replaces progress";
    EXPECT_TRUE(c.first(id));
    const std::string record = redis.cli({"GET", task_key(id)});
    EXPECT_FALSE(store.set_progress(id, "late step"));
    EXPECT_FALSE(store.set_success(id, Json{{"v", 2}}));
    EXPECT_FALSE(store.set_failure(id, "late failure"));
    EXPECT_EQ(redis.cli({"GET", task_key(id)}), record);
    EXPECT_EQ(store.get(id).state, c.ended);
  }
}

TEST(TaskQueue, AnEarlierVersionsRunningListIsPutBackOnce) {
  testkit::RedisServer redis;
  ResultStore store(address_of(redis), RetryPolicy::bounded(2s));
  TaskMessage left;
  left.id = "00000000-0000-4000-8000-000000000001";
  left.task = "t";
  left.queue = "q";
  left.attempt = 1;  // its single worker had died once already
  redis.cli({"LPUSH", running_key("q"), left.to_text()});
  TaskConsumer consumer(address_of(redis), "q", store, quick());
  EXPECT_EQ(consumer.recover_interrupted(), 1);
  EXPECT_EQ(redis.cli({"EXISTS", running_key("q")}), "0");
  TaskConsumer another(address_of(redis), "q", store, quick());
  EXPECT_EQ(another.recover_interrupted(), 0);
  auto taken = consumer.take(1s);
  ASSERT_TRUE(taken);
  const auto message = TaskMessage::from_text(*taken);
  EXPECT_EQ(message.id, left.id);
  EXPECT_EQ(message.attempt, 2) << "its earlier death still counts";
  EXPECT_EQ(redis.cli({"GET", deaths_key(left.id)}), "2");
}

TEST(TaskQueue, ScriptsAreSentAgainToARedisThatForgotThem) {
  testkit::RedisServer redis;
  TaskSender sender(address_of(redis), RetryPolicy::bounded(2s));
  ResultStore store(address_of(redis), RetryPolicy::bounded(2s));
  sender.send("t", Json::array(), Json::object(), "q");
  EXPECT_EQ(sender.queues_with_work({"q"}), std::vector<std::string>{"q"});
  redis.cli({"SCRIPT", "FLUSH"});  // what a restart or a failover does to the cache
  EXPECT_EQ(sender.queues_with_work({"q"}), std::vector<std::string>{"q"});
  EXPECT_TRUE(store.set_success("x", Json::object()));
  redis.cli({"SCRIPT", "FLUSH"});
  EXPECT_FALSE(store.set_success("x", Json::object()));
}

TEST(TaskQueue, ATaskMovedToALiveWorkerForATakeItGaveUpIsTakenAfterAll) {
  testkit::RedisServer redis;
  ResultStore store(address_of(redis), RetryPolicy::bounded(2s));
  TaskConsumer consumer(address_of(redis), "q", store, quick());
  EXPECT_EQ(consumer.recover_interrupted(), 0);
  // What the server does for a blocked take whose connection the worker had
  // already given up (a link cut during the wait): the task lands in the
  // list of a worker that is alive and knows nothing of it.
  TaskMessage orphan;
  orphan.id = "00000000-0000-4000-8000-00000000000a";
  orphan.task = "t";
  orphan.queue = "q";
  redis.cli({"LPUSH", worker_running_key("q", consumer.worker_id()), orphan.to_text()});
  std::optional<std::string> taken;
  ASSERT_TRUE(eventually([&] { return (taken = consumer.take(100ms)).has_value(); }, 10s));
  const auto message = TaskMessage::from_text(*taken);
  EXPECT_EQ(message.id, orphan.id);
  EXPECT_EQ(message.attempt, 0) << "nobody died";
  EXPECT_EQ(redis.cli({"LLEN", worker_running_key("q", consumer.worker_id())}), "1") << "once, and only the one taken";
}

TEST(TaskQueue, AnOutcomeWhoseReplyWasLostCountsAsRecordedWhenSentAgain) {
  testkit::RedisServer redis;
  testkit::CutProxy proxy(redis.port(), "SUCCESS");
  ResultStore store(RedisAddress::parse("redis://127.0.0.1:" + std::to_string(proxy.port()) + "/0"),
                    RetryPolicy::bounded(5s));
  EXPECT_TRUE(store.set_success("t", Json{{"v", 1}})) << "the record found on resending is this write's own";
  EXPECT_TRUE(proxy.has_cut());
  EXPECT_EQ(store.get("t").result, (Json{{"v", 1}}));
  EXPECT_FALSE(store.set_success("t", Json{{"v", 1}})) << "a second finisher's write is another record";
}

}  // namespace
