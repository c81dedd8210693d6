#include "tts/fake_voice_service.h"

// clang-format off
// Asio 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>
// clang-format on

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <stdexcept>

#include "core/process.h"

namespace bexlo::testkit {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

struct FakeVoiceService::Impl {
  ssl::context tls{ssl::context::tls_server};  // outlives the sessions io's end destroys
  asio::io_context io;
  tcp::acceptor acceptor{io};
};

namespace {

void run_or_throw(const std::vector<std::string>& argv) {
  process::Command command;
  command.argv = argv;
  command.time_limit = std::chrono::seconds(60);
  const process::Result result = process::run(command);
  if (!result.ok()) throw std::runtime_error(argv.front() + " failed: " + result.error + "\n" + result.output);
}

std::string text_message(const std::string& path, const std::string& body) {
  return "X-RequestId:0123456789abcdef\r\nContent-Type:application/json; charset=utf-8\r\nPath:" + path + "\r\n\r\n" +
         body;
}

std::string audio_frame(std::string_view audio, const std::string& path = "audio") {
  const std::string headers =
      "X-RequestId:0123456789abcdef\r\nContent-Type:audio/mpeg\r\nX-StreamId:FEDCBA\r\nPath:" + path + "\r\n";
  std::string frame;
  frame += static_cast<char>((headers.size() >> 8) & 0xFF);
  frame += static_cast<char>(headers.size() & 0xFF);
  frame += headers;
  frame += audio;
  return frame;
}

}  // namespace

struct Session {
  static asio::awaitable<void> run(FakeVoiceService& service, tcp::socket socket) {
    using FakeVoiceService::Behaviour::close_mid_stream;
    using FakeVoiceService::Behaviour::refuse;
    using FakeVoiceService::Behaviour::speak;
    using FakeVoiceService::Behaviour::stall;
    websocket::stream<beast::ssl_stream<tcp::socket>> ws(std::move(socket), service.impl_->tls);
    try {
      co_await ws.next_layer().async_handshake(ssl::stream_base::server, asio::use_awaitable);
      beast::flat_buffer buffer;
      http::request<http::string_body> upgrade;
      co_await http::async_read(ws.next_layer(), buffer, upgrade, asio::use_awaitable);
      FakeVoiceService::Request request;
      request.target = std::string(upgrade.target());
      request.origin = std::string(upgrade[http::field::origin]);
      const FakeVoiceService::Behaviour behaviour = service.behaviour_;
      if (behaviour == refuse) {
        {
          std::lock_guard lock(service.mutex_);
          service.requests_.push_back(request);
        }
        http::response<http::string_body> no{http::status::forbidden, 11};
        no.body() = "forbidden";
        no.prepare_payload();
        co_await http::async_write(ws.next_layer(), no, asio::use_awaitable);
        ++service.finished_;
        co_return;
      }
      co_await ws.async_accept(upgrade, asio::use_awaitable);
      beast::flat_buffer message;
      co_await ws.async_read(message, asio::use_awaitable);
      request.config = beast::buffers_to_string(message.data());
      message.clear();
      co_await ws.async_read(message, asio::use_awaitable);
      request.ssml = beast::buffers_to_string(message.data());
      {
        std::lock_guard lock(service.mutex_);
        service.requests_.push_back(request);
      }
      ws.text(true);
      co_await ws.async_write(asio::buffer(text_message("turn.start", "{}")), asio::use_awaitable);
      if (behaviour == stall) {
        message.clear();
        beast::error_code ec;
        co_await ws.async_read(message, asio::redirect_error(asio::use_awaitable, ec));
        ++service.finished_;
        co_return;
      }
      ws.binary(true);
      const std::string_view audio = service.audio_;
      if (behaviour == close_mid_stream) {
        co_await ws.async_write(asio::buffer(audio_frame(audio.substr(0, audio.size() / 2))), asio::use_awaitable);
        beast::get_lowest_layer(ws).close();
        ++service.finished_;
        co_return;
      }
      // A frame of another kind comes first, as the real service sends metadata.
      co_await ws.async_write(asio::buffer(audio_frame("", "audio.metadata")), asio::use_awaitable);
      for (std::size_t at = 0; at < audio.size(); at += service.frame_bytes_) {
        co_await ws.async_write(asio::buffer(audio_frame(audio.substr(at, service.frame_bytes_))), asio::use_awaitable);
      }
      ws.text(true);
      co_await ws.async_write(asio::buffer(text_message("turn.end", "{}")), asio::use_awaitable);
      message.clear();
      beast::error_code ec;
      co_await ws.async_read(message, asio::redirect_error(asio::use_awaitable, ec));  // the client's close
      ++service.finished_;
    } catch (const std::exception&) {
      ++service.finished_;  // the client went away or failed its checks
    }
  }
};

FakeVoiceService::FakeVoiceService(std::string audio, std::size_t frame_bytes)
    : audio_(std::move(audio)), frame_bytes_(frame_bytes), impl_(std::make_unique<Impl>()) {
  run_or_throw({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", (dir_ / "key.pem").string(), "-out", (dir_ / "cert.pem").string(), "-days", "2", "-subj",
                "/CN=localhost", "-addext", "subjectAltName=DNS:localhost"});
  impl_->tls.use_certificate_chain_file((dir_ / "cert.pem").string());
  impl_->tls.use_private_key_file((dir_ / "key.pem").string(), ssl::context::pem);
  const tcp::endpoint local(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(local.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(local);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(
      impl_->io,
      [this]() -> asio::awaitable<void> {
        for (;;) {
          tcp::socket socket = co_await impl_->acceptor.async_accept(asio::use_awaitable);
          asio::co_spawn(impl_->io, Session::run(*this, std::move(socket)), asio::detached);
        }
      },
      asio::detached);
  thread_ = std::thread([this] { impl_->io.run(); });
}

FakeVoiceService::~FakeVoiceService() {
  impl_->io.stop();
  thread_.join();
}

std::string FakeVoiceService::url() const {
  return "wss://localhost:" + std::to_string(port_) + "/consumer/speech/synthesize/readaloud/edge/v1";
}

std::vector<FakeVoiceService::Request> FakeVoiceService::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::string make_tone_mp3(const std::filesystem::path& dir, double seconds) {
  const auto path = dir / "tone.mp3";
  run_or_throw({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                "sine=frequency=440:duration=" + std::to_string(seconds), "-codec:a", "libmp3lame", "-b:a", "48k",
                path.string()});
  return read_file(path);
}

}  // namespace bexlo::testkit
