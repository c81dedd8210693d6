#pragma once
// One accepted connection: reads requests, routes them and writes answers
// until the peer leaves, a limit passes or the server stops. Internal to
// Server.
#include <chrono>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

#include "net/cors.h"
#include "net/request.h"
#include "net/router.h"
#include "net/server.h"

namespace bexlo::net::detail {

class Connection;

struct ServerState {
  ServerState(asio::io_context& loop, Router router, ServerOptions options);
  void stop();

  asio::io_context& loop;
  Router router;
  ServerOptions options;
  Cors cors;
  std::optional<LocalOnly> local_only;  // set once the port is bound
  tcp::acceptor acceptor;
  asio::steady_timer grace_timer;
  std::unordered_set<Connection*> connections;
  bool stopping = false;
};

class Connection {
 public:
  static Task<void> serve(std::shared_ptr<ServerState> state, tcp::socket socket);

  Connection(std::shared_ptr<ServerState> state, tcp::socket socket);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void close_if_idle();
  void close_now();

 private:
  Task<void> run();
  Task<bool> read_request_header(bool first);
  // Handles the request whose header was just read; false when the
  // connection must close afterwards.
  Task<bool> exchange();
  Task<Response> answer(Request& request);
  // Hands an upgrade request on a WebSocket route to its handler.
  Task<void> serve_websocket(const Router::Route& route, Request& request, http::request<http::empty_body> upgrade);
  Task<Response> call_handler(const Router::Route& route, Request& request);
  // The next piece of the body, at most 1 MiB; empty at its end.
  Task<std::string_view> read_body_piece();
  Task<std::string_view> read_body_piece(char* into);  // into holds 1 MiB
  bool body_done() const;
  // Arms the watchdog of body piece `watch` to fire at `deadline`.
  void arm_watchdog(std::uint64_t watch, std::chrono::steady_clock::time_point deadline);
  // Sets SO_RCVLOWAT: the socket reads as ready once `bytes` have arrived.
  void wake_for(std::size_t bytes);
  std::optional<std::uint64_t> declared_body_length() const;
  Task<void> read_small_body(std::string& out);
  Task<void> read_form(Request& request);
  // Reads and drops a small body; false when it was left unread.
  Task<bool> discard_body();
  Task<void> send_continue_if_expected();
  Task<void> write(Response& response, bool head_only);
  // Half-closes and drains what the peer still sends for a moment, so that
  // closing with unread bytes does not reset the connection before the peer
  // has read the answer.
  Task<void> lingering_close();

  std::shared_ptr<ServerState> state_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> header_parser_;
  std::optional<http::request_parser<http::buffer_body>> body_parser_;  // chunked bodies only
  std::optional<std::uint64_t> unread_length_;                          // other bodies: bytes still to come
  asio::steady_timer watchdog_;                                         // bounds each body piece
  std::uint64_t watch_ = 0;                                             // which piece the watchdog is armed for
  bool watchdog_fired_ = false;
  std::chrono::steady_clock::time_point last_progress_;  // of the body piece being read
  std::size_t waiting_bytes_ = 0;                        // in the socket, unread, when the watchdog last looked
  std::unique_ptr<char[]> chunk_;                        // body pieces land here, allocated on first use
  std::unique_ptr<char[]> spare_chunk_;                  // the second piece while one is spooled on the pool
  std::size_t wake_bytes_ = 1;                           // the socket's SO_RCVLOWAT
  WebSocket* websocket_ = nullptr;                       // while a WebSocket handler runs; stream_ then moved into it
  bool moved_into_websocket_ = false;
  bool idle_ = true;
  bool expects_continue_ = false;
  bool refused_body_ = false;  // the body broke a rule: answer, then close
};

}  // namespace bexlo::net::detail
