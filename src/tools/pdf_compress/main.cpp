// worker-compress: makes PDFs smaller, queue compress_pdf_q.
#include "tools/pdf_compress/worker.h"

int main() { return bexlo::worker::run(bexlo::tools::pdf_compress::compress_worker()); }
