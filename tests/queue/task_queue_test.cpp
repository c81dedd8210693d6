#include "queue/task_queue.h"

#include <gtest/gtest.h>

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
  EXPECT_EQ(redis.cli({"LLEN", running_key("q")}), "1");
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
  EXPECT_EQ(redis.cli({"LLEN", running_key("q")}), "1");
  consumer.release(*taken);
  EXPECT_EQ(redis.cli({"LLEN", running_key("q")}), "0");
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
  {
    TaskConsumer dying(address_of(redis), "q", store);
    ASSERT_TRUE(dying.take(1s));
    store.set_success(done, Json{{"status", "done"}});
    ASSERT_TRUE(dying.take(1s));  // and dies before releasing either
  }
  TaskConsumer next(address_of(redis), "q", store);
  EXPECT_EQ(next.recover_interrupted(), 1);
  EXPECT_EQ(redis.cli({"LLEN", running_key("q")}), "0");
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

  for (int death = 1; death <= 3; ++death) {
    TaskConsumer dying(address_of(redis), "q", store);
    EXPECT_EQ(dying.recover_interrupted(), death == 1 ? 0 : 1);
    auto taken = dying.take(1s);
    ASSERT_TRUE(taken);
    const auto message = TaskMessage::from_text(*taken);
    EXPECT_EQ(message.id, doomed) << "the put-back task must be taken before newer ones";
    EXPECT_EQ(message.attempt, death - 1);
    // the worker dies here: no release
  }
  TaskConsumer next(address_of(redis), "q", store);
  EXPECT_EQ(next.recover_interrupted(), 0);
  auto status = store.get(doomed);
  EXPECT_EQ(status.state, TaskState::Failure);
  EXPECT_EQ(status.error, "Task abandoned: its worker stopped unexpectedly 3 times while running it.");
  auto taken = next.take(1s);
  ASSERT_TRUE(taken);
  EXPECT_EQ(TaskMessage::from_text(*taken).id, later);
  EXPECT_EQ(redis.cli({"LLEN", running_key("q")}), "1");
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

}  // namespace
