/*
 * A background thread holds a pattern subscription to the record channels, decodes each pushed
 * message and hands it to the record callback, reconnecting until the object is destroyed. The gap
 * callback runs after each successful subscription and again after each loss, since records may
 * have been missed in between. One stop pipe ends both the pauses between attempts and the wait
 * for messages. A mutex guards the duplicated socket that the thread shares with live().
 */
#include "queue/record_feed.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "core/log.h"

namespace bexlo::queue {

RecordFeed::RecordFeed(RedisAddress address, OnRecord on_record, OnGap on_gap)
    : address_(std::move(address)), on_record_(std::move(on_record)), on_gap_(std::move(on_gap)) {
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("cannot make the record feed's stop pipe");
  thread_ = std::thread([this] { run(); });
}

RecordFeed::~RecordFeed() {
  stopping_ = true;
  // The byte is never read back, so the pipe stays readable and a later poll on it returns at once
  // too.
  [[maybe_unused]] const auto written = ::write(stop_pipe_[1], "x", 1);
  thread_.join();
  // The thread may have returned from inside its read loop, which skips the reset there and leaves
  // the duplicate open.
  set_socket(-1);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

void RecordFeed::set_socket(int fd) {
  std::lock_guard lock(mutex_);
  if (peek_fd_ >= 0) ::close(peek_fd_);
  // The duplicate stays open when the feed's thread closes the connection, so live() never peeks
  // at a descriptor number that was closed or reused.
  peek_fd_ = fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
}

bool RecordFeed::live() {
  std::lock_guard lock(mutex_);
  if (peek_fd_ < 0) return false;
  char byte = 0;
  const ssize_t n = ::recv(peek_fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return true;  // messages waiting for the thread
  // Zero means the server closed its end; no data yet means the connection still stands.
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
}

void RecordFeed::run() {
  // One attempt per connection: the pauses between attempts are waited here,
  // on the stop pipe, so that a stop is never held up by a server that is gone.
  const RetryPolicy once = RetryPolicy::bounded(std::chrono::milliseconds(0));
  std::chrono::milliseconds pause{100};
  bool reported = false;
  auto wait_or_stop = [this](std::chrono::milliseconds limit) {
    pollfd stop{stop_pipe_[0], POLLIN, 0};
    return ::poll(&stop, 1, static_cast<int>(limit.count())) > 0;
  };
  while (!stopping_) {
    RedisConnection connection(address_, once);
    try {
      connection.command({"PSUBSCRIBE", std::string(kRecordChannels)});
    } catch (const std::exception& e) {
      if (!reported) log::warn("Task records cannot be followed ({}); reading them from the store meanwhile", e.what());
      reported = true;
      if (wait_or_stop(pause)) return;
      // Pauses run 100, 200, 400, 800, 1600 and then 2000 ms.
      pause = std::min(pause * 2, std::chrono::milliseconds(2000));
      continue;
    }
    // Whatever was pushed before this subscription is unknown here.
    if (on_gap_) on_gap_();
    set_socket(connection.socket_fd());
    if (reported) log::info("Following task records again");
    reported = false;
    pause = std::chrono::milliseconds(100);
    try {
      for (;;) {
        std::optional<Reply> reply = connection.wait_reply(stop_pipe_[0]);
        if (!reply) return;
        // ["pmessage", pattern, channel, message]
        if (reply->type != Reply::Type::Array || reply->elements.size() != 4 || reply->elements[0].text != "pmessage")
          continue;
        const std::string task_id = task_of_record_channel(reply->elements[2].text);
        if (task_id.empty()) continue;
        TaskStatus status;
        try {
          status = TaskStatus::from_text(reply->elements[3].text);
        } catch (const std::exception& e) {
          log::warn("Unreadable record pushed for task {}: {}", task_id, e.what());
          continue;
        }
        if (on_record_) on_record_(task_id, status);
      }
    } catch (const std::exception& e) {
      log::warn("Stopped following task records ({}); reconnecting", e.what());
    }
    // Cleared before the gap is reported, so live() is already false inside that callback.
    set_socket(-1);
    if (on_gap_) on_gap_();
  }
}

}  // namespace bexlo::queue
