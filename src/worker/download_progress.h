#pragma once
// A download seen from a worker: lines in its log ("Downloading X: N%") and,
// while a task waits for the file, the task's PROGRESS step, so the job card
// shows it. Both at most every `every`, plus the start and the end.
#include <chrono>
#include <functional>
#include <string>

#include "core/download.h"
#include "core/json.h"

namespace bexlo::worker {

class TaskCall;

// "Downloading <label>: 42%", or with the size unknown "Downloading <label>: 12.5 MB".
std::string download_step(const std::string& label, const download::Progress& progress);

// The task's PROGRESS info for a download: {"step", "download": {"file", "done", "total"}}
// (total null when unknown), so a job card can draw a bar with speed and time left.
Json download_info(const std::string& label, const download::Progress& progress);

// A progress callback for download::Options::on_progress. `call` may be null
// (a download at worker start, before any task).
std::function<void(const download::Progress&)> download_reporter(
    const std::string& label, const TaskCall* call = nullptr,
    std::chrono::milliseconds every = std::chrono::seconds(3));

}  // namespace bexlo::worker
