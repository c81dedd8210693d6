// worker-ppt2pdf: PowerPoint to PDF and PDF to PowerPoint, queue ppt2pdf_q.
#include "core/settings.h"
#include "tools/ppt2pdf/conversions.h"
#include "worker/frame.h"

int main() {
  using namespace bexlo;
  worker::WorkerDef def;
  def.name = "worker-ppt2pdf";
  def.queue = "ppt2pdf_q";
  def.tasks.push_back({"ppt2pdf.process", {{"filename", std::nullopt}}, [](worker::TaskCall& call) {
                         return tools::ppt2pdf::presentation_to_pdf(call.text("filename"), settings::inputs_dir(),
                                                                    settings::outputs_dir());
                       }});
  def.tasks.push_back({"pdf2ppt.process", {{"filename", std::nullopt}}, [](worker::TaskCall& call) {
                         const int dpi = tools::ppt2pdf::rendering_dpi(settings::env_int_or("PDF2PPT_DPI", 300));
                         return tools::ppt2pdf::pdf_to_presentation(call.text("filename"), settings::inputs_dir(),
                                                                    settings::outputs_dir(), dpi);
                       }});
  return worker::run(def);
}
