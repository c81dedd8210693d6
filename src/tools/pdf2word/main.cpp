// worker-pdf2word: PDF to Word by layout, queue pdf2word_q.
#include "tools/pdf2word/worker.h"

int main() { return bexlo::worker::run(bexlo::tools::pdf2word::pdf2word_worker()); }
