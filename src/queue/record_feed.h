#pragma once
// Follows the task state records as workers write them: every write is also
// published on the record's channel (see protocol.h), and the feed
// subscribes to all of them on a connection and a thread of its own. While
// it is not subscribed (starting, reconnecting after the server went away)
// pushes can be missed: `on_gap` says so, and `live()` is false until the
// subscription is back.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "queue/protocol.h"
#include "queue/redis.h"

namespace bexlo::queue {

class RecordFeed {
 public:
  // Called on the feed's thread, in the order the records were written.
  using OnRecord = std::function<void(const std::string& task_id, const TaskStatus& status)>;
  using OnGap = std::function<void()>;

  RecordFeed(RedisAddress address, OnRecord on_record, OnGap on_gap);
  ~RecordFeed();  // stops the thread and waits for it
  RecordFeed(const RecordFeed&) = delete;
  RecordFeed& operator=(const RecordFeed&) = delete;

  // True while subscribed and the server has not closed the connection: a
  // server that ended is seen here at once, even before the feed's thread
  // has woken to it.
  bool live();

 private:
  void run();
  void set_socket(int fd);

  RedisAddress address_;
  OnRecord on_record_;
  OnGap on_gap_;
  int stop_pipe_[2]{-1, -1};
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  int peek_fd_ = -1;  // a duplicate of the subscribed socket, for live()
  std::thread thread_;
};

}  // namespace bexlo::queue
