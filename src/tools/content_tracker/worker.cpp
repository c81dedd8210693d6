#include "tools/content_tracker/worker.h"

#include "core/task_table.h"

namespace bexlo::tools::content_tracker {

worker::WorkerDef tracker_worker(const Tracker& tracker) {
  worker::WorkerDef def;
  def.name = "worker-content-tracker";
  def.queue = tasks::queue_of("content_tracker.process");
  def.default_idle_timeout_seconds = 60;
  // task_id is the orchestrator's file id; the search does not use it.
  def.tasks.push_back({"content_tracker.process",
                       {{"task_id", Json("")}, {"query", std::nullopt}},
                       [&tracker](worker::TaskCall& call) { return tracker.search_content(call.text("query")); }});
  return def;
}

}  // namespace bexlo::tools::content_tracker
