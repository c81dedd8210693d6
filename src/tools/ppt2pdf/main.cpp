// worker-ppt2pdf: PowerPoint to PDF and PDF to PowerPoint, queue ppt2pdf_q.
#include "tools/ppt2pdf/worker.h"

int main() { return bexlo::worker::run(bexlo::tools::ppt2pdf::ppt2pdf_worker()); }
