// worker-image-edit: image to PDF, PNG/JPEG conversion, crop and resize on
// libvips, queue image_edit_q.
#include "tools/image_edit/worker.h"

int main() { return bexlo::worker::run(bexlo::tools::image_edit::image_edit_worker()); }
