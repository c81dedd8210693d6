#pragma once
// A Server on 127.0.0.1 with its io_context running on a thread of its own,
// and a plain socket client for tests that need exact bytes on the wire.
#include "net/client.h"
#include "net/server.h"

#include <chrono>
#include <optional>
#include <string>
#include <thread>

namespace bexlo::net::testing {

class TestServer {
 public:
  explicit TestServer(Router router, ServerOptions options = {});
  ~TestServer();

  std::uint16_t port() const { return server_->port(); }
  asio::io_context& loop() { return loop_; }
  std::thread::id loop_thread() const { return thread_.get_id(); }

  ClientResponse request(http::verb method, const std::string& target, std::string body = {},
                         std::vector<std::pair<std::string, std::string>> headers = {});
  ClientResponse get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {});
  ClientResponse post(const std::string& target, const MultipartBody& form);

  // server.stop() on the loop, then waits for the loop to run out of work.
  void stop_and_join();

 private:
  asio::io_context loop_;
  std::optional<Server> server_;
  std::thread thread_;
};

// Blocking socket with a receive limit, so that a test waiting for the
// server to close fails instead of hanging.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port, std::chrono::milliseconds receive_limit = std::chrono::seconds(10));
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  void send(const std::string& bytes);
  // One response: the head up to the blank line plus Content-Length bytes.
  std::string read_response();
  // Just a head (for HEAD answers), up to and with the blank line.
  std::string read_head();
  // Everything until the server closes; throws if the receive limit passes first.
  std::string read_until_closed();
  // Waits for the peer to close and reports whether it did within the limit.
  bool closed_by_peer();

 private:
  void receive_more();

  std::string pending_;
  int fd_ = -1;
};

// The value of a header in a raw response head ("" when absent).
std::string raw_header(const std::string& response, const std::string& name);
std::string raw_body(const std::string& response);

}  // namespace bexlo::net::testing
