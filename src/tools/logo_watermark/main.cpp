// worker-logo-watermark: places a logo on an image, queue logo_watermark_q.
#include "tools/logo_watermark/worker.h"

int main() { return bexlo::worker::run(bexlo::tools::logo_watermark::logo_watermark_worker()); }
