// worker-excel: text to Excel, queue excel_q.
#include "tools/tabular/worker.h"

int main() { return bexlo::worker::run(bexlo::tools::tabular::excel_worker()); }
