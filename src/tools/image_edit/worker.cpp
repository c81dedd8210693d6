#include "tools/image_edit/worker.h"

#include "background/task.h"
#include "core/settings.h"
#include "core/task_table.h"
#include "image/image.h"
#include "tools/image_edit/image_edit.h"

namespace bexlo::tools::image_edit {
namespace {

Folders shared_folders() { return {settings::inputs_dir(), settings::outputs_dir()}; }

}  // namespace

void add_image_edit_tasks(worker::WorkerDef& worker) {
  worker.tasks.push_back({"image_edit.image_to_pdf", {{"filename", std::nullopt}}, [](worker::TaskCall& call) {
                            return image_to_pdf(call.text("filename"), shared_folders());
                          }});
  worker.tasks.push_back({"image_edit.convert_format",
                          {{"filename", std::nullopt}, {"conversion_direction", std::nullopt}},
                          [](worker::TaskCall& call) {
                            return convert_format(call.text("filename"), call.text("conversion_direction"),
                                                  shared_folders());
                          }});
  worker.tasks.push_back({"image_edit.crop_and_resize",
                          {{"filename", std::nullopt},
                           {"crop_x", std::nullopt},
                           {"crop_y", std::nullopt},
                           {"crop_width", std::nullopt},
                           {"crop_height", std::nullopt},
                           {"target_width", std::nullopt},
                           {"target_height", std::nullopt}},
                          [](worker::TaskCall& call) {
                            const CropBox box{call.number("crop_x"), call.number("crop_y"), call.number("crop_width"),
                                              call.number("crop_height")};
                            return crop_and_resize(call.text("filename"), box, call.whole("target_width"),
                                                   call.whole("target_height"), shared_folders());
                          }});
}

worker::WorkerDef image_edit_worker() {
  worker::WorkerDef def;
  def.name = "worker-image-edit";
  def.queue = tasks::queue_of("image_edit.image_to_pdf");
  def.load = [] { image::initialize(); };
  add_image_edit_tasks(def);
  background::add_remove_background_task(def);
  return def;
}

}  // namespace bexlo::tools::image_edit
