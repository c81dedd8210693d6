/*
 * Runs a Server on a thread of its own and gives tests two ways to talk to it: the HTTP client
 * behind request(), get() and post(), and RawConnection, a blocking socket for exact bytes.
 * RawConnection collects what it receives in pending_ and cuts single answers from its front, so
 * several answers on one connection can be read in turn. The loop thread ends through
 * stop_and_join() or, failing that, the destructor.
 */
#include "test_server.h"

#include "net/header_value.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace bexlo::net::testing {

TestServer::TestServer(Router router, ServerOptions options) {
  // The server must exist before the thread starts, since run() returns at once when the loop has
  // no work.
  server_.emplace(loop_, std::move(router), std::move(options));
  thread_ = std::thread([this] { loop_.run(); });
}

TestServer::~TestServer() {
  // After stop_and_join() the thread is no longer joinable, and joining again would throw. The
  // server is destroyed once no loop thread can touch it.
  if (thread_.joinable()) {
    loop_.stop();
    thread_.join();
  }
  server_.reset();
}

ClientResponse TestServer::request(http::verb method, const std::string& target, std::string body,
                                   std::vector<std::pair<std::string, std::string>> headers) {
  ClientRequest request;
  request.method = method;
  request.port = port();
  request.target = target;
  request.body = std::move(body);
  request.headers = std::move(headers);
  return http_request(request);
}

ClientResponse TestServer::get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers) {
  return request(http::verb::get, target, {}, std::move(headers));
}

ClientResponse TestServer::post(const std::string& target, const MultipartBody& form) {
  ClientRequest request;
  request.method = http::verb::post;
  request.port = port();
  request.target = target;
  return http_request(request, form);
}

void TestServer::stop_and_join() {
  // The loop itself is not stopped here, so join() returns when the remaining work has finished.
  // Call this at most once.
  server_->stop();
  thread_.join();
}

RawConnection::RawConnection(std::uint16_t port, std::chrono::milliseconds receive_limit) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
  timeval limit{};
  // 1500 ms becomes 1 s and 500000 µs. A limit of zero would mean waiting without end.
  limit.tv_sec = static_cast<time_t>(receive_limit.count() / 1000);
  limit.tv_usec = static_cast<suseconds_t>((receive_limit.count() % 1000) * 1000);
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // close() may overwrite errno, so it is saved first. The destructor does not run when a
    // constructor throws, hence the close here.
    int error = errno;
    ::close(fd_);
    throw std::system_error(error, std::generic_category(), "connect");
  }
}

RawConnection::~RawConnection() { ::close(fd_); }

void RawConnection::send(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // The kernel may take fewer bytes than offered, so the loop sends the rest. MSG_NOSIGNAL turns
    // a closed peer into an error instead of a signal that ends the process.
    ssize_t put = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) throw std::system_error(errno, std::generic_category(), "send");
    done += static_cast<std::size_t>(put);
  }
}

void RawConnection::receive_more() {
  char piece[65536];
  ssize_t got = ::recv(fd_, piece, sizeof piece, 0);
  if (got < 0) throw std::system_error(errno, std::generic_category(), "recv");
  if (got == 0) throw std::runtime_error("connection closed before a whole response");
  pending_.append(piece, static_cast<std::size_t>(got));
}

std::string RawConnection::read_head() {
  std::size_t head_end;
  while ((head_end = pending_.find("\r\n\r\n")) == std::string::npos) receive_more();
  // The four bytes of the blank line belong to the head. Whatever follows stays in pending_ for
  // the next read.
  std::string head = pending_.substr(0, head_end + 4);
  pending_.erase(0, head.size());
  return head;
}

std::string RawConnection::read_response() {
  std::string response = read_head();
  std::string length_text = raw_header(response, "Content-Length");
  std::size_t length = length_text.empty() ? 0 : std::stoul(length_text);
  if (response.compare(0, 10, "HTTP/1.1 1") == 0) length = 0;  // 1xx answers have no body
  while (pending_.size() < length) receive_more();
  response += pending_.substr(0, length);
  pending_.erase(0, length);
  return response;
}

std::string RawConnection::read_until_closed() {
  std::string all = std::move(pending_);
  pending_.clear();
  char piece[65536];
  for (;;) {
    ssize_t got = ::recv(fd_, piece, sizeof piece, 0);
    if (got == 0) return all;
    if (got < 0 && errno == EINTR) continue;
    // A reset also counts as closed: the kernel sends one when the server closes with unread
    // input.
    if (got < 0 && errno == ECONNRESET) return all;
    if (got < 0) throw std::system_error(errno, std::generic_category(), "waiting for the server to close");
    all.append(piece, static_cast<std::size_t>(got));
  }
}

bool RawConnection::closed_by_peer() {
  try {
    // When the receive limit passes, recv fails and the system_error becomes false. The bytes read
    // are dropped.
    read_until_closed();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

std::string raw_header(const std::string& response, const std::string& name) {
  std::string head = response.substr(0, response.find("\r\n\r\n"));
  std::string wanted = to_lower_ascii(name) + ":";
  // The search begins at the first line end, which skips the status line. The first header with
  // the name wins, in any letter case.
  std::size_t start = head.find("\r\n");
  while (start != std::string::npos) {
    std::size_t end = head.find("\r\n", start + 2);
    std::string line = head.substr(start + 2, end == std::string::npos ? std::string::npos : end - start - 2);
    if (to_lower_ascii(line.substr(0, wanted.size())) == wanted) {
      return std::string(trim_ascii(line.substr(wanted.size())));
    }
    start = end;
  }
  return {};
}

std::string raw_body(const std::string& response) {
  std::size_t end = response.find("\r\n\r\n");
  return end == std::string::npos ? std::string{} : response.substr(end + 4);
}

}  // namespace bexlo::net::testing
