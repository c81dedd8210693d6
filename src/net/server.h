#pragma once
// HTTP/1.1 server with keep-alive on an io_context the caller owns and runs
// on one thread. Handlers, and everything the server does (but writing spool
// files when ServerOptions::spool_pool is set), run on that thread; handlers
// are coroutines and hand blocking work to a pool with net::offload.
//
// Bodies: see BodyKind. Answers the server gives by itself:
//   404 {"error": "Not Found"}                   no route for the path
//   405 {"detail": "Method Not Allowed"}         the path has routes, not this method
//   413 {"detail": "request is too large"}       a small body over max_body_bytes, or a
//                                                form over its part count or part header cap
//   413 {"detail": "text field is too large"}    a form's text fields over their caps
//   413 {"detail": "upload is too large"}        a file part over form_limits.max_upload_bytes
//   400 {"detail": "..."}                        a malformed request or multipart body
//   403 {"detail": "..."}                        refused by local_only
//   431 {"detail": "request headers are too large"}
//   507 / 500 {"detail": "..."}                  a spool file could not be written
//   500 {"detail": "Internal Server Error"}      a handler threw something else than HttpError
// The connection closes after any of the 400, 403 and 413 answers above, and after
// an answer sent before the body was read whole.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "net/local_only.h"
#include "net/multipart.h"
#include "net/router.h"

namespace bexlo::net {

struct ServerOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;  // 0: a free port chosen by the system, see Server::port()

  // From connect (or, on a kept-alive connection, the next request's first
  // byte) until the request headers are complete.
  std::chrono::milliseconds header_timeout{30'000};
  // A kept-alive connection waiting for its next request.
  std::chrono::milliseconds idle_timeout{60'000};
  // A body read or answer write that makes no progress for this long: a
  // slow but steady upload or download is never cut, however long it takes.
  std::chrono::milliseconds io_timeout{60'000};
  // After stop(), connections still busy get this long before being closed.
  std::chrono::milliseconds stop_grace{10'000};

  std::size_t max_header_bytes = 16 * 1024;
  std::size_t max_body_bytes = 1024 * 1024;  // BodyKind::small bodies and urlencoded forms

  // Origins whose browsers may read answers; empty turns CORS off.
  std::vector<std::string> cors_origins;
  // Refuses, before reading the body, requests of other sites and of names
  // rebound to this machine (see net/local_only.h).
  LocalOnlyOptions local_only;

  // Where multipart file parts are spooled; put it on the same file system as
  // their final folder so UploadedFile::take_to is a rename. "" means the
  // system's temporary folder.
  std::filesystem::path spool_dir;
  MultipartLimits form_limits;
  // WebSocket routes: the largest message a client may send; a larger one
  // closes its socket (code 1009).
  std::size_t max_websocket_message_bytes = 64 * 1024;
  // When set, spool files are written on this pool instead of the loop, one
  // piece while the loop reads the next. On the loop a single upload is
  // faster (bench/net); the pool keeps the loop free when the disk is slow.
  asio::thread_pool* spool_pool = nullptr;
};

namespace detail {
struct ServerState;
}

class Server {
 public:
  // Binds and listens at once; throws std::runtime_error naming the address
  // when that fails. Accepting starts when the io_context runs.
  Server(asio::io_context& loop, Router router, ServerOptions options);
  // Stops (see stop()). The io_context must outlive the server.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const { return port_; }

  // Graceful stop, from any thread: stops accepting, closes idle connections,
  // lets requests in progress finish (answering with Connection: close) and
  // closes whatever is left after stop_grace. Once all connections are gone
  // the server leaves no work on the io_context.
  void stop();

 private:
  std::shared_ptr<detail::ServerState> state_;
  std::uint16_t port_ = 0;
};

}  // namespace bexlo::net
