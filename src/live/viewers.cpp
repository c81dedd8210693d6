/*
 * Sends each message to all viewers through per-viewer queues, so a slow connection delays nobody
 * else. broadcast fills the queues and starts at most one writer coroutine per viewer, which
 * empties its queue and then clears the writing flag. A viewer that falls too far behind or fails
 * is dropped, and the next broadcast removes it from the set.
 */
#include "live/viewers.h"

namespace bexlo::live {
namespace {

namespace beast = net::beast;

// Sends a viewer's messages in order until none is left.
Task<void> write_pending(std::shared_ptr<Viewer> viewer) {
  while (!viewer->pending.empty() && !viewer->dropped) {
    // This copy keeps the text alive during the write even if drop() empties the queue meanwhile.
    const std::shared_ptr<const std::string> message = viewer->pending.front();
    viewer->socket.text(true);
    beast::error_code ec;
    co_await viewer->socket.async_write(asio::buffer(*message), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      drop(*viewer);
      break;
    }
    viewer->pending.pop_front();
    viewer->pending_bytes -= message->size();
  }
  viewer->writing = false;
  // Wakes release(), which then finds the writing flag already cleared.
  viewer->idle.cancel();
}

}  // namespace

void drop(Viewer& viewer) {
  if (viewer.dropped) return;
  viewer.dropped = true;
  viewer.pending.clear();
  viewer.pending_bytes = 0;
  // Closes the connection without a WebSocket closing handshake, so outstanding reads and writes
  // end with an error.
  beast::get_lowest_layer(viewer.socket).close();
}

Task<void> ViewerSet::broadcast(std::string type, std::string text, std::optional<long long> number) {
  if (viewers_.empty()) co_return;
  const auto message = std::make_shared<const std::string>(viewer_message(type, text, number));
  for (auto it = viewers_.begin(); it != viewers_.end();) {
    const std::shared_ptr<Viewer> viewer = *it;
    // A message being written still counts towards both limits, as it leaves the queue only
    // afterwards.
    if (!viewer->dropped &&
        (viewer->pending.size() >= kMaxPendingMessages || viewer->pending_bytes + message->size() > kMaxPendingBytes)) {
      drop(*viewer);
    }
    if (viewer->dropped) {
      it = viewers_.erase(it);
      continue;
    }
    ++it;
    viewer->pending.push_back(message);
    viewer->pending_bytes += message->size();
    if (!viewer->writing) {
      // Set before the spawn, because a WebSocket stream allows only one outstanding write.
      viewer->writing = true;
      asio::co_spawn(viewer->socket.get_executor(), write_pending(viewer), asio::detached);
    }
  }
  co_return;
}

Task<void> read_until_closed(net::WebSocket& socket) {
  beast::flat_buffer incoming;
  for (;;) {
    beast::error_code ec;
    co_await socket.async_read(incoming, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    // Incoming messages are discarded; without this the buffer would keep growing.
    incoming.clear();
  }
}

Task<void> release(Viewer& viewer) {
  if (viewer.writing) drop(viewer);
  while (viewer.writing) {
    // The timer never expires by itself; the writer's cancel ends the wait.
    viewer.idle.expires_at(asio::steady_timer::time_point::max());
    beast::error_code ignored;
    co_await viewer.idle.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

}  // namespace bexlo::live
