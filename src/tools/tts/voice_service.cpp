#include "tools/tts/voice_service.h"

// clang-format off
// Asio 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>
// clang-format on

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <ctime>
#include <fstream>
#include <string_view>

#include "core/atomic_file.h"
#include "core/ids.h"
#include "core/log.h"
#include "core/settings.h"

namespace bexlo::tools::tts {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using WebSocket = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

struct Target {
  std::string host;
  std::string port = "443";
  std::string path = "/";
};

Target parse_url(const std::string& url) {
  constexpr std::string_view scheme = "wss://";
  if (!url.starts_with(scheme)) throw ServiceUnreachable("The online voice address must start with wss://: " + url);
  Target target;
  std::string rest = url.substr(scheme.size());
  const std::size_t slash = rest.find('/');
  if (slash != std::string::npos) {
    target.path = rest.substr(slash);
    rest.resize(slash);
  }
  const std::size_t colon = rest.rfind(':');
  if (colon != std::string::npos) {
    target.port = rest.substr(colon + 1);
    rest.resize(colon);
  }
  target.host = rest;
  if (target.host.empty() || target.port.empty() || target.path.find_first_of("?#") != std::string::npos)
    throw ServiceUnreachable("The online voice address is not usable: " + url);
  return target;
}

std::string hex_upper(const unsigned char* bytes, unsigned size) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned i = 0; i < size; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0xF];
  }
  return out;
}

// The service checks a digest of the client token and the current five
// minutes, counted in 100 ns steps since 1601 as Windows does.
std::string time_bound_token(const std::string& token) {
  constexpr long long kSecondsFrom1601To1970 = 11644473600LL;
  long long seconds = static_cast<long long>(std::time(nullptr)) + kSecondsFrom1601To1970;
  seconds -= seconds % 300;
  const std::string input = std::to_string(seconds) + "0000000" + token;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  if (EVP_Digest(input.data(), input.size(), digest, &size, EVP_sha256(), nullptr) != 1)
    throw ServiceUnreachable("The online voice request could not be signed.");
  return hex_upper(digest, size);
}

std::string compact_id() {
  std::string id = uuid_v4();
  std::erase(id, '-');
  return id;
}

// The time stamp the service's own clients send, in JavaScript's Date form.
std::string timestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[80];
  std::strftime(text, sizeof text, "%a %b %d %Y %H:%M:%S GMT+0000 (Coordinated Universal Time)", &utc);
  return text;
}

std::string config_message(const std::string& format) {
  return "X-Timestamp:" + timestamp() +
         "\r\nContent-Type:application/json; charset=utf-8\r\nPath:speech.config\r\n\r\n"
         R"({"context":{"synthesis":{"audio":{"metadataoptions":{"sentenceBoundaryEnabled":"false",)"
         R"("wordBoundaryEnabled":"false"},"outputFormat":")" +
         format + "\"}}}}\r\n";
}

std::string ssml_message(const std::string& ssml) {
  return "X-RequestId:" + compact_id() + "\r\nContent-Type:application/ssml+xml\r\nX-Timestamp:" + timestamp() +
         "Z\r\nPath:ssml\r\n\r\n" + ssml;
}

// The value of the Path header in a block of "Name:value\r\n" lines.
std::string path_header(std::string_view headers) {
  std::size_t at = 0;
  while (at < headers.size()) {
    std::size_t end = headers.find("\r\n", at);
    if (end == std::string_view::npos) end = headers.size();
    const std::string_view line = headers.substr(at, end - at);
    if (line.starts_with("Path:")) {
      std::string_view value = line.substr(5);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      return std::string(value);
    }
    at = end + 2;
  }
  return "";
}

std::string seconds_text(std::chrono::milliseconds duration) {
  const long long ms = duration.count();
  if (ms == 1000) return "1 second";
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " seconds";
  return std::to_string(ms) + " ms";
}

struct Exchange {
  const ServiceConfig& config;
  const Target& target;
  const std::string& ssml;
  std::ofstream& out;
  const fs::path& part;
  std::size_t audio_bytes = 0;
};

[[noreturn]] void unreachable(const Exchange& x, const std::string& what) {
  throw ServiceUnreachable("The online voice service could not be reached (" + x.config.url + ": " + what + ").");
}

[[noreturn]] void failed(const std::string& what) { throw ServiceFailed("The online voice service " + what); }

asio::awaitable<void> speak_piece(Exchange& x, ssl::context& tls) {
  auto executor = co_await asio::this_coro::executor;
  beast::error_code ec;
  const auto& config = x.config;

  tcp::resolver resolver(executor);
  asio::steady_timer resolve_limit(executor);
  resolve_limit.expires_after(config.connect_timeout);
  resolve_limit.async_wait([&resolver](const beast::error_code& waited) {
    if (!waited) resolver.cancel();
  });
  auto endpoints =
      co_await resolver.async_resolve(x.target.host, x.target.port, asio::redirect_error(asio::use_awaitable, ec));
  resolve_limit.cancel();
  if (ec) unreachable(x, "cannot resolve the host name: " + ec.message());

  WebSocket ws(executor, tls);
  beast::get_lowest_layer(ws).expires_after(config.connect_timeout);
  co_await beast::get_lowest_layer(ws).async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) unreachable(x, "cannot connect: " + ec.message());

  if (!SSL_set_tlsext_host_name(ws.next_layer().native_handle(), x.target.host.c_str()))
    unreachable(x, "cannot name the host for TLS");
  ws.next_layer().set_verify_callback(ssl::host_name_verification(x.target.host));
  co_await ws.next_layer().async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) unreachable(x, "TLS handshake failed: " + ec.message());

  beast::get_lowest_layer(ws).expires_never();
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = config.connect_timeout;
  limits.idle_timeout = config.stall_timeout;
  limits.keep_alive_pings = false;
  ws.set_option(limits);
  ws.set_option(websocket::stream_base::decorator([&config](websocket::request_type& request) {
    request.set(beast::http::field::origin, config.origin);
    request.set(beast::http::field::user_agent, config.user_agent);
    request.set(beast::http::field::pragma, "no-cache");
    request.set(beast::http::field::cache_control, "no-cache");
  }));
  const std::string request_target = x.target.path + "?TrustedClientToken=" + config.token +
                                     "&Sec-MS-GEC=" + time_bound_token(config.token) +
                                     "&Sec-MS-GEC-Version=" + config.client_version + "&ConnectionId=" + compact_id();
  websocket::response_type upgrade;
  const std::string host_header = x.target.port == "443" ? x.target.host : x.target.host + ":" + x.target.port;
  co_await ws.async_handshake(upgrade, host_header, request_target, asio::redirect_error(asio::use_awaitable, ec));
  if (ec == websocket::error::upgrade_declined)
    unreachable(x, "the service refused the connection with HTTP " + std::to_string(upgrade.result_int()));
  if (ec) unreachable(x, "WebSocket handshake failed: " + ec.message());

  // From here on the text has left the machine: failures are the service's.
  ws.text(true);
  co_await ws.async_write(asio::buffer(config_message(config.output_format)),
                          asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) {
    co_await ws.async_write(asio::buffer(ssml_message(x.ssml)), asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec == beast::error::timeout) failed("stopped answering for " + seconds_text(config.stall_timeout) + ".");
  if (ec) failed("closed the connection before the text was sent (" + ec.message() + ").");

  beast::flat_buffer frame;
  for (;;) {
    frame.clear();
    co_await ws.async_read(frame, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == beast::error::timeout) failed("stopped answering for " + seconds_text(config.stall_timeout) + ".");
    if (ec) failed("closed the connection before the audio was complete (" + ec.message() + ").");
    const std::string_view data(static_cast<const char*>(frame.data().data()), frame.size());
    if (ws.got_text()) {
      const std::size_t end = data.find("\r\n\r\n");
      if (path_header(data.substr(0, end)) == "turn.end") break;
      continue;
    }
    if (data.size() < 2) failed("sent a malformed audio frame.");
    const std::size_t header_bytes =
        (static_cast<std::size_t>(static_cast<unsigned char>(data[0])) << 8) | static_cast<unsigned char>(data[1]);
    if (header_bytes > data.size() - 2) failed("sent a malformed audio frame.");
    if (path_header(data.substr(2, header_bytes)) != "audio") continue;
    const std::string_view audio = data.substr(2 + header_bytes);
    x.out.write(audio.data(), static_cast<std::streamsize>(audio.size()));
    if (!x.out) throw std::runtime_error("Cannot write " + x.part.string());
    x.audio_bytes += audio.size();
  }
  // The piece is complete; a close that goes wrong changes nothing.
  co_await ws.async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
}

void speak(Exchange& x, ssl::context& tls) {
  asio::io_context io;
  std::exception_ptr failure;
  asio::co_spawn(io, speak_piece(x, tls), [&failure](std::exception_ptr error) { failure = error; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

// Appends the UTF-8 sequence that starts at text[at] to out; returns its length.
std::size_t sequence_length(const std::string& text, std::size_t at) {
  const unsigned char lead = static_cast<unsigned char>(text[at]);
  std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  return std::min(length, text.size() - at);
}

std::size_t escaped_size(char c) {
  switch (c) {
    case '&':
      return 5;
    case '<':
    case '>':
      return 4;
    case '"':
    case '\'':
      return 6;
    default:
      return 1;
  }
}

bool is_ascii_space(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

ServiceConfig ServiceConfig::from_settings() {
  ServiceConfig config;
  config.url = settings::tts_service_url();
  config.token = settings::tts_client_token();
  config.origin = settings::tts_origin();
  config.user_agent = settings::tts_user_agent();
  config.client_version = settings::tts_client_version();
  config.output_format = settings::tts_output_format();
  config.ca_file = settings::tts_ca_file();
  config.stall_timeout = std::chrono::seconds(settings::tts_stall_seconds());
  config.connect_timeout = std::min<std::chrono::milliseconds>(config.connect_timeout, config.stall_timeout);
  return config;
}

std::string xml_escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::vector<std::string> split_for_requests(const std::string& text, std::size_t max_bytes) {
  max_bytes = std::max<std::size_t>(max_bytes, 8);
  std::vector<std::string> pieces;
  std::string piece;
  std::size_t piece_bytes = 0;                 // escaped
  std::size_t last_space = std::string::npos;  // in piece
  std::size_t bytes_to_space = 0;              // escaped size of piece up to and with that space
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = sequence_length(text, at);
    const std::size_t size = length == 1 ? escaped_size(text[at]) : length;
    if (piece_bytes + size > max_bytes) {
      if (last_space != std::string::npos) {
        pieces.push_back(piece.substr(0, last_space + 1));
        piece.erase(0, last_space + 1);
        piece_bytes -= bytes_to_space;
      } else {
        pieces.push_back(std::move(piece));
        piece.clear();
        piece_bytes = 0;
      }
      last_space = std::string::npos;
      continue;  // the same character again, into the shorter piece
    }
    piece.append(text, at, length);
    piece_bytes += size;
    if (length == 1 && is_ascii_space(text[at])) {
      last_space = piece.size() - 1;
      bytes_to_space = piece_bytes;
    }
    at += length;
  }
  if (!piece.empty()) pieces.push_back(std::move(piece));
  // Pieces of white space alone say nothing and the service answers them
  // with no audio.
  std::erase_if(pieces, [](const std::string& p) { return std::all_of(p.begin(), p.end(), is_ascii_space); });
  return pieces;
}

std::string ssml_for(const std::string& piece, const Voice& voice) {
  return "<speak version='1.0' xmlns='http://www.w3.org/2001/10/synthesis' xml:lang='" + voice.locale +
         "'><voice name='" + voice.identifier + "'><prosody pitch='+0Hz' rate='+0%' volume='+0%'>" + xml_escape(piece) +
         "</prosody></voice></speak>";
}

void synthesize_online(const ServiceConfig& config, const std::string& text, const Voice& voice, const fs::path& output,
                       const std::function<void(std::size_t, std::size_t)>& on_piece) {
  const Target target = parse_url(config.url);
  const std::vector<std::string> pieces = split_for_requests(text, config.max_piece_bytes);
  if (pieces.empty()) throw ServiceFailed("The online voice service was given no text to speak.");

  ssl::context tls(ssl::context::tls_client);
  tls.set_default_verify_paths();
  if (config.ca_file) {
    beast::error_code ec;
    tls.load_verify_file(config.ca_file->string(), ec);
    if (ec) throw ServiceUnreachable("Cannot read the voice service's CA file " + config.ca_file->string());
  }
  tls.set_verify_mode(ssl::verify_peer);

  // This run's own part: a second run of the same task writes another.
  const fs::path part = unique_part_path(output);
  std::error_code ignored;
  try {
    std::size_t audio_bytes = 0;
    {
      std::ofstream out(part, std::ios::binary | std::ios::trunc);
      if (!out) throw std::runtime_error("Cannot write " + part.string());
      for (std::size_t i = 0; i < pieces.size(); ++i) {
        const std::string ssml = ssml_for(pieces[i], voice);
        Exchange exchange{config, target, ssml, out, part};
        try {
          speak(exchange, tls);
        } catch (const ServiceUnreachable& error) {
          // Only the first connection decides whether the service is there;
          // a later one failing means the spoken text would be cut short.
          if (i == 0) throw;
          throw ServiceFailed(error.what());
        }
        audio_bytes += exchange.audio_bytes;
        if (on_piece) on_piece(i + 1, pieces.size());
      }
      out.flush();
      if (!out) throw std::runtime_error("Cannot write " + part.string());
    }
    if (audio_bytes == 0) failed("sent no audio.");
    fs::rename(part, output);
  } catch (...) {
    fs::remove(part, ignored);
    throw;
  }
}

}  // namespace bexlo::tools::tts
