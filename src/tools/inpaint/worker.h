#pragma once
#include "tools/inpaint/lama.h"
#include "worker/frame.h"

namespace bexlo::tools::inpaint {

// worker-inpaint: its queue and task, as the task table has them. Without
// a network the task erases by the classic method when `classic_fallback`
// is on, and answers "Inpainting model is not available." otherwise.
worker::WorkerDef inpaint_worker(LamaKeeper& keeper, bool classic_fallback);

// One task's record: failures are answered inside it ({"error": reason},
// the reason also logged after "Inpainting error: ").
Json inpaint_record(const std::string& image_name, const std::string& mask_name, Network* network,
                    bool classic_fallback);

}  // namespace bexlo::tools::inpaint
