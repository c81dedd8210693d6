// worker-webp: WebP to PNG or JPEG on libvips, queue webp_q.
#include "tools/webp/worker.h"

int main() { return bexlo::worker::run(bexlo::tools::webp::webp_worker()); }
