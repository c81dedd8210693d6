/*
 * Serves the task that downloads a model by name. The name is looked up in the model table, and an
 * unknown one throws before any download starts; progress reports then pass through a time filter
 * on their way to the task's progress record.
 */
#include "tools/models/worker.h"

#include <chrono>
#include <stdexcept>

#include "core/task_table.h"
#include "tools/models/fetch.h"
#include "worker/download_progress.h"

namespace bexlo::tools::models {

worker::WorkerDef models_worker() {
  worker::WorkerDef def;
  def.name = "worker-models";
  def.queue = tasks::queue_of("models.fetch");
  def.tasks.push_back({"models.fetch", {{"name", std::nullopt}}, [](worker::TaskCall& call) {
                         const std::string name = call.text("name");
                         const bexlo::models::Model* model = bexlo::models::find(name);
                         if (!model) throw std::runtime_error("There is no model named " + name + ".");
                         // Often enough for the view's speed and time left, rare enough for the store.
                         auto last = std::chrono::steady_clock::time_point{};
                         return fetch_model(*model, [&](const FetchProgress& p) {
                           const auto now = std::chrono::steady_clock::now();
                           // Without a known total a file never counts as done here, so its last
                           // report can be held back.
                           const bool done = p.progress.total && p.progress.received >= *p.progress.total;
                           // After a report sent at 0 ms, one at 390 ms is dropped and one at 410
                           // ms goes out. A finished file's report skips the wait, or the view
                           // could stay short of the full size.
                           if (!done && now - last < std::chrono::milliseconds(400)) return;
                           last = now;
                           Json info = worker::download_info(p.file, p.progress);
                           info["download"]["model"] = model->name;
                           info["download"]["index"] = p.index;
                           info["download"]["count"] = p.count;
                           call.progress_info(info);
                         });
                       }});
  return def;
}

}  // namespace bexlo::tools::models
