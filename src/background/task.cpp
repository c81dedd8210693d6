#include "background/task.h"

#include "background/remove_background.h"
#include "core/settings.h"
#include "image/tool_files.h"
#include "worker/download_progress.h"
#include "worker/inputs.h"

namespace bexlo::background {

void add_remove_background_task(worker::WorkerDef& worker) {
  worker.tasks.push_back({"image_edit.remove_background", {{"filename", std::nullopt}}, [](worker::TaskCall& call) {
                            const auto input = worker::existing_input(settings::inputs_dir(), call.text("filename"));
                            RemoveOptions options;
                            options.report = [&call](const std::string& step) { call.progress(step); };
                            options.download_progress = worker::download_reporter(kU2NetFileName, &call);
                            return remove_background(input, settings::outputs_dir(), options);
                          }});
}

}  // namespace bexlo::background
