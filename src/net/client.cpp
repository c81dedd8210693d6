/*
 * Performs one HTTP exchange per call by driving a coroutine to its end on the calling thread.
 * Both public overloads go through run(), which owns the io_context, the deadline and the response
 * that exchange() fills in. exchange() resolves, connects, writes and reads in that order, and
 * reports failures as ClientError with a kind for the step that failed. The exception crosses back
 * to the caller through an exception_ptr once the loop has stopped.
 */
#include "net/client.h"

#include <exception>
#include <optional>

namespace bexlo::net {

namespace {

constexpr std::size_t kUploadPieceBytes = 1024 * 1024;
constexpr std::size_t kReadBufferBytes = 64 * 1024;
// A host name lookup is not bound by the socket deadline; this is how long
// past the deadline the client waits for one before giving up.
constexpr auto kResolveSlack = std::chrono::milliseconds(200);

std::string describe(const ClientRequest& request) {
  auto method = http::to_string(request.method);
  return std::string(method.data(), method.size()) + " http://" + request.host + ":" + std::to_string(request.port) +
         request.target;
}

std::string timed_out(const ClientRequest& request) {
  return describe(request) + " timed out after " + std::to_string(request.timeout.count()) + " ms";
}

// set() replaces a field of the same name, so a caller's Host wins over the default and a repeated
// name keeps its last value.
template <class Message>
void add_headers(Message& message, const ClientRequest& request) {
  message.set(http::field::host, request.host + ":" + std::to_string(request.port));
  for (const auto& [name, value] : request.headers) message.set(name, value);
}

Task<std::vector<tcp::endpoint>> endpoints_for(const ClientRequest& request) {
  std::vector<tcp::endpoint> endpoints;
  beast::error_code ec;
  // A literal address skips the resolver; a parse failure only means the host is a name, and the
  // lookup then overwrites ec.
  auto address = asio::ip::make_address(request.host, ec);
  if (!ec) {
    endpoints.emplace_back(address, request.port);
    co_return endpoints;
  }
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto results = co_await resolver.async_resolve(request.host, std::to_string(request.port),
                                                 asio::redirect_error(asio::use_awaitable, ec));
  if (ec) throw ClientError(ClientError::Kind::connect, describe(request) + ": cannot resolve: " + ec.message());
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  co_return endpoints;
}

Task<void> exchange(const ClientRequest& request, const MultipartBody* form,
                    std::chrono::steady_clock::time_point deadline, ClientResponse& out) {
  std::vector<tcp::endpoint> endpoints = co_await endpoints_for(request);
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  beast::error_code ec;
  // An absolute time, set once and never re-armed, so connecting, every write and the read share
  // what is left of the same timeout.
  stream.expires_at(deadline);
  co_await stream.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec == beast::error::timeout) throw ClientError(ClientError::Kind::timeout, timed_out(request));
  if (ec) throw ClientError(ClientError::Kind::connect, describe(request) + ": cannot connect: " + ec.message());

  // Kept apart from ec because the read below overwrites ec, and the write's cause may still be
  // needed.
  beast::error_code write_error;
  if (form != nullptr) {
    http::request<http::empty_body> head{request.method, request.target, 11};
    add_headers(head, request);
    // Set after the caller's headers, so the form's own type and length replace theirs.
    head.set(http::field::content_type, form->content_type());
    head.content_length(form->size());
    http::request_serializer<http::empty_body> serializer(head);
    co_await http::async_write_header(stream, serializer, asio::redirect_error(asio::use_awaitable, write_error));
    MultipartBody::Reader source = form->reader();
    std::vector<char> piece(kUploadPieceBytes);
    while (!write_error) {
      std::size_t got = source.read(piece.data(), piece.size());
      if (got == 0) break;
      co_await asio::async_write(stream, asio::buffer(piece.data(), got),
                                 asio::redirect_error(asio::use_awaitable, write_error));
    }
  } else {
    http::request<http::string_body> message{request.method, request.target, 11};
    add_headers(message, request);
    message.body() = request.body;
    message.prepare_payload();
    co_await http::async_write(stream, message, asio::redirect_error(asio::use_awaitable, write_error));
  }
  if (write_error == beast::error::timeout) throw ClientError(ClientError::Kind::timeout, timed_out(request));
  // Any other write error may be a server that answered early (413, say)
  // and stopped reading: its answer is still worth reading.

  beast::flat_buffer buffer;
  // Beast reads no more than the buffer's free capacity at a time.
  buffer.reserve(kReadBufferBytes);
  http::response_parser<http::string_body> parser;
  parser.body_limit(request.max_response_bytes);
  // A HEAD answer may announce a Content-Length yet carry no body; without this the parser would
  // wait for those bytes.
  if (request.method == http::verb::head) parser.skip(true);
  co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec == beast::error::timeout) throw ClientError(ClientError::Kind::timeout, timed_out(request));
  if (ec) {
    // After a failed write the read error is usually just its consequence, so the first cause is
    // reported.
    const beast::error_code& cause = write_error ? write_error : ec;
    throw ClientError(ClientError::Kind::exchange, describe(request) + ": " + cause.message());
  }
  auto message = parser.release();
  out.status = message.result_int();
  out.body = std::move(message.body());
  // insert() rather than set(), so repeated fields such as Set-Cookie all survive.
  for (const auto& field : message) out.headers.insert(field.name_string(), field.value());
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
}

ClientResponse run(const ClientRequest& request, const MultipartBody* form) {
  asio::io_context io;
  const auto deadline = std::chrono::steady_clock::now() + request.timeout;
  ClientResponse response;
  std::exception_ptr failure;
  bool finished = false;
  asio::co_spawn(io, exchange(request, form, deadline, response), [&](std::exception_ptr error) {
    failure = error;
    finished = true;
  });
  // Returns early once the coroutine ends. With the default 10,000 ms timeout the loop stops at
  // 10,200 ms, which leaves exchange() time to report a socket timeout itself.
  io.run_until(deadline + kResolveSlack);
  if (!finished) throw ClientError(ClientError::Kind::timeout, timed_out(request));
  if (failure) std::rethrow_exception(failure);
  return response;
}

}  // namespace

// The lookup ignores case and takes the first of repeated fields; an empty value looks the same as
// an absent one.
std::string ClientResponse::header(std::string_view name) const {
  auto found = headers.find(beast::string_view(name.data(), name.size()));
  if (found == headers.end()) return {};
  return std::string(found->value().data(), found->value().size());
}

Json ClientResponse::json() const { return Json::parse(body); }

ClientResponse http_request(const ClientRequest& request) { return run(request, nullptr); }

// Passing the address is enough because run() blocks while the form is being read.
ClientResponse http_request(const ClientRequest& request, const MultipartBody& form) { return run(request, &form); }

}  // namespace bexlo::net
