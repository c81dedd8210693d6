// worker-ocr: text recognition of pictures and PDFs with OpenCV, MuPDF and
// Tesseract, queue ocr_q.
#include <unistd.h>

#include <cstdlib>

#include "tools/ocr/worker.h"

int main(int, char** argv) {
  // Tesseract's OpenMP threads spin while they wait for each other: on a
  // machine whose cores are all busy a page then takes a minute instead of a
  // second. One thread, unless the caller chose otherwise. OpenMP reads the
  // setting as the program loads, so the program starts again with it.
  if (std::getenv("OMP_THREAD_LIMIT") == nullptr && ::setenv("OMP_THREAD_LIMIT", "1", 0) == 0) {
    ::execv("/proc/self/exe", argv);  // returns only when it failed: go on as we are
  }
  bexlo::tools::ocr::Recognizer recognizer;
  return bexlo::worker::run(bexlo::tools::ocr::ocr_worker(recognizer));
}
