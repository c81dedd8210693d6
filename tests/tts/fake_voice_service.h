#pragma once
// A local stand-in for the online voice service: TLS with a self-signed
// certificate made for the test (host name "localhost"), WebSocket, and the
// service's exchange. It records what each connection sent and answers the
// way the test asks.
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testkit/temp_dir.h"

namespace bexlo::testkit {

class FakeVoiceService {
 public:
  enum class Behaviour {
    speak,             // audio frames, then turn.end
    close_mid_stream,  // one audio frame, then the connection is cut
    stall,             // turn.start, then silence
    refuse,            // answers the upgrade with 403
  };

  struct Request {
    std::string target;  // path and query of the upgrade request
    std::string origin;
    std::string config;  // the first text message
    std::string ssml;    // the second text message
  };

  // `audio` is what one spoken piece returns, cut into frames of
  // `frame_bytes`.
  explicit FakeVoiceService(std::string audio, std::size_t frame_bytes = 1000);
  ~FakeVoiceService();
  FakeVoiceService(const FakeVoiceService&) = delete;
  FakeVoiceService& operator=(const FakeVoiceService&) = delete;

  // wss://localhost:<port>/consumer/speech/synthesize/readaloud/edge/v1
  std::string url() const;
  int port() const { return port_; }
  std::filesystem::path ca_file() const { return dir_ / "cert.pem"; }

  void set_behaviour(Behaviour behaviour) { behaviour_ = behaviour; }
  std::vector<Request> requests() const;
  // Connections whose exchange has ended on the server's side.
  int finished_sessions() const { return finished_; }

 private:
  struct Impl;
  TempDir dir_{"bexlo-voice-service"};
  std::string audio_;
  std::size_t frame_bytes_;
  std::atomic<Behaviour> behaviour_{Behaviour::speak};
  std::atomic<int> finished_{0};
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  int port_ = 0;
  std::unique_ptr<Impl> impl_;
  std::thread thread_;

  friend struct Session;
};

// A short real MP3 (a tone) made by FFmpeg, for services and checks.
std::string make_tone_mp3(const std::filesystem::path& dir, double seconds = 0.5);

}  // namespace bexlo::testkit
