// worker-content-tracker: where a news item of the tracked outlet was
// published, queue content_tracker_q. Needs the network for every search.
#include "tools/content_tracker/worker.h"

int main() {
  using namespace bexlo;
  const tools::content_tracker::Tracker tracker(tools::content_tracker::TrackerConfig::from_settings());
  return worker::run(tools::content_tracker::tracker_worker(tracker));
}
