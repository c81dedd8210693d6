#pragma once
// The live service's pages and JSON interface: broadcasts, recordings,
// users and the viewers' WebSockets, all on the service's event loop.
//
// Who is asking: while the service can be reached from this machine alone
// (it listens on loopback, or its published port is bound to loopback) every
// request is served as "admin". Once it listens on another address, clients
// that are not on the loopback interface need a session from /api/login.
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "live/event_loop.h"
#include "live/jobs.h"
#include "live/settings.h"
#include "live/users.h"
#include "net/router.h"

namespace bexlo::live {

// One viewer's socket while its handler runs, with the messages it has not
// been sent yet. Each viewer has its own writer, so a viewer that stops
// reading holds up nobody else; one that falls too far behind is dropped.
struct Viewer {
  explicit Viewer(net::WebSocket& socket) : socket(socket), idle(socket.get_executor()) {}
  net::WebSocket& socket;
  std::deque<std::shared_ptr<const std::string>> pending;  // in order, not yet sent
  std::size_t pending_bytes = 0;
  bool writing = false;     // its writer runs
  bool dropped = false;     // its socket is closed; it gets nothing more
  asio::steady_timer idle;  // cancelled when the writer ends
};

class ViewerSet : public ConnectionManager {
 public:
  // How far a viewer may fall behind before it is dropped.
  static constexpr std::size_t kMaxPendingMessages = 1024;
  static constexpr std::size_t kMaxPendingBytes = 4u << 20;

  // Queues the message for every viewer and returns at once.
  Task<void> broadcast(std::string type, std::string text, std::optional<long long> number) override;
  std::size_t viewer_count() const override { return viewers_.size(); }
  void add(std::shared_ptr<Viewer> viewer) { viewers_.insert(std::move(viewer)); }
  void remove(const std::shared_ptr<Viewer>& viewer) { viewers_.erase(viewer); }

 private:
  std::set<std::shared_ptr<Viewer>> viewers_;
};

struct WebOptions {
  std::filesystem::path static_dir;       // the pages and their files
  std::filesystem::path transcripts_dir;  // the recordings
  // Every request as "admin" (see above).
  bool single_operator = true;
};

class LiveWeb {
 public:
  LiveWeb(WebOptions options, UserStore& users, SessionManager& sessions);
  // The viewers of a new broadcast.
  ConnectionManagerFactory viewers();
  // Every route but /health; `jobs` must outlive the router.
  void add_routes(net::Router& router, JobManager& jobs);

  // The user a request is served as; none when it must log in first.
  std::optional<std::string> current_user(const net::Request& request) const;

 private:
  WebOptions options_;
  UserStore& users_;
  SessionManager& sessions_;
};

// The folder of the pages: <root>/app/static or <root>/static (the
// container's root is a copy of the source folder) when it holds the home
// page, else the copy beside the service's executable.
std::filesystem::path pages_folder(const Settings& settings);

}  // namespace bexlo::live
