#pragma once
// A broker host and worker hosts, each a network namespace: Redis (with its
// append-only file) on the broker host, reached by the workers over veth
// links; the shared data folder is one folder, as a network share would be.
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/process.h"
#include "testkit/netns.h"
#include "testkit/temp_dir.h"

namespace bexlo::cluster {

inline constexpr const char* kQueue = "cluster_q";
inline constexpr const char* kTask = "cluster.spin";

class Cluster {
 public:
  // Worker hosts "a", "b", ... up to `worker_hosts`, each pinned to its own core
  // where the machine has enough of them.
  Cluster(int worker_hosts, std::chrono::milliseconds heartbeat);
  ~Cluster();

  std::string broker_namespace() const { return net_.name("broker"); }
  // The broker as seen from inside the broker host (after EnterNamespace).
  std::string local_broker_url() const { return "redis://127.0.0.1:6379/0"; }
  const std::filesystem::path& data() const { return data_.path(); }
  std::vector<std::string> hosts() const;
  int core_of(const std::string& host) const { return cores_.at(host); }

  void start_redis();
  void kill_redis();  // SIGKILL, as a crash would
  std::string redis_cli(const std::vector<std::string>& args) const;

  // Starts a worker on `host`; returns its index there.
  int start_worker(const std::string& host, std::map<std::string, std::optional<std::string>> env = {});
  // SIGKILL to every worker of `host`, mid-task or not.
  void kill_workers(const std::string& host);
  int worker_count(const std::string& host) const;
  std::vector<int> pids_of(const std::string& host);  // its workers that still run
  int pid_of(const std::string& host, int index) const {
    return workers_.at(host).at(static_cast<std::size_t>(index))->child.pid();
  }
  // Every worker log written so far, host by host, joined.
  std::string all_logs() const;
  std::string log_of(const std::string& host, int index) const;
  void set_link(const std::string& host, bool up) { net_.set_link("broker", links_.at(host), up); }

 private:
  struct Worker {
    std::filesystem::path log;
    process::Child child;
  };
  testkit::NetworkNamespaces net_;
  testkit::TempDir data_{"bexlo-cluster-data"};
  testkit::TempDir redis_dir_{"bexlo-cluster-redis"};
  std::chrono::milliseconds heartbeat_;
  std::map<std::string, std::string> links_;       // host -> its link's end on the broker
  std::map<std::string, std::string> broker_ip_;   // host -> the broker's address on that link
  std::map<std::string, int> cores_;
  std::map<std::string, std::vector<std::unique_ptr<Worker>>> workers_;
  std::map<std::string, int> started_;
  process::Child redis_;
};

// The output a task's seed and rounds give, as the worker writes it.
std::string expected_value(long long seed, long long rounds);

}  // namespace bexlo::cluster
