// worker-merge: joins PDF documents, queue merge_pdf_q.
#include "tools/pdf_merge/worker.h"

int main() { return bexlo::worker::run(bexlo::tools::pdf_merge::merge_worker()); }
