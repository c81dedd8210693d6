#include "summarize/page_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace bexlo::webtest {

PageServer::PageServer(std::map<std::string, std::string> answers) : answers_(std::move(answers)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::runtime_error("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(listener_);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

PageServer::~PageServer() {
  stopping_ = true;
  thread_.join();
  ::close(listener_);
}

std::string PageServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string PageServer::user_agent() const {
  std::lock_guard lock(agent_mutex_);
  return user_agent_;
}

std::string PageServer::html(const std::string& body, const std::string& content_type) {
  return "HTTP/1.1 200 OK\r\nContent-Type: " + content_type + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

namespace {

// Waits for `fd` to be readable, giving up when `stopping` is set.
bool readable(int fd, const std::atomic<bool>& stopping) {
  while (!stopping) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, 50);
    if (ready > 0) return true;
  }
  return false;
}

}  // namespace

void PageServer::serve() {
  while (readable(listener_, stopping_)) {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos && readable(client, stopping_)) {
      const ssize_t n = ::read(client, buffer, sizeof(buffer));
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    ++requests_;
    const std::size_t path_start = request.find(' ');
    const std::size_t path_end = request.find(' ', path_start + 1);
    const std::string path =
        path_start == std::string::npos ? "" : request.substr(path_start + 1, path_end - path_start - 1);
    const std::size_t agent = request.find("User-Agent: ");
    if (agent != std::string::npos) {
      std::lock_guard lock(agent_mutex_);
      user_agent_ = request.substr(agent + 12, request.find("\r\n", agent) - agent - 12);
    }
    const auto answer = answers_.find(path);
    if (answer == answers_.end()) {
      // Never answers: the client's time limit has to end the wait.
      while (readable(client, stopping_) && ::read(client, buffer, sizeof(buffer)) > 0) {
      }
    } else {
      const std::string& bytes = answer->second;
      std::size_t sent = 0;
      while (sent < bytes.size()) {
        const ssize_t n = ::send(client, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
    }
    ::close(client);
  }
}

}  // namespace bexlo::webtest
