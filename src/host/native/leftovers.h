#pragma once
// Children that outlive a runtime which was killed outright (SIGKILL, a
// crash): each child is recorded in the data folder while it runs, and the
// next start with that folder ends what is still there, so that it neither
// finds its ports taken nor shares its Redis files with an old server.
//
// A record is <folder>/<pid> holding the child's start time (the 22nd field
// of /proc/<pid>/stat) and its program's resolved path. A recorded pid is
// ended only while both still match, so a pid the system has since given to
// another program is never touched.
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "core/process.h"

namespace bexlo::native {

class ChildRecords {
 public:
  explicit ChildRecords(std::filesystem::path folder);

  // Notes a child just started from `program` (a path, or a name found on PATH).
  void add(int pid, const std::string& program);
  void remove(int pid);

  // Ends every recorded child that is still the program recorded (SIGKILL to
  // it and its process group), waits until each is gone, and drops every
  // record. Returns one line per child ended.
  std::vector<std::string> end_leftovers();

  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
  std::mutex lock_;
};

// One thread that lives as long as its owner, for starting children that
// must end with this process: the kernel sends a child its parent-death
// signal when the *thread* that started it ends, so a child started from a
// short-lived thread (a start-up thread, say) would be signalled at once.
class SpawningThread {
 public:
  SpawningThread();
  ~SpawningThread();  // runs what is queued, then ends
  SpawningThread(const SpawningThread&) = delete;
  SpawningThread& operator=(const SpawningThread&) = delete;

  // Runs `work` on the thread and waits for it; its exception passes on.
  void run(const std::function<void()>& work);

 private:
  void loop();
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool ending_ = false;
  std::thread thread_;
};

// Makes the child end when this process ends, however it ends: the command
// runs through setpriv(1), which asks the kernel for `signal` (a name such as
// "TERM") on its parent's death and then executes the program. Left as it is
// where setpriv is missing; the records above still end such children at the
// next start.
void end_with_parent(process::Command& command, const char* signal);

// The start time of a running process, as /proc/<pid>/stat gives it; empty
// when there is no such process (or it has ended and waits to be reaped).
std::string process_start_time(int pid);

}  // namespace bexlo::native
