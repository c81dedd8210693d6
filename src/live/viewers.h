#pragma once
// The viewers of one broadcast: the WebSockets that are sent its events.
// Each viewer has its own queue and writer, so a viewer that stops reading
// holds up nobody else; one that falls too far behind is dropped.
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "live/event_loop.h"
#include "live/jobs.h"
#include "net/router.h"

namespace bexlo::live {

// One viewer's socket while its handler runs, with the messages it has not
// been sent yet.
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

// Closes a viewer's connection: its pending read and write end with an
// error, which ends its writer and its handler.
void drop(Viewer& viewer);

// Reads (and throws away) what the viewer sends until its socket closes.
Task<void> read_until_closed(net::WebSocket& socket);

// Once the viewer's handler is done with it: a send still under way is
// ended (the peer may never read it) and waited for, since the socket goes
// with the handler's frame.
Task<void> release(Viewer& viewer);

}  // namespace bexlo::live
