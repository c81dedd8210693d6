// worker-compress: makes PDFs smaller, queue compress_pdf_q.
#include "core/settings.h"
#include "tools/pdf_compress/compress.h"
#include "worker/frame.h"

int main() {
  using namespace bexlo;
  worker::WorkerDef def;
  def.name = "worker-compress";
  def.queue = "compress_pdf_q";
  def.tasks.push_back(
      {"compress_pdf_task", {{"filename", std::nullopt}, {"quality", Json("extreme")}}, [](worker::TaskCall& call) {
         return tools::pdf_compress::compress_pdf(call.text("filename"), call.text("quality"), settings::inputs_dir(),
                                                  settings::outputs_dir());
       }});
  return worker::run(def);
}
