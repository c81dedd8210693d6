#pragma once
#include "worker/frame.h"

namespace bexlo::tools::ppt2pdf {

// worker-ppt2pdf: its queue and tasks, as the task table has them.
worker::WorkerDef ppt2pdf_worker();

}  // namespace bexlo::tools::ppt2pdf
