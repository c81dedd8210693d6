// worker-ocr: text recognition of pictures and PDFs with OpenCV, MuPDF and
// Tesseract, queue ocr_q.
#include "tools/ocr/worker.h"

int main() {
  bexlo::tools::ocr::Recognizer recognizer;
  return bexlo::worker::run(bexlo::tools::ocr::ocr_worker(recognizer));
}
