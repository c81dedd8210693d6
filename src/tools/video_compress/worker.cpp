#include "tools/video_compress/worker.h"

#include "core/settings.h"
#include "core/task_table.h"
#include "tools/video_compress/video.h"

namespace bexlo::tools::video {

worker::WorkerDef video_compress_worker() {
  worker::WorkerDef def;
  def.name = "worker-video-compress";
  def.queue = tasks::queue_of("video_compress.process");
  def.tasks.push_back({"video_compress.process", {{"filename", std::nullopt}}, [](worker::TaskCall& call) {
                         return process_video_compress(call.text("filename"), settings::inputs_dir(),
                                                       settings::outputs_dir());
                       }});
  def.tasks.push_back(
      {"video.concat", {{"main_filename", std::nullopt}, {"outro_filename", std::nullopt}}, [](worker::TaskCall& call) {
         return video_concat(call.text("main_filename"), call.text("outro_filename"), settings::inputs_dir(),
                             settings::outputs_dir());
       }});
  return def;
}

}  // namespace bexlo::tools::video
