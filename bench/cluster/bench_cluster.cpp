// Tasks per second of one CPU-bound queue with one worker host, then with
// two (each host's worker on a core of its own), measured in the same run
// against the same broker host; prints both and their ratio (target >= 1.8).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "cluster/cluster.h"
#include "queue/task_queue.h"

using namespace bexlo;
using namespace std::chrono_literals;

namespace {

// Checks the whole batch in one round trip, with the loop running inside Redis. The script answers
// 0 at the first task whose record is absent or not SUCCESS, and 1 otherwise. The final true in
// string.find makes it a plain text search, not a Lua pattern.
bool all_ended(queue::RedisConnection& connection, const std::vector<std::string>& ids) {
  std::vector<std::string> argv{"EVAL",
                                "for i = 1, #ARGV do local r = redis.call('GET', 'bexlo:task:' .. ARGV[i]) "
                                "if not r or not string.find(r, '\"status\":\"SUCCESS\"', 1, true) then return 0 end end "
                                "return 1",
                                "0"};
  // The "0" before the ids declares no keys, so each id reaches the script as an ARGV entry.
  argv.insert(argv.end(), ids.begin(), ids.end());
  return connection.command(argv).integer == 1;
}

// Returns tasks per second from the first send to the poll that finds the batch done, so sending
// counts in, as does a wait of about 5 ms at the end. 200 tasks in 4 s give 50.
double run_batch(queue::TaskSender& sender, queue::RedisConnection& connection, int tasks, long long rounds,
                 int first_seed) {
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::string> ids;
  for (int i = 0; i < tasks; ++i)
    ids.push_back(sender.send(cluster::kTask, Json::array(), Json{{"seed", first_seed + i}, {"rounds", rounds}},
                              cluster::kQueue));
  while (!all_ended(connection, ids)) std::this_thread::sleep_for(5ms);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return tasks / seconds;
}

// Polls the worker's log for its ready line, so that start-up time does not leak into a batch.
// Gives up with an exception after 30 s.
void wait_ready(cluster::Cluster& hosts, const std::string& host, int index) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (hosts.log_of(host, index).find("ready on queue") == std::string::npos) {
    if (std::chrono::steady_clock::now() > until) throw std::runtime_error("worker on " + host + " never got ready");
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int tasks = argc > 1 ? std::atoi(argv[1]) : 200;
  const long long rounds = argc > 2 ? std::atoll(argv[2]) : 8'000'000;
  const std::string why = testkit::NetworkNamespaces::unavailable_reason();
  if (!why.empty()) {
    std::printf("not measured: %s\n", why.c_str());
    // A status of its own, so a caller can tell "not measured" from the failure status 1.
    return 77;
  }
  try {
    cluster::Cluster hosts(2, 5000ms);
    if (hosts.core_of("a") == hosts.core_of("b")) std::printf("note: only one core here; both hosts share it\n");
    // Must come before the connections are opened, because a socket belongs to the network
    // namespace its thread is in when it is created.
    testkit::EnterNamespace on_broker(hosts.broker_namespace());
    const auto address = queue::RedisAddress::parse(hosts.local_broker_url());
    queue::TaskSender sender(address, queue::RetryPolicy::bounded(30s));
    queue::RedisConnection connection(address, queue::RetryPolicy::bounded(30s));

    wait_ready(hosts, "a", hosts.start_worker("a"));
    run_batch(sender, connection, 10, rounds, 1'000'000);  // warm up: pages, caches, connections
    // Measured before host b's worker starts, so host a works alone here.
    const double one = run_batch(sender, connection, tasks, rounds, 0);
    wait_ready(hosts, "b", hosts.start_worker("b"));
    // Host a keeps running and b joins it. Seeds start at tasks, so by default this batch uses 200
    // to 399 after 0 to 199, and no seed repeats.
    const double two = run_batch(sender, connection, tasks, rounds, tasks);
    std::printf("%d tasks of %lld rounds, host a on core %d, host b on core %d\n", tasks, rounds, hosts.core_of("a"),
                hosts.core_of("b"));
    std::printf("one worker host:  %.1f tasks/s\n", one);
    std::printf("two worker hosts: %.1f tasks/s\n", two);
    // For example, 50 tasks/s with one host and 95 with two print 1.90.
    std::printf("ratio: %.2f x (target >= 1.8 x)\n", two / one);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench-cluster: %s\n", e.what());
    return 1;
  }
  return 0;
}
