/*
 * Builds throwaway networks by running the ip tool as a child process, and moves single threads
 * into them. Setup steps throw on a non-zero exit and quote the tool's output, while teardown
 * ignores failures. A host has to be added before it is connected or used in a command, because
 * the later calls reach it by its prefixed name. EnterNamespace makes the system calls itself and
 * takes that full name, not the bare host.
 */
#include "testkit/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <stdexcept>

#include "core/process.h"

namespace bexlo::testkit {
namespace {

process::Result run_ip(std::vector<std::string> argv) {
  process::Command command;
  command.argv = std::move(argv);
  command.output = process::Output::Combined;
  command.time_limit = std::chrono::seconds(20);
  return process::run(command);
}

// The command text is built before argv is moved away, so the error can still show it.
void must(std::vector<std::string> argv) {
  std::string shown;
  for (const auto& arg : argv) shown += (shown.empty() ? "" : " ") + arg;
  auto result = run_ip(std::move(argv));
  if (result.exit_code != 0) throw std::runtime_error(shown + " failed: " + result.output);
}

}  // namespace

std::string NetworkNamespaces::unavailable_reason() {
  if (::geteuid() != 0) return "network namespaces need root (this test runs as root in CI)";
  // Root alone may not be enough, for instance in a restricted container, so a real namespace is
  // made and deleted.
  const std::string probe = "bxprobe" + std::to_string(::getpid());
  auto made = run_ip({"ip", "netns", "add", probe});
  if (made.exit_code != 0) return "ip netns add failed: " + made.output;
  run_ip({"ip", "netns", "del", probe});
  return "";
}

NetworkNamespaces::NetworkNamespaces() : prefix_("bx" + std::to_string(::getpid()) + "-") {}

NetworkNamespaces::~NetworkNamespaces() {
  // Uses run_ip rather than must, since an exception leaving a destructor would end the process.
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) run_ip({"ip", "netns", "del", *it});
}

void NetworkNamespaces::add(const std::string& host) {
  must({"ip", "netns", "add", name(host)});
  // Recorded before the next step, so the destructor deletes the namespace even if raising the
  // loopback throws.
  made_.push_back(name(host));
  must(in(host, {"ip", "link", "set", "lo", "up"}));
}

std::string NetworkNamespaces::connect(const std::string& a, const std::string& address_a, const std::string& b,
                                       const std::string& address_b) {
  // Interface names hold at most 15 bytes.
  const std::string end_a = "bx" + std::to_string(::getpid() % 100000) + "l" + std::to_string(links_) + "a";
  // Process 1234567 names its first pair bx34567l0a and bx34567l0b; five process digits leave room
  // for a six-digit link counter.
  const std::string end_b = "bx" + std::to_string(::getpid() % 100000) + "l" + std::to_string(links_) + "b";
  ++links_;
  // The /24 used below means both addresses need the same first three octets to reach each other
  // directly.
  must({"ip", "link", "add", end_a, "netns", name(a), "type", "veth", "peer", "name", end_b, "netns", name(b)});
  must(in(a, {"ip", "addr", "add", address_a + "/24", "dev", end_a}));
  must(in(b, {"ip", "addr", "add", address_b + "/24", "dev", end_b}));
  must(in(a, {"ip", "link", "set", end_a, "up"}));
  must(in(b, {"ip", "link", "set", end_b, "up"}));
  return end_a;
}

void NetworkNamespaces::set_link(const std::string& host, const std::string& interface, bool up) {
  must(in(host, {"ip", "link", "set", interface, up ? "up" : "down"}));
}

std::vector<std::string> NetworkNamespaces::in(const std::string& host, const std::vector<std::string>& argv) const {
  std::vector<std::string> full{"ip", "netns", "exec", name(host)};
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

EnterNamespace::EnterNamespace(const std::string& full_name) {
  // A network namespace belongs to a thread, so thread-self is opened; /proc/self would give the
  // main thread's.
  home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int target = ::open(("/var/run/netns/" + full_name).c_str(), O_RDONLY | O_CLOEXEC);
  if (home_ < 0 || target < 0 || ::setns(target, CLONE_NEWNET) != 0) {
    if (target >= 0) ::close(target);
    throw std::runtime_error("cannot enter the network namespace " + full_name);
  }
  ::close(target);
}

// setns acts on the calling thread, so the object must be destroyed on the thread that created it.
EnterNamespace::~EnterNamespace() {
  if (home_ >= 0) {
    ::setns(home_, CLONE_NEWNET);
    ::close(home_);
  }
}

}  // namespace bexlo::testkit
