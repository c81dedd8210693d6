/*
 * Relays bytes between clients and a local server, one thread per connection, and drops one
 * connection at the moment its answer arrives. The acceptor thread hands each client to a relay
 * thread, which opens its own connection to the target and copies both ways until either end
 * closes. The relays share the flag that records the cut, so it happens once per proxy, and the
 * stop flag that ends their loops.
 */
#include "testkit/cut_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <system_error>

namespace bexlo::testkit {

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return address;
}

bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL makes a write to a closed
    // peer fail here instead of raising SIGPIPE, which would end the process.
    ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

}  // namespace

CutProxy::CutProxy(int target_port, std::string trigger) : target_port_(target_port), trigger_(std::move(trigger)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
  // Port 0 lets the kernel pick a free port; getsockname then writes the chosen one into address.
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(listener_);
    throw std::system_error(errno, std::generic_category(), "bind");
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

CutProxy::~CutProxy() {
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  // The acceptor adds to threads_, so it must have ended before the vector is walked. Relays never
  // take threads_lock_, so joining them while holding it cannot deadlock.
  acceptor_.join();
  ::close(listener_);
  std::lock_guard hold(threads_lock_);
  for (auto& thread : threads_) thread.join();
}

void CutProxy::accept_loop() {
  while (!stopping_) {
    pollfd wait{listener_, POLLIN, 0};
    if (::poll(&wait, 1, 100) <= 0) continue;
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard hold(threads_lock_);
    threads_.emplace_back([this, client] { relay(client); });
  }
}

void CutProxy::relay(int client) {
  int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(target_port_);
  if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (server >= 0) ::close(server);
    ::close(client);
    return;
  }
  bool cutting = false;
  char buffer[16384];
  while (!stopping_) {
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    // The timeout bounds how long an idle relay takes to notice stopping_.
    if (::poll(fds, 2, 100) <= 0) continue;
    // Hang-ups and errors count as events too: recv then returns zero or less and the loop ends.
    if (fds[0].revents != 0) {
      ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      if (!cut_ && std::string(buffer, static_cast<std::size_t>(got)).find(trigger_) != std::string::npos) {
        // Two relays can both find cut_ unset, but exchange returns false to just one of them, and
        // that one does the cutting.
        cutting = !cut_.exchange(true);
      }
      if (!send_all(server, buffer, static_cast<std::size_t>(got))) break;
    }
    if (fds[1].revents != 0) {
      ssize_t got = ::recv(server, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      if (cutting) break;  // the server has answered: drop the answer and the connection
      if (!send_all(client, buffer, static_cast<std::size_t>(got))) break;
    }
  }
  ::close(server);
  ::close(client);
}

}  // namespace bexlo::testkit
