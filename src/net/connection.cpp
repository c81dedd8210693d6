#include "net/connection.h"

#ifndef _WIN32
#include <sys/socket.h>
#endif

#include <algorithm>
#include <exception>
#include <limits>
#include <string_view>
#include <utility>

#include "core/log.h"
#include "net/header_value.h"
#include "net/offload.h"

namespace bexlo::net::detail {

namespace {

constexpr std::size_t kBodyPieceBytes = 1024 * 1024;
constexpr std::size_t kDrainPieceBytes = 64 * 1024;
constexpr std::size_t kChunkedReadBytes = 64 * 1024;
// A body read wakes the loop once this much has arrived rather than for every
// segment: fewer wake-ups on both ends of the socket.
constexpr std::size_t kWakeBytes = 256 * 1024;
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// Limits are ours to apply per kind of body. Not boost::none: Beast 1.74
// compares a Content-Length against an empty limit as exceeding it.
constexpr std::uint64_t kNoParserBodyLimit = std::numeric_limits<std::uint64_t>::max();

std::string join_verbs(const std::vector<http::verb>& verbs) {
  std::string out;
  for (http::verb verb : verbs) {
    if (!out.empty()) out += ", ";
    out += to_std(http::to_string(verb));
  }
  return out;
}

bool response_may_have_body(unsigned status) { return status >= 200 && status != 204 && status != 304; }

bool is_http_parse_error(const beast::error_code& ec) {
  return ec.category() == beast::error_code(http::error::bad_target).category() && ec != http::error::end_of_stream &&
         ec != http::error::partial_message && ec != http::error::need_more;
}

// Spooling work handed to the pool while the loop goes on reading; one at a
// time. wait() must come before the work's references go.
class SpoolJob {
 public:
  explicit SpoolJob(const asio::any_io_executor& loop) : done_(loop) {}

  template <class Work>
  void start(asio::thread_pool& pool, Work work) {
    running_ = true;
    done_.expires_at(asio::steady_timer::time_point::max());
    asio::post(pool, [this, work = std::move(work)]() mutable {
      try {
        work();
      } catch (...) {
        failure_ = std::current_exception();
      }
      asio::post(done_.get_executor(), [this] {
        running_ = false;
        done_.cancel();
      });
    });
  }

  // Until the work has ended; rethrows what it threw.
  Task<void> wait() {
    while (running_) {
      beast::error_code ignored;
      co_await done_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    if (std::exception_ptr failure = std::exchange(failure_, nullptr)) std::rethrow_exception(failure);
  }

 private:
  asio::steady_timer done_;  // cancelled on the loop when the work ends
  bool running_ = false;
  std::exception_ptr failure_;
};

}  // namespace

ServerState::ServerState(asio::io_context& loop, Router router, ServerOptions options)
    : loop(loop),
      router(std::move(router)),
      options(std::move(options)),
      cors(this->options.cors_origins),
      acceptor(loop),
      grace_timer(loop) {
  if (this->options.spool_dir.empty()) this->options.spool_dir = std::filesystem::temp_directory_path();
}

void ServerState::stop() {
  if (stopping) return;
  stopping = true;
  beast::error_code ignored;
  acceptor.close(ignored);
  for (Connection* connection : connections) connection->close_if_idle();
  if (connections.empty()) return;
  grace_timer.expires_after(options.stop_grace);
  grace_timer.async_wait([this](const beast::error_code& ec) {
    if (ec) return;  // cancelled: every connection ended in time
    for (Connection* connection : connections) connection->close_now();
  });
}

Task<void> Connection::serve(std::shared_ptr<ServerState> state, tcp::socket socket) {
  Connection connection(std::move(state), std::move(socket));
  co_await connection.run();
}

Connection::Connection(std::shared_ptr<ServerState> state, tcp::socket socket)
    : state_(std::move(state)), stream_(std::move(socket)), watchdog_(stream_.get_executor()) {
  state_->connections.insert(this);
}

Connection::~Connection() {
  state_->connections.erase(this);
  if (state_->stopping && state_->connections.empty()) state_->grace_timer.cancel();
}

void Connection::close_if_idle() {
  // A WebSocket only waits for messages: it ends at once.
  if (websocket_) {
    close_now();
    return;
  }
  if (idle_) stream_.cancel();
}

void Connection::close_now() {
  beast::error_code ignored;
  if (websocket_) {
    beast::get_lowest_layer(*websocket_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(*websocket_).cancel();
    return;
  }
  stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream_.cancel();
}

Task<void> Connection::run() {
  try {
    for (bool first = true; !state_->stopping; first = false) {
      if (!co_await read_request_header(first)) break;
      if (!co_await exchange()) break;
    }
  } catch (const std::exception& e) {
    log::debug("connection closed: {}", e.what());
  }
  if (moved_into_websocket_) co_return;
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream_.socket().close(ignored);
}

Task<bool> Connection::read_request_header(bool first) {
  idle_ = true;
  beast::error_code ec;
  if (!first && buffer_.size() == 0) {
    stream_.expires_after(state_->options.idle_timeout);
    std::size_t got =
        co_await stream_.async_read_some(buffer_.prepare(4096), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    buffer_.commit(got);
  }
  if (state_->stopping) co_return false;

  header_parser_.emplace();
  header_parser_->header_limit(static_cast<std::uint32_t>(state_->options.max_header_bytes));
  header_parser_->body_limit(kNoParserBodyLimit);
  stream_.expires_after(state_->options.header_timeout);
  co_await http::async_read_header(stream_, buffer_, *header_parser_, asio::redirect_error(asio::use_awaitable, ec));
  idle_ = false;
  if (!ec) co_return true;
  if (!is_http_parse_error(ec)) co_return false;

  Response response =
      ec == http::error::header_limit
          ? detail_response(http::status::request_header_fields_too_large, "request headers are too large")
          : detail_response(http::status::bad_request, "Invalid HTTP request");
  response.keep_alive(false);
  response.prepare_payload();
  co_await write(response, false);
  co_await lingering_close();
  co_return false;
}

Task<bool> Connection::exchange() {
  const bool client_keeps_alive = header_parser_->keep_alive();
  Request request(http::request_header<>(header_parser_->get()));
  {
    beast::error_code ec;
    auto peer = stream_.socket().remote_endpoint(ec);
    if (!ec) request.set_remote_address(peer.address());
  }
  if (beast::websocket::is_upgrade(header_parser_->get()) && !state_->local_only->refusal(request.headers())) {
    Router::Match match = state_->router.match_websocket(request.path());
    if (match.outcome == Router::Match::Outcome::found) {
      request.set_params(std::move(match.params));
      http::request<http::empty_body> upgrade = header_parser_->release();
      header_parser_.reset();
      co_await serve_websocket(*match.route, request, std::move(upgrade));
      co_return false;
    }
  }
  auto expect = request.header(http::field::expect);
  expects_continue_ = expect && to_lower_ascii(*expect) == "100-continue";
  // Bodies of known length are read straight from the socket in large
  // pieces; only chunked ones go through Beast's parser.
  if (header_parser_->chunked()) {
    unread_length_.reset();
    body_parser_.emplace(std::move(*header_parser_));
    body_parser_->body_limit(kNoParserBodyLimit);
  } else {
    unread_length_ = header_parser_->content_length().value_or(0);
  }
  header_parser_.reset();

  refused_body_ = false;
  Response response = co_await answer(request);
  // Spool files the handler left go before the answer does, so a client
  // never sees them after its answer.
  request.form().files.clear();
  const bool body_read = body_done();
  state_->cors.decorate(request.headers(), response);
  const bool keep_alive = client_keeps_alive && body_read && !refused_body_ && !state_->stopping;
  response.version(request.headers().version());
  response.keep_alive(keep_alive);
  if (!response_may_have_body(response.result_int())) response.body() = ResponseBody::value_type{};
  response.prepare_payload();
  co_await write(response, request.method() == http::verb::head);
  body_parser_.reset();
  if (!keep_alive && !body_read) co_await lingering_close();
  co_return keep_alive;
}

Task<Response> Connection::answer(Request& request) {
  if (auto refused = state_->local_only->refusal(request.headers())) {
    refused_body_ = true;  // its body is never read
    co_return std::move(*refused);
  }
  if (auto preflight = state_->cors.preflight(request.headers())) {
    co_await discard_body();
    co_return std::move(*preflight);
  }
  Router::Match match = state_->router.match(request.method(), request.path());
  if (match.outcome == Router::Match::Outcome::not_found) {
    co_await discard_body();
    co_return not_found_response();
  }
  if (match.outcome == Router::Match::Outcome::method_not_allowed) {
    co_await discard_body();
    Response response = detail_response(http::status::method_not_allowed, "Method Not Allowed");
    response.set(http::field::allow, join_verbs(match.allowed));
    co_return response;
  }
  request.set_params(std::move(match.params));

  std::optional<Response> refused;
  try {
    if (match.route->body == BodyKind::form) {
      co_await read_form(request);
    } else {
      co_await read_small_body(request.body());
    }
  } catch (const HttpError& e) {
    refused = e.response();
  }
  if (refused) {
    refused_body_ = true;
    co_return std::move(*refused);
  }
  co_return co_await call_handler(*match.route, request);
}

Task<void> Connection::serve_websocket(const Router::Route& route, Request& request,
                                       http::request<http::empty_body> upgrade) {
  WebSocket socket(std::move(stream_));
  moved_into_websocket_ = true;
  websocket_ = &socket;
  struct Forget {
    Connection* self;
    ~Forget() { self->websocket_ = nullptr; }
  } forget{this};
  beast::get_lowest_layer(socket).expires_never();
  socket.set_option(beast::websocket::stream_base::timeout::suggested(beast::role_type::server));
  socket.read_message_max(state_->options.max_websocket_message_bytes);
  beast::error_code ec;
  // A client sends no frames before it has the handshake's answer.
  co_await socket.async_accept(upgrade, asio::redirect_error(asio::use_awaitable, ec));
  if (!ec && !state_->stopping) {
    try {
      co_await route.websocket(socket, request);
    } catch (const std::exception& e) {
      log::debug("websocket {} ended: {}", request.target(), e.what());
    }
  }
  ec = {};
  beast::get_lowest_layer(socket).socket().shutdown(tcp::socket::shutdown_both, ec);
  beast::get_lowest_layer(socket).socket().close(ec);
}

Task<Response> Connection::call_handler(const Router::Route& route, Request& request) {
  std::optional<Response> failed;
  try {
    co_return co_await route.handler(request);
  } catch (const HttpError& e) {
    failed = e.response();
  } catch (const std::exception& e) {
    log::error("{} {} failed: {}", to_std(http::to_string(request.method())), request.target(), e.what());
  } catch (...) {
    log::error("{} {} failed", to_std(http::to_string(request.method())), request.target());
  }
  if (!failed) failed = detail_response(http::status::internal_server_error, "Internal Server Error");
  co_return std::move(*failed);
}

bool Connection::body_done() const { return unread_length_ ? *unread_length_ == 0 : body_parser_->is_done(); }

std::optional<std::uint64_t> Connection::declared_body_length() const {
  if (unread_length_) return *unread_length_;
  auto length = body_parser_->content_length();
  return length ? std::optional<std::uint64_t>(*length) : std::nullopt;
}

Task<std::string_view> Connection::read_body_piece() {
  if (!chunk_) chunk_ = std::make_unique_for_overwrite<char[]>(kBodyPieceBytes);
  co_return co_await read_body_piece(chunk_.get());
}

Task<std::string_view> Connection::read_body_piece(char* into) {
  std::size_t filled = 0;
  if (!unread_length_) {
    // Beast reads no more than the buffer's free capacity at a time.
    if (buffer_.capacity() < kChunkedReadBytes) buffer_.reserve(kChunkedReadBytes);
    auto& parser = *body_parser_;
    while (!parser.is_done() && filled < kBodyPieceBytes) {
      parser.get().body().data = into + filled;
      parser.get().body().size = kBodyPieceBytes - filled;
      stream_.expires_after(state_->options.io_timeout);
      beast::error_code ec;
      co_await http::async_read_some(stream_, buffer_, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == http::error::need_buffer) ec = {};
      // A broken chunk is the client's fault and gets its answer.
      if (is_http_parse_error(ec)) throw HttpError(http::status::bad_request, "Invalid HTTP request");
      if (ec) throw beast::system_error(ec);
      filled = kBodyPieceBytes - parser.get().body().size;
    }
    co_return std::string_view(into, filled);
  }

  std::uint64_t& unread = *unread_length_;
  if (buffer_.size() > 0 && unread > 0) {  // read along with the header
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>({buffer_.size(), unread, kBodyPieceBytes}));
    asio::buffer_copy(asio::buffer(into, take), buffer_.data());
    buffer_.consume(take);
    filled = take;
    unread -= take;
  }
  if (filled < kBodyPieceBytes && unread > 0) {
    // One timer per piece rather than per read (re-arming it for every
    // 64 KiB read costs more than the read); each read that brings bytes
    // notes the time, and the timer, when it fires, waits on from the last
    // progress. Only a read that makes no progress for io_timeout ends it.
    stream_.expires_never();
    const std::uint64_t watch = ++watch_;
    watchdog_fired_ = false;
    last_progress_ = std::chrono::steady_clock::now();
    waiting_bytes_ = 0;
    arm_watchdog(watch, last_progress_ + state_->options.io_timeout);
    beast::error_code ec;
    while (filled < kBodyPieceBytes && unread > 0) {
      wake_for(static_cast<std::size_t>(std::min<std::uint64_t>(kWakeBytes, unread)));
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kBodyPieceBytes - filled, unread));
      std::size_t got = co_await stream_.socket().async_read_some(asio::buffer(into + filled, want),
                                                                  asio::redirect_error(asio::use_awaitable, ec));
      filled += got;
      unread -= got;
      if (got > 0) {
        last_progress_ = std::chrono::steady_clock::now();
        waiting_bytes_ = 0;
      }
      if (ec) break;
    }
    ++watch_;
    watchdog_.cancel();
    if (unread == 0) wake_for(1);  // the next request's header
    if (watchdog_fired_) throw beast::system_error(beast::error::timeout);
    if (ec) throw beast::system_error(ec);
  }
  co_return std::string_view(into, filled);
}

void Connection::arm_watchdog(std::uint64_t watch, std::chrono::steady_clock::time_point deadline) {
  watchdog_.expires_at(deadline);
  watchdog_.async_wait([this, watch](const beast::error_code& ec) {
    if (ec || watch != watch_) return;  // cancelled, or fired after its piece was done
    // Bytes waiting below the socket's wake-up mark are progress too.
    beast::error_code failed;
    const std::size_t waiting = stream_.socket().available(failed);
    const auto now = std::chrono::steady_clock::now();
    if (!failed && waiting > waiting_bytes_) {
      waiting_bytes_ = waiting;
      last_progress_ = now;
    }
    const auto due = last_progress_ + state_->options.io_timeout;
    if (now < due) {
      arm_watchdog(watch, due);  // bytes came since it was set
      return;
    }
    watchdog_fired_ = true;
    beast::error_code ignored;
    stream_.socket().cancel(ignored);
  });
}

void Connection::wake_for(std::size_t bytes) {
  if (bytes == wake_bytes_) return;
    // Never more than the body still owes, or the last read would wait forever.
#ifdef _WIN32
  // Winsock has no receive low-water mark: reads wake for whatever came.
  (void)bytes;
#else
  const int value = static_cast<int>(bytes);
  if (::setsockopt(stream_.socket().native_handle(), SOL_SOCKET, SO_RCVLOWAT, &value, sizeof value) == 0) {
    wake_bytes_ = bytes;
  }
#endif
}

Task<void> Connection::read_small_body(std::string& out) {
  const std::size_t limit = state_->options.max_body_bytes;
  auto length = declared_body_length();
  if (length && *length > limit) throw HttpError(http::status::payload_too_large, "request is too large");
  co_await send_continue_if_expected();
  for (;;) {
    std::string_view piece = co_await read_body_piece();
    if (piece.empty()) break;
    if (piece.size() > limit - out.size()) throw HttpError(http::status::payload_too_large, "request is too large");
    out.append(piece);
  }
}

Task<void> Connection::read_form(Request& request) {
  std::string_view content_type = request.header(http::field::content_type).value_or("");
  std::optional<std::string> boundary = form_data_boundary(content_type);
  if (!boundary) {
    if (media_type(content_type) == "application/x-www-form-urlencoded") {
      std::string body;
      co_await read_small_body(body);
      for (auto& [name, value] : parse_query(body)) {
        request.form().fields.push_back(FormField{std::move(name), std::move(value), {}});
      }
    } else {
      co_await discard_body();  // the handler sees an empty form
    }
    co_return;
  }

  co_await send_continue_if_expected();
  MultipartParser parser(*boundary, state_->options.spool_dir, state_->options.form_limits);
  asio::thread_pool* pool = state_->options.spool_pool;
  if (pool == nullptr) {
    for (;;) {
      std::string_view piece = co_await read_body_piece();
      if (piece.empty()) break;
      parser.feed(piece);
    }
    request.form() = parser.finish();
    co_return;
  }

  // Two pieces in flight: the pool spools one while the loop reads the next
  // into the other buffer, so the socket and the disk work at the same time.
  if (!spare_chunk_) spare_chunk_ = std::make_unique_for_overwrite<char[]>(kBodyPieceBytes);
  if (!chunk_) chunk_ = std::make_unique_for_overwrite<char[]>(kBodyPieceBytes);
  char* const buffers[2] = {chunk_.get(), spare_chunk_.get()};
  SpoolJob job(stream_.get_executor());
  std::exception_ptr read_failure;
  try {
    for (int turn = 0;; turn ^= 1) {
      std::string_view piece = co_await read_body_piece(buffers[turn]);
      co_await job.wait();  // the parser and the other buffer are free again
      if (piece.empty()) break;
      job.start(*pool, [&parser, piece] { parser.feed(piece); });
    }
  } catch (...) {
    read_failure = std::current_exception();
  }
  if (read_failure) {
    // The job still uses the parser and a buffer; its own error (a 413, say)
    // is the one worth answering.
    co_await job.wait();
    std::rethrow_exception(read_failure);
  }
  request.form() = parser.finish();
}

Task<bool> Connection::discard_body() {
  if (body_done()) co_return true;
  const std::size_t limit = state_->options.max_body_bytes;
  auto length = declared_body_length();
  // A client waiting for 100 Continue sends nothing more; a big body is not worth reading.
  if (expects_continue_ || (length && *length > limit)) co_return false;
  std::size_t seen = 0;
  for (;;) {
    std::string_view piece = co_await read_body_piece();
    if (piece.empty()) co_return true;
    seen += piece.size();
    if (seen > limit) co_return false;
  }
}

Task<void> Connection::send_continue_if_expected() {
  if (!expects_continue_ || body_done()) co_return;
  expects_continue_ = false;
  stream_.expires_after(state_->options.io_timeout);
  co_await asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()), asio::use_awaitable);
}

Task<void> Connection::write(Response& response, bool head_only) {
  http::response_serializer<ResponseBody> serializer(response);
  if (head_only) {
    stream_.expires_after(state_->options.io_timeout);
    co_await http::async_write_header(stream_, serializer, asio::use_awaitable);
    co_return;
  }
  while (!serializer.is_done()) {
    stream_.expires_after(state_->options.io_timeout);
    co_await http::async_write_some(stream_, serializer, asio::use_awaitable);
  }
}

Task<void> Connection::lingering_close() {
  beast::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  stream_.expires_after(kLingerTime);
  char drained[kDrainPieceBytes];
  while (!ec) {
    co_await stream_.async_read_some(asio::buffer(drained), asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace bexlo::net::detail
