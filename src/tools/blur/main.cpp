// worker-blur: faces and licence plates blurred in photographs and videos, queue blur_q.
#include "tools/blur/worker.h"

int main() {
  std::unique_ptr<bexlo::tools::blur::FrameBlurrer> blurrer;
  return bexlo::worker::run(bexlo::tools::blur::blur_worker(blurrer));
}
