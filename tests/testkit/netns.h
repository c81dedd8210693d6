#pragma once
// Hosts for tests that cross a real network: network namespaces made with
// iproute2 and joined by veth pairs. Needs root (CAP_SYS_ADMIN and
// CAP_NET_ADMIN); unavailable_reason() says why they cannot be made here.
#include <string>
#include <vector>

namespace bexlo::testkit {

class NetworkNamespaces {
 public:
  // Empty when namespaces can be made; otherwise the reason, for a skip.
  static std::string unavailable_reason();

  NetworkNamespaces();   // names are unique to this process
  ~NetworkNamespaces();  // deletes every namespace it made (their links go with them)
  NetworkNamespaces(const NetworkNamespaces&) = delete;
  NetworkNamespaces& operator=(const NetworkNamespaces&) = delete;

  // Makes a namespace with its loopback up.
  void add(const std::string& host);
  // A veth pair from `a` (address_a/24) to `b` (address_b/24); returns the
  // name of its end in `a`, which set_link takes.
  std::string connect(const std::string& a, const std::string& address_a, const std::string& b,
                      const std::string& address_b);
  void set_link(const std::string& host, const std::string& interface, bool up);

  // argv run inside `host`.
  std::vector<std::string> in(const std::string& host, const std::vector<std::string>& argv) const;
  std::string name(const std::string& host) const { return prefix_ + host; }

 private:
  std::string prefix_;
  std::vector<std::string> made_;
  int links_ = 0;
};

// Moves the calling thread into a namespace; the destructor moves it back.
// Sockets opened meanwhile stay in that namespace for good.
class EnterNamespace {
 public:
  explicit EnterNamespace(const std::string& full_name);
  ~EnterNamespace();
  EnterNamespace(const EnterNamespace&) = delete;
  EnterNamespace& operator=(const EnterNamespace&) = delete;

 private:
  int home_ = -1;
};

}  // namespace bexlo::testkit
