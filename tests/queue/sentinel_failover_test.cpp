// A broker that must survive a machine: a master, a replica and a Sentinel
// on this machine; the master is killed and every client, named only by the
// Sentinel, goes on with the replica it promotes.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>

#include "core/process.h"
#include "queue/task_queue.h"
#include "testkit/redis_server.h"
#include "testkit/temp_dir.h"

using namespace bexlo;
using namespace bexlo::queue;
using namespace std::chrono_literals;

namespace {

bool eventually(const std::function<bool()>& holds, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!holds()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::string sentinel_cli(int port, const std::vector<std::string>& args) {
  process::Command command;
  command.argv = {"redis-cli", "-h", "127.0.0.1", "-p", std::to_string(port)};
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  command.output = process::Output::Stdout;
  command.time_limit = 5s;
  auto result = process::run(command);
  std::string out = result.output;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// One Sentinel watching `master_port` as "bexlo", quorum 1, quick to decide.
class Sentinel {
 public:
  explicit Sentinel(int master_port) : port_(testkit::free_port()) {
    const auto conf = dir_ / "sentinel.conf";
    std::ofstream(conf) << "port " << port_ << "\nbind 127.0.0.1\nprotected-mode no\ndir " << dir_.path().string()
                        << "\nsentinel monitor bexlo 127.0.0.1 " << master_port << " 1\n"
                        << "sentinel down-after-milliseconds bexlo 1000\n"
                        << "sentinel failover-timeout bexlo 10000\n"
                        << "sentinel parallel-syncs bexlo 1\n";
    process::Command command;
    command.argv = {"redis-server", conf.string(), "--sentinel"};
    command.output = process::Output::LogFile;
    command.log_file = dir_ / "sentinel.log";
    child_ = process::Child::spawn(command);
  }
  ~Sentinel() {
    if (child_.pid() > 0 && child_.running()) child_.stop(2000ms);
  }
  int port() const { return port_; }
  std::string cli(const std::vector<std::string>& args) const { return sentinel_cli(port_, args); }
  std::string log() const { return testkit::read_file(dir_ / "sentinel.log"); }

 private:
  testkit::TempDir dir_{"bexlo-sentinel"};
  int port_;
  process::Child child_;
};

TEST(SentinelFailover, QueueClientsFollowTheMasterTheSentinelPromotes) {
  testkit::RedisServer master;
  testkit::RedisServerOptions as_replica;
  as_replica.extra_args = {"--replicaof", "127.0.0.1", std::to_string(master.port())};
  testkit::RedisServer replica(as_replica);
  ASSERT_TRUE(eventually([&] { return replica.cli({"INFO", "replication"}).find("master_link_status:up") !=
                                      std::string::npos; },
                         20s));
  Sentinel sentinel(master.port());
  // The Sentinel learns of the replica from the master; until then it has nobody to promote.
  const std::string replica_port = std::to_string(replica.port());
  ASSERT_TRUE(eventually(
      [&] { return sentinel.cli({"SENTINEL", "replicas", "bexlo"}).find(replica_port) != std::string::npos; }, 30s))
      << sentinel.log();

  const auto address = RedisAddress::parse("sentinel://127.0.0.1:" + std::to_string(sentinel.port()) + "/bexlo");
  TaskSender sender(address, RetryPolicy::bounded(60s));
  ResultStore store(address, RetryPolicy::bounded(60s));
  ConsumerOptions options;
  options.heartbeat = 2s;
  TaskConsumer consumer(address, "q", store, options);
  const auto done = sender.send("t", Json::array(), Json::object(), "q");
  const auto waiting = sender.send("t", Json::array(), Json::object(), "q");
  EXPECT_EQ(consumer.recover_interrupted(), 0);
  auto taken = consumer.take(1s);
  ASSERT_TRUE(taken);
  EXPECT_TRUE(store.set_success(done, Json{{"status", "done"}}));
  consumer.release(*taken);
  // Replication is asynchronous: what a failover may lose is not the point here.
  ASSERT_EQ(master.cli({"WAIT", "1", "5000"}), "1");

  master.kill();
  // Sent while no master answers: it waits for the promotion, then goes to the new master.
  const auto after = sender.send("t", Json::array(), Json::object(), "q");
  EXPECT_EQ(replica.cli({"ROLE"}).substr(0, 6), "master") << sentinel.log();
  EXPECT_EQ(replica.cli({"LLEN", queue_key("q")}), "2");

  taken = consumer.take(5s);
  ASSERT_TRUE(taken) << "the consumer found the new master";
  EXPECT_EQ(TaskMessage::from_text(*taken).id, waiting);
  consumer.release(*taken);
  taken = consumer.take(5s);
  ASSERT_TRUE(taken);
  EXPECT_EQ(TaskMessage::from_text(*taken).id, after);
  consumer.release(*taken);
  EXPECT_EQ(store.get(done).state, TaskState::Success);
  EXPECT_FALSE(store.set_success(done, Json{{"status", "again"}})) << "ended records stay ended on the new master";
  // The heartbeat, on its own connection, followed as well.
  EXPECT_TRUE(
      eventually([&] { return replica.cli({"EXISTS", heartbeat_key("q", consumer.worker_id())}) == "1"; }, 10s));
}

}  // namespace
