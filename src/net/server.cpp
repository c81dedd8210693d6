/*
 * Opens the listening socket in the constructor, then accepts connections in a coroutine that
 * starts one detached coroutine per connection. The shared state is held by the server, the accept
 * loop and each connection call, so it can outlive the Server object.
 */
#include "net/server.h"

#include <stdexcept>

#include "core/log.h"
#include "net/connection.h"

namespace bexlo::net {

namespace {

constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);

Task<void> accept_loop(std::shared_ptr<detail::ServerState> state) {
  asio::steady_timer pause(state->loop);
  for (;;) {
    beast::error_code ec;
    tcp::socket socket = co_await state->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    // Tested before ec, so an accept that fails during a stop ends the loop instead of being
    // logged and retried.
    if (state->stopping) break;
    if (ec) {
      // Out of descriptors, say: wait a moment rather than spin.
      log::warn("accept failed: {}", ec.message());
      pause.expires_after(kAcceptRetryDelay);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    asio::co_spawn(state->loop, detail::Connection::serve(state, std::move(socket)), asio::detached);
  }
}

tcp::endpoint listen_endpoint(asio::io_context& loop, const ServerOptions& options, const std::string& where) {
  beast::error_code ec;
  auto address = asio::ip::make_address(options.address, ec);
  // A literal IP address needs no lookup. Other names are resolved with a blocking call, and only
  // the first result is used.
  if (!ec) return {address, options.port};
  tcp::resolver resolver(loop);
  auto results = resolver.resolve(options.address, std::to_string(options.port), ec);
  if (ec || results.empty()) {
    throw std::runtime_error("cannot listen on " + where + ": " + (ec ? ec.message() : "no address"));
  }
  return *results.begin();
}

}  // namespace

Server::Server(asio::io_context& loop, Router router, ServerOptions options)
    : state_(std::make_shared<detail::ServerState>(loop, std::move(router), std::move(options))) {
  // The options parameter has been moved from, so read the stored copy.
  const ServerOptions& settings = state_->options;
  const std::string where = settings.address + ":" + std::to_string(settings.port);
  tcp::endpoint endpoint = listen_endpoint(loop, settings, where);
  tcp::acceptor& acceptor = state_->acceptor;
  beast::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  // Has to come before bind to affect it. Each step runs only if the last succeeded, which keeps
  // the first error for the message.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw std::runtime_error("cannot listen on " + where + ": " + ec.message());
  // With port 0 the real number exists only after bind, and local_only needs it before the first
  // connection is served.
  port_ = acceptor.local_endpoint().port();
  state_->local_only.emplace(settings.local_only, port_);
  asio::co_spawn(loop, accept_loop(state_), asio::detached);
}

Server::~Server() { stop(); }

void Server::stop() {
  // Runs at once on the loop's thread and is queued from others. The captured pointer keeps the
  // state alive if the Server is destroyed first.
  asio::dispatch(state_->loop, [state = state_] { state->stop(); });
}

}  // namespace bexlo::net
