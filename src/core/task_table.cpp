#include "core/task_table.h"

#include <stdexcept>
#include <string>

namespace bexlo::tasks {

const std::vector<TaskRoute>& task_table() {
  static const std::vector<TaskRoute> table = {
      {"merge_pdf.process", "merge_pdf_q", "worker-merge"},
      {"split_pdf.process", "split_pdf_q", "worker-split"},
      {"delete_pdf_pages.process", "split_pdf_q", "worker-split"},
      {"compress_pdf_task", "compress_pdf_q", "worker-compress"},
      {"pdf2word.process", "pdf2word_q", "worker-pdf2word"},
      {"ppt2pdf.process", "ppt2pdf_q", "worker-ppt2pdf"},
      {"pdf2ppt.process", "ppt2pdf_q", "worker-ppt2pdf"},
      {"md2word_task", "md2word_q", "worker-md2word"},
      {"ocr.process", "ocr_q", "worker-ocr"},
      {"image_edit.remove_background", "image_edit_q", "worker-image-edit"},
      {"image_edit.image_to_pdf", "image_edit_q", "worker-image-edit"},
      {"image_edit.convert_format", "image_edit_q", "worker-image-edit"},
      {"image_edit.crop_and_resize", "image_edit_q", "worker-image-edit"},
      {"webp_convert.process", "webp_q", "worker-webp"},
      {"upscale.process", "upscale_q", "worker-upscale"},
      {"blur_task", "blur_q", "worker-blur"},
      {"inpaint_task", "inpaint_q", "worker-inpaint"},
      {"logo_watermark.process", "logo_watermark_q", "worker-logo-watermark"},
      {"text2excel.process", "excel_q", "worker-excel"},
      {"table_generator.process", "table_generator_q", "worker-table-generator"},
      {"kvkk_redactor_task", "kvkk_redactor_q", "worker-kvkk"},
      {"vision.analyze_image", "vision_q", "worker-vision"},
      {"content_tracker.process", "content_tracker_q", "worker-content-tracker"},
      {"summarize.process", "summarize_q", "worker-summarize"},
      {"text2markdown.process", "summarize_q", "worker-summarize"},
      {"translate_document.process", "translate_document_q", "worker-translate"},
      {"translate_text.process", "translate_document_q", "worker-translate"},
      {"transcribe.process", "whisper_q", "worker-whisper"},
      {"tts.process", "tts_q", "worker-tts"},
      {"video_compress.process", "video_compress_q", "worker-video-compress"},
      {"video.concat", "video_compress_q", "worker-video-compress"},
      {"video_translate.process", "video_translate_q", "worker-video-translate"},
      {"models.fetch", "models_q", "worker-models"},
  };
  return table;
}

std::string_view queue_of(std::string_view task) {
  for (const TaskRoute& route : task_table())
    if (route.task == task) return route.queue;
  throw std::out_of_range("no queue for the task " + std::string(task));
}

}  // namespace bexlo::tasks
