#pragma once
// The client of the online neural voice service: WebSocket over TLS, one
// connection per piece of text. Each exchange sends a configuration message
// (the audio format), then the piece as SSML; the service answers with
// binary audio frames (a two-byte header length, text headers, MP3 bytes)
// and a "turn.end" message when the piece is spoken.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/tts/voices.h"

namespace bexlo::tools::tts {

struct ServiceConfig {
  std::string url;                               // wss://host[:port]/path, without a query
  std::string token;                             // the client token the service expects; never logged
  std::string origin;                            // Origin header of the upgrade request
  std::string user_agent;                        // User-Agent header of the upgrade request
  std::string client_version;                    // the Sec-MS-GEC-Version the token check names
  std::string output_format;                     // e.g. "audio-24khz-48kbitrate-mono-mp3"
  std::optional<std::filesystem::path> ca_file;  // trusted besides the system store
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds stall_timeout{std::chrono::seconds(30)};
  std::size_t max_piece_bytes = 4096;  // SSML text per request, after escaping

  // From the BEXLO_TTS_* settings.
  static ServiceConfig from_settings();
};

// The service could not be reached or refused the connection before any of
// the text was sent: the offline voice may stand in.
struct ServiceUnreachable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The service was reached but the exchange failed (a cut connection, a
// stall, a malformed answer, no audio).
struct ServiceFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Splits `text` into pieces whose XML-escaped form holds at most `max_bytes`
// bytes, cutting at white space where it can and never inside a character.
std::vector<std::string> split_for_requests(const std::string& text, std::size_t max_bytes);

// `text` with &, <, >, " and ' written as XML entities.
std::string xml_escape(const std::string& text);

// The SSML document of one request, with the service's default speed,
// volume and pitch.
std::string ssml_for(const std::string& piece, const Voice& voice);

// Speaks `text` with `voice` and writes the whole MP3 to `output` through
// a part file of its own, renamed only when every piece is complete; on failure
// nothing is left. on_piece(done, total) after each spoken piece.
// Throws ServiceUnreachable or ServiceFailed.
void synthesize_online(const ServiceConfig& config, const std::string& text, const Voice& voice,
                       const std::filesystem::path& output,
                       const std::function<void(std::size_t, std::size_t)>& on_piece = {});

}  // namespace bexlo::tools::tts
