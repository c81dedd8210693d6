#include "tools/logo_watermark/worker.h"

#include "core/log.h"
#include "core/settings.h"
#include "core/task_table.h"
#include "tools/logo_watermark/watermarker.h"

namespace bexlo::tools::logo_watermark {

worker::WorkerDef logo_watermark_worker() {
  worker::WorkerDef def;
  def.name = "worker-logo-watermark";
  def.queue = tasks::queue_of("logo_watermark.process");
  def.tasks.push_back({"logo_watermark.process",
                       {{"main_img_filename", std::nullopt},
                        {"logo_img_filename", std::nullopt},
                        {"center_x_percent", std::nullopt},
                        {"center_y_percent", std::nullopt},
                        {"logo_width_percent", std::nullopt},
                        {"rotation_degree", std::nullopt},
                        {"remove_white_bg", Json(false)}},
                       [](worker::TaskCall& call) {
                         WatermarkRequest request;
                         request.main_img_filename = call.text("main_img_filename");
                         request.logo_img_filename = call.text("logo_img_filename");
                         request.placement.center_x_percent = call.number("center_x_percent");
                         request.placement.center_y_percent = call.number("center_y_percent");
                         request.placement.logo_width_percent = call.number("logo_width_percent");
                         request.placement.rotation_degree = call.number("rotation_degree");
                         request.remove_white_bg = call.flag("remove_white_bg");
                         try {
                           return LogoWatermarker(settings::inputs_dir(), settings::outputs_dir()).process(request);
                         } catch (const std::exception& error) {
                           log::error("Error in LogoWatermarker: {}", error.what());
                           throw;
                         }
                       }});
  return def;
}

}  // namespace bexlo::tools::logo_watermark
