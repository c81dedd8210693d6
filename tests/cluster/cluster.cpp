/*
 * Builds a small cluster on one machine: Redis on a broker host and lettered worker hosts, each
 * with a link of its own to the broker and a core to run on. The constructor lays the network
 * before it starts Redis, because Redis and the workers are child processes run inside it.
 * start_worker records each worker under its host's name, and the kill, pid and log calls work
 * from that record.
 */
#include "cluster/cluster.h"

#include <sched.h>

#include <cstdint>
#include <stdexcept>
#include <thread>

namespace bexlo::cluster {
namespace {

// The cores this process may run on, which can be fewer than the machine has. If the call fails
// the list is just core 0: it is never empty, as the constructor's modulo and size() - 1 need.
std::vector<int> usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cores;
  if (::sched_getaffinity(0, sizeof set, &set) == 0)
    for (int i = 0; i < CPU_SETSIZE; ++i)
      if (CPU_ISSET(i, &set)) cores.push_back(i);
  if (cores.empty()) cores.push_back(0);
  return cores;
}

}  // namespace

Cluster::Cluster(int worker_hosts, std::chrono::milliseconds heartbeat) : heartbeat_(heartbeat) {
  net_.add("broker");
  // With cores {0, 1, 2, 3}, host a gets 3 and b gets 2; a fifth host wraps round to 3.
  const auto cores = usable_cores();
  for (int i = 0; i < worker_hosts; ++i) {
    const std::string host(1, static_cast<char>('a' + i));
    net_.add(host);
    const std::string subnet = "10.37." + std::to_string(i + 1) + ".";
    links_[host] = net_.connect("broker", subnet + "1", host, subnet + "2");
    broker_ip_[host] = subnet + "1";
    // The last cores first: the first is where the test itself tends to run.
    cores_[host] = cores[(cores.size() - 1 - (i % cores.size()))];
  }
  start_redis();
}

// Workers go before the broker they talk to. Members are destroyed after this body in reverse
// order of declaration, so net_ and the folders outlast the child handles.
Cluster::~Cluster() {
  for (auto& [host, workers] : workers_)
    for (auto& worker : workers)
      if (worker->child.pid() > 0 && worker->child.running()) worker->child.kill();
  if (redis_.pid() > 0 && redis_.running()) redis_.kill();
}

std::vector<std::string> Cluster::hosts() const {
  std::vector<std::string> names;
  for (const auto& [host, link] : links_) names.push_back(host);
  return names;
}

// Also brings a killed broker back: the append-only file in redis_dir_ is synced at each write and
// read again at start. Kill a running server first, or the new one finds the port taken.
void Cluster::start_redis() {
  process::Command command;
  command.argv = net_.in("broker", {"redis-server", "--port", "6379", "--bind", "0.0.0.0", "--protected-mode", "no",
                                    "--save", "", "--appendonly", "yes", "--appendfsync", "always", "--dir",
                                    redis_dir_.path().string()});
  command.output = process::Output::LogFile;
  command.log_file = redis_dir_ / "redis.log";
  redis_ = process::Child::spawn(command);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    // A server still loading its file answers PING with an error, so PONG means it takes commands.
    if (redis_cli({"PING"}) == "PONG") return;
    if (!redis_.running())
      throw std::runtime_error("redis-server ended at start: " + testkit::read_file(redis_dir_ / "redis.log"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("redis-server on the broker host did not answer");
}

void Cluster::kill_redis() {
  if (redis_.pid() > 0 && redis_.running()) redis_.kill();
}

std::string Cluster::redis_cli(const std::vector<std::string>& args) const {
  process::Command command;
  command.argv = net_.in("broker", {"redis-cli", "-h", "127.0.0.1", "-p", "6379"});
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  command.output = process::Output::Stdout;
  command.time_limit = std::chrono::seconds(10);
  std::string out = process::run(command).output;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

int Cluster::start_worker(const std::string& host, std::map<std::string, std::optional<std::string>> env) {
  // Counts starts, not live workers: after 0 and 1 are killed the next is 2. Killed workers stay
  // in workers_, so their logs can still be read by index.
  const int index = started_[host]++;
  auto worker = std::make_unique<Worker>();
  worker->log = data_ / "logs" / (host + "-" + std::to_string(index) + ".log");
  std::filesystem::create_directories(worker->log.parent_path());
  process::Command command;
  command.argv = net_.in(host, {CLUSTER_WORKER});
  command.argv.insert(command.argv.begin(), {"taskset", "-c", std::to_string(cores_.at(host))});
  const std::string broker = "redis://" + broker_ip_.at(host) + ":6379/0";
  command.env = {{"TASK_BROKER_URL", broker},
                 {"TASK_RESULT_URL", broker},
                 {"BEXLO_SHARED_DATA", data_.path().string()},
                 {"WORKER_IDLE_TIMEOUT", "600"},
                 {"BEXLO_WORKER_HEARTBEAT_MS", std::to_string(heartbeat_.count())}};
  // Applied last, so a caller's entry replaces a default of the same name.
  for (auto& [name, value] : env) command.env[name] = value;
  command.output = process::Output::LogFile;
  command.log_file = worker->log;
  worker->child = process::Child::spawn(command);
  workers_[host].push_back(std::move(worker));
  return index;
}

void Cluster::kill_workers(const std::string& host) {
  for (auto& worker : workers_[host])
    if (worker->child.pid() > 0 && worker->child.running()) worker->child.kill();
}

std::vector<int> Cluster::pids_of(const std::string& host) {
  std::vector<int> pids;
  for (auto& worker : workers_[host])
    if (worker->child.pid() > 0 && worker->child.running()) pids.push_back(worker->child.pid());
  return pids;
}

int Cluster::worker_count(const std::string& host) const {
  auto it = workers_.find(host);
  return it == workers_.end() ? 0 : static_cast<int>(it->second.size());
}

std::string Cluster::all_logs() const {
  std::string joined;
  for (const auto& [host, workers] : workers_)
    for (const auto& worker : workers) joined += testkit::read_file(worker->log);
  return joined;
}

std::string Cluster::log_of(const std::string& host, int index) const {
  return testkit::read_file(workers_.at(host).at(static_cast<std::size_t>(index))->log);
}

// Repeats the arithmetic of spin() in the worker, so the two must change together. Unsigned
// overflow wraps, as the mixing needs. With 0 rounds the seed comes back as it is: seed 7 gives
// "7".
std::string expected_value(long long seed, long long rounds) {
  std::uint64_t x = static_cast<std::uint64_t>(seed);
  for (long long i = 0; i < rounds; ++i) {
    x += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    x ^= z ^ (z >> 31);
  }
  return std::to_string(x);
}

}  // namespace bexlo::cluster
