/*
 * Answers HTTP requests from an in-memory table of routes and records the Range header of each
 * GET. An acceptor thread starts one thread per connection, which reads a single request, copies
 * the matching route, sends the answer and closes. One mutex guards the routes, the recorded
 * ranges and the connection list, and also carries the wake-up for stalled answers. Routes can be
 * set while the server runs; a request uses the route as it stood when it was looked up.
 */
#include "testkit/http_file_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <stdexcept>

namespace bexlo::testkit {

namespace {

bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    // A signal that interrupts send before any byte is taken is not a failure; the same bytes are
    // tried again.
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 302:
      return "Found";
    case 404:
      return "Not Found";
    case 416:
      return "Range Not Satisfiable";
    default:
      return "Status";
  }
}

}  // namespace

HttpFileServer::HttpFileServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  int on = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel picks a free port, read back below with getsockname, so several servers can run
  // side by side.
  address.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listen_fd_, 16) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  socklen_t length = sizeof address;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

HttpFileServer::~HttpFileServer() {
  {
    // The flag is atomic, yet it is set under the lock: otherwise a stalled connection could test
    // it, miss the notification and then sleep for good.
    std::lock_guard hold(lock_);
    stopping_ = true;
  }
  stop_wake_.notify_all();
  // Only the acceptor adds connections, so once it has ended the vector can be walked without the
  // lock. Holding the lock here would deadlock with connections that still need it to finish.
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& connection : connections_) connection.join();
  ::close(listen_fd_);
}

void HttpFileServer::set(const std::string& path, Route route) {
  std::lock_guard hold(lock_);
  // Replacing a route keeps the ranges already recorded for its path.
  routes_[path] = std::move(route);
}

std::string HttpFileServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
std::string HttpFileServer::url(const std::string& path) const { return base_url() + path; }

int HttpFileServer::gets(const std::string& path) const {
  std::lock_guard hold(lock_);
  auto it = seen_ranges_.find(path);
  // Each GET adds one entry, even an empty one, so the length of the list is the number of
  // requests.
  return it == seen_ranges_.end() ? 0 : static_cast<int>(it->second.size());
}

std::vector<std::string> HttpFileServer::ranges(const std::string& path) const {
  std::lock_guard hold(lock_);
  auto it = seen_ranges_.find(path);
  return it == seen_ranges_.end() ? std::vector<std::string>{} : it->second;
}

void HttpFileServer::accept_loop() {
  while (!stopping_) {
    pollfd waiting{listen_fd_, POLLIN, 0};
    // Wakes every 50 ms at the latest to look at stopping_ again.
    if (::poll(&waiting, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard hold(lock_);
    connections_.emplace_back([this, fd] {
      serve(fd);
      ::close(fd);
    });
  }
}

void HttpFileServer::serve(int fd) {
  std::string request;
  char buffer[4096];
  // Reads up to the blank line that ends the headers; a request body is not used. A client that
  // closes early or stays silent for five seconds gets no answer.
  while (request.find("\r\n\r\n") == std::string::npos) {
    pollfd waiting{fd, POLLIN, 0};
    if (::poll(&waiting, 1, 5000) <= 0) return;
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return;
    request.append(buffer, static_cast<std::size_t>(got));
  }
  const auto line_end = request.find("\r\n");
  const std::string line = request.substr(0, line_end);
  const auto first_space = line.find(' ');
  const auto second_space = line.find(' ', first_space + 1);
  const std::string method = line.substr(0, first_space);
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the path is the 6 - 3 - 1 = 2 characters
  // from position 4.
  const std::string path = line.substr(first_space + 1, second_space - first_space - 1);
  std::string range;
  for (std::size_t at = line_end + 2; at < request.size();) {
    const auto end = request.find("\r\n", at);
    // An empty line, where end equals at, marks the end of the headers.
    if (end == std::string::npos || end == at) break;
    const std::string header = request.substr(at, end - at);
    const auto colon = header.find(':');
    // Header names are case-insensitive, so the name is lowered before it is compared.
    if (colon != std::string::npos && lower(header.substr(0, colon)) == "range") {
      range = header.substr(colon + 1);
      while (!range.empty() && range.front() == ' ') range.erase(0, 1);
    }
    at = end + 2;
  }

  Route route;
  bool found = false;
  {
    // The route is copied so that the lock is not held during the transfer. The GET is recorded
    // even when the path has no route; HEAD requests are not recorded.
    std::lock_guard hold(lock_);
    if (method == "GET") seen_ranges_[path].push_back(range);
    if (auto it = routes_.find(path); it != routes_.end()) {
      route = it->second;
      found = true;
    }
  }
  if (!found) {
    route.status = 404;
    route.body = "no such file";
  }

  int status = route.status;
  std::size_t from = 0;
  std::string extra;
  // Just the open-ended form "bytes=N-" is honoured; "bytes=0-9" gets the whole body with status
  // 200. Routes with another status ignore the header.
  if (status == 200 && route.ranges && range.starts_with("bytes=") && range.back() == '-') {
    // The number lies between the six characters of "bytes=" and the final dash: "bytes=100-" has
    // 10 characters, so 3 are taken.
    from = std::stoull(range.substr(6, range.size() - 7));
    if (from >= route.body.size()) {
      status = 416;
      extra = "Content-Range: bytes */" + std::to_string(route.body.size()) + "\r\n";
      route.body.clear();
      from = 0;
    } else {
      status = 206;
      extra = "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(route.body.size() - 1) + "/" +
              std::to_string(route.body.size()) + "\r\n";
    }
  }
  const std::string body = route.body.substr(from);
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  // The length is that of the full answer even when cut_after shortens it, which is how the client
  // can tell that bytes are missing.
  head += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" + extra;
  if (route.ranges) head += "Accept-Ranges: bytes\r\n";
  if (!route.location.empty()) head += "Location: " + route.location + "\r\n";
  for (const auto& [name, value] : route.headers) head += name + ": " + value + "\r\n";
  head += "\r\n";
  if (!send_all(fd, head.data(), head.size())) return;
  if (method == "HEAD") return;
  // cut_after counts from the start of what is sent, not of the file: in an answer from byte 4, a
  // cut of 2 sends bytes 4 and 5. A value beyond the body sends all of it.
  const std::size_t count = route.cut_after ? std::min(*route.cut_after, body.size()) : body.size();
  if (!send_all(fd, body.data(), count)) return;
  if (route.stall) {
    // Waiting releases the lock, so other requests are still served. The connection stays open
    // until the destructor sets stopping_; the thread closes the socket once this returns.
    std::unique_lock wait(lock_);
    stop_wake_.wait(wait, [this] { return stopping_.load(); });
  }
}

}  // namespace bexlo::testkit
