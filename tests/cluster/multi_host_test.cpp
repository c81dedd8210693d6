// Workers on two hosts serve one queue through a broker on a third, each host
// a network namespace joined to the broker by its own link. A thousand tasks
// go through while one host's workers are killed mid-task, that host's link
// is cut for longer than a heartbeat lives, a heartbeat key is deleted by
// hand and the broker is killed and started again from its append-only
// file; one worker's clock is a day ahead. At the end every task has one
// SUCCESS record, one output and at most one announcement.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <thread>

#include "cluster/cluster.h"
#include "core/ids.h"
#include "queue/task_queue.h"
#include "testkit/temp_dir.h"

using namespace bexlo;
using namespace bexlo::queue;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr int kTasks = 1000;
constexpr long long kRounds = 4'000'000;  // a few milliseconds of one core
constexpr auto kHeartbeat = 1000ms;
constexpr const char* kFakeTime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

bool eventually(const std::function<bool()>& holds, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!holds()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

std::time_t parse_utc(const std::string& iso) {
  std::tm parts{};
  if (std::sscanf(iso.c_str(), "%d-%d-%dT%d:%d:%d", &parts.tm_year, &parts.tm_mon, &parts.tm_mday, &parts.tm_hour,
                  &parts.tm_min, &parts.tm_sec) != 6)
    return 0;
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  return ::timegm(&parts);
}

// What the broker says about the tasks, from inside the broker host.
class Broker {
 public:
  explicit Broker(const std::string& url) : connection_(RedisAddress::parse(url), RetryPolicy::bounded(60s)) {}

  int ended(const std::vector<std::string>& ids) {
    std::vector<std::string> argv{"EVAL",
                                  "local n = 0 for i = 1, #ARGV do local r = redis.call('GET', 'bexlo:task:' .. ARGV[i]) "
                                  "if r and (string.find(r, '\"status\":\"SUCCESS\"', 1, true) or "
                                  "string.find(r, '\"status\":\"FAILURE\"', 1, true)) then n = n + 1 end end return n",
                                  "0"};
    argv.insert(argv.end(), ids.begin(), ids.end());
    return static_cast<int>(connection_.command(argv).integer);
  }
  // The ids of the workers whose process ids are `pids` (ids hold the pid).
  std::vector<std::string> worker_ids(const std::vector<int>& pids) {
    std::vector<std::string> found;
    Reply keys = connection_.command({"HKEYS", workers_key(cluster::kQueue)});
    for (const auto& key : keys.elements)
      for (int pid : pids)
        if (key.text.find("-" + std::to_string(pid) + "-") != std::string::npos) found.push_back(key.text);
    return found;
  }
  long long running(const std::string& worker_id) {
    return connection_.command({"LLEN", worker_running_key(cluster::kQueue, worker_id)}).integer;
  }
  std::string state(const std::string& worker_id) {
    Reply reply = connection_.command({"HGET", workers_key(cluster::kQueue), worker_id});
    return reply.is_nil() ? "" : reply.text;
  }
  Reply command(const std::vector<std::string>& argv) { return connection_.command(argv); }

 private:
  RedisConnection connection_;
};

TEST(AcrossHosts, EveryTaskSucceedsOnceThroughKillsACutLinkAndABrokerRestart) {
  ASSERT_TRUE(fs::exists(kFakeTime)) << "faketime (scripts/packages.txt) is not installed";
  cluster::Cluster hosts(2, kHeartbeat);
  testkit::EnterNamespace on_broker(hosts.broker_namespace());
  TaskSender sender(RedisAddress::parse(hosts.local_broker_url()), RetryPolicy::bounded(60s));
  ResultStore store(RedisAddress::parse(hosts.local_broker_url()), RetryPolicy::bounded(60s));
  Broker broker(hosts.local_broker_url());

  hosts.start_worker("a");
  // A clock a day ahead: the heartbeat's expiry is counted by Redis, so it must not matter.
  const int skewed = hosts.start_worker("a", {{"LD_PRELOAD", kFakeTime},
                                              {"FAKETIME", "+1d"},
                                              {"FAKETIME_DONT_FAKE_MONOTONIC", "1"}});
  hosts.start_worker("b");
  hosts.start_worker("b");

  std::vector<std::string> ids;
  std::map<std::string, long long> seeds;
  for (int i = 0; i < kTasks; ++i) {
    const std::string id =
        sender.send(cluster::kTask, Json::array(), Json{{"seed", i}, {"rounds", kRounds}}, cluster::kQueue);
    ids.push_back(id);
    seeds[id] = i;
  }
  auto wait_for_ended = [&](int at_least) {
    ASSERT_TRUE(eventually([&] { return broker.ended(ids) >= at_least; }, 120s))
        << "stuck at " << broker.ended(ids) << " ended\n"
        << hosts.all_logs().substr(0, 20000);
  };
  // Host b's workers, killed while one of them holds a task, then started
  // again as the host's own service manager would.
  auto b_ids = [&] { return broker.worker_ids(hosts.pids_of("b")); };
  int kills = 0;
  std::set<std::string> killed;  // their pids
  auto kill_b_mid_task = [&] {
    bool busy = eventually([&] {
      for (const auto& id : b_ids())
        if (broker.running(id) > 0) return true;
      return false;
    }, 30s);
    ASSERT_TRUE(busy) << "host b never held a task";
    for (int pid : hosts.pids_of("b")) killed.insert(std::to_string(pid));
    hosts.kill_workers("b");
    ++kills;
    hosts.start_worker("b");
    hosts.start_worker("b");
  };

  wait_for_ended(80);
  kill_b_mid_task();
  wait_for_ended(180);
  kill_b_mid_task();
  wait_for_ended(280);
  kill_b_mid_task();

  // A heartbeat deleted by hand: its worker is alive and goes on.
  wait_for_ended(380);
  const auto on_time = broker.worker_ids({hosts.pid_of("a", 0)});
  ASSERT_EQ(on_time.size(), 1u);
  // Deleted, then the queue check the orchestrator runs; the worker's next
  // beat could come in between, so again until the check saw it gone.
  ASSERT_TRUE(eventually([&] {
    broker.command({"DEL", heartbeat_key(cluster::kQueue, on_time.front())});
    sender.queues_with_work({cluster::kQueue});
    return broker.state(on_time.front()) == "dead";
  }, 10s));
  EXPECT_TRUE(eventually([&] { return hosts.log_of("a", 0).find("was presumed stopped") != std::string::npos; }, 20s))
      << "the worker whose heartbeat was deleted came back";

  // Host b's link cut for longer than its heartbeat lives: its workers are
  // presumed dead and their tasks go to host a; then they come back.
  wait_for_ended(480);
  const auto cut_ids = b_ids();
  // Cut while host b runs a task, so that task is run again on host a and
  // finished a second time on host b once the link is back.
  ASSERT_TRUE(eventually([&] {
    for (const auto& id : cut_ids)
      if (broker.running(id) > 0) return true;
    return false;
  }, 30s));
  hosts.set_link("b", false);
  const auto cut_at = std::chrono::steady_clock::now();
  EXPECT_TRUE(eventually([&] {
    for (const auto& id : cut_ids)
      if (broker.state(id) != "dead") return false;
    return true;
  }, 30s)) << "the queue's rescuers never noticed host b was gone";
  std::this_thread::sleep_until(std::max(std::chrono::steady_clock::now(), cut_at + 3 * kHeartbeat));
  hosts.set_link("b", true);

  // The skewed worker lived through all of that without being presumed dead.
  const std::string skewed_log = hosts.log_of("a", skewed);
  EXPECT_EQ(skewed_log.find("was presumed stopped"), std::string::npos) << skewed_log;
  EXPECT_GT(count(skewed_log, "] succeeded"), 0u) << skewed_log;

  // The broker dies and comes back from its append-only file.
  wait_for_ended(620);
  hosts.kill_redis();
  hosts.start_redis();

  wait_for_ended(kTasks);
  EXPECT_EQ(kills, 3);

  // One SUCCESS record per task, with the right value.
  for (const auto& id : ids) {
    const auto status = store.get(id);
    ASSERT_EQ(status.state, TaskState::Success) << id << ": " << status.error;
    EXPECT_EQ(status.result["output"], id + ".txt");
    EXPECT_EQ(status.result["value"], cluster::expected_value(seeds[id], kRounds)) << id;
  }
  // One output per task, none missing, none doubled. A part left
  // half-written can only be a killed worker's (the part names hold the pid
  // of their writer; the workspace cleanup removes them with age).
  std::set<std::string> outputs;
  std::size_t parts = 0;
  for (const auto& entry : fs::directory_iterator(hosts.data() / "outputs")) {
    const std::string name = entry.path().filename();
    if (name.ends_with(".part")) {
      const auto dot = name.rfind('.', name.size() - 6);
      EXPECT_TRUE(killed.contains(name.substr(dot + 1, name.size() - 6 - dot))) << name << " of a live worker";
      ++parts;
      continue;
    }
    outputs.insert(name);
  }
  EXPECT_LE(parts, killed.size());
  EXPECT_EQ(outputs.size(), static_cast<std::size_t>(kTasks));
  for (const auto& id : ids) {
    ASSERT_TRUE(outputs.contains(id + ".txt")) << id;
    EXPECT_EQ(testkit::read_file(hosts.data() / "outputs" / (id + ".txt")),
              cluster::expected_value(seeds[id], kRounds) + "\n");
  }
  // Announced at most once. A worker killed between recording and logging
  // leaves no line, so none is right too; a task run twice (its worker
  // presumed dead) says that the first outcome stands.
  const std::string logs = hosts.all_logs();
  std::size_t announced = 0;
  for (const auto& id : ids) {
    const std::size_t times = count(logs, "[" + id + "] succeeded");
    EXPECT_LE(times, 1u) << id;
    announced += times;
  }
  EXPECT_GE(announced, static_cast<std::size_t>(kTasks - 3 * 2));
  std::printf("%d tasks, %zu announced, %zu run twice and recorded once, %zu workers back after being presumed dead\n",
              kTasks, announced, count(logs, "the outcome recorded first stands"), count(logs, "was presumed stopped"));
  // The second finisher says so whether its run succeeded or failed (its
  // part may have gone with the retry's clean-up).
  EXPECT_GT(count(logs, "the outcome recorded first stands") + count(logs, "had already ended (another worker"), 0u)
      << "no task ran twice: the cut proved nothing\n"
      << hosts.log_of("b", hosts.worker_count("b") - 1).substr(0, 30000);
  EXPECT_GT(count(logs, "was presumed stopped"), 0u) << "the workers of the cut host came back";
  // Nothing left waiting or running.
  EXPECT_EQ(broker.command({"LLEN", queue_key(cluster::kQueue)}).integer, 0);
  EXPECT_TRUE(eventually([&] {
    return broker.command({"EVAL", kRunningCountScript, "0", cluster::kQueue}).integer == 0;
  }, 20s));

  // The skewed worker's clock really was off: its records carry its own date.
  std::smatch found;
  const std::regex line(R"(\[([0-9a-f-]{36})\] succeeded)");
  ASSERT_TRUE(std::regex_search(skewed_log, found, line));
  const auto record = broker.command({"GET", task_key(found[1].str())});
  const auto written = parse_utc(Json::parse(record.text)["date_done"].get<std::string>());
  const auto now = parse_utc(utc_now_iso());
  EXPECT_GT(written - now, 20 * 3600) << record.text;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string why = testkit::NetworkNamespaces::unavailable_reason();
  if (!why.empty()) {
    std::printf("SKIPPED: %s\n", why.c_str());
    return 77;  // SKIP_RETURN_CODE: shown as skipped, never as passed
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
