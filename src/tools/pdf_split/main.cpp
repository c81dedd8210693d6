// worker-split: splits PDF documents and deletes pages, queue split_pdf_q.
#include "tools/pdf_split/worker.h"

int main() { return bexlo::worker::run(bexlo::tools::pdf_split::split_worker()); }
