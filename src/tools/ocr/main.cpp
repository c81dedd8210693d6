// worker-ocr: text recognition with OpenCV and Tesseract, queue ocr_q.
#include "core/settings.h"
#include "tools/ocr/ocr.h"
#include "worker/frame.h"

int main() {
  using namespace bexlo;
  tools::ocr::Recognizer recognizer;
  worker::WorkerDef def;
  def.name = "worker-ocr";
  def.queue = "ocr_q";
  def.tasks.push_back({"ocr.process", {{"filename", std::nullopt}}, [&recognizer](worker::TaskCall& call) {
                         return recognizer.recognize_file(call.text("filename"), settings::inputs_dir(),
                                                          settings::outputs_dir());
                       }});
  return worker::run(def);
}
