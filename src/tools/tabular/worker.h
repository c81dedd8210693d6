#pragma once
// worker-excel and worker-table-generator: their queues and tasks.
#include <filesystem>
#include <functional>
#include <string>

#include "ml/text_model.h"
#include "worker/frame.h"

namespace bexlo::tools::tabular {

// text2excel.process(task_id, raw_text)
worker::WorkerDef excel_worker();

// table_generator.process(task_id, prompt); `model` gives the worker's
// language model, loading it at the first call (and may report the
// download as the task's progress).
using ModelSource = std::function<ml::TextModel&(worker::TaskCall&)>;
worker::WorkerDef table_generator_worker(ModelSource model);

// Where a task's workbook goes: <outputs>/<task_id>.xlsx. Throws
// std::runtime_error for a task id that is not a plain file name.
std::filesystem::path workbook_output(const std::string& task_id, const std::filesystem::path& outputs_dir);

}  // namespace bexlo::tools::tabular
