// worker-video-compress: video compression and outro concatenation with
// ffmpeg, queue video_compress_q.
#include "tools/video_compress/worker.h"

int main() { return bexlo::worker::run(bexlo::tools::video::video_compress_worker()); }
