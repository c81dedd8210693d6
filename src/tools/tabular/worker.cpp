#include "tools/tabular/worker.h"

#include <exception>
#include <stdexcept>

#include "core/settings.h"
#include "core/task_table.h"
#include "core/text.h"
#include "tools/tabular/table_planner.h"
#include "tools/tabular/text_to_excel.h"
#include "tools/tabular/workbook.h"

namespace bexlo::tools::tabular {
namespace {

Json result_record(const std::filesystem::path& output, Json preview) {
  const std::string name = output.filename().string();
  return Json{
      {"output_file", name}, {"download_url", "/outputs/" + name}, {"data", std::move(preview)}, {"status", "SUCCESS"}};
}

}  // namespace

std::filesystem::path workbook_output(const std::string& task_id, const std::filesystem::path& outputs_dir) {
  // The id becomes a file name: it must not reach outside the outputs folder.
  const bool plain = !task_id.empty() && task_id != "." && task_id != ".." &&
                     task_id.find_first_of("/\\") == std::string::npos && task_id.find('\0') == std::string::npos;
  if (!plain) throw std::runtime_error("The task id \"" + text::clean_utf8(task_id) + "\" is not a plain file name.");
  std::filesystem::create_directories(outputs_dir);
  return outputs_dir / (task_id + ".xlsx");
}

worker::WorkerDef excel_worker() {
  worker::WorkerDef def;
  def.name = "worker-excel";
  def.queue = tasks::queue_of("text2excel.process");
  def.tasks.push_back({"text2excel.process",
                       {{"task_id", std::nullopt}, {"raw_text", std::nullopt}},
                       [](worker::TaskCall& call) -> Json {
                         try {
                           const std::string task_id = call.text("task_id");
                           const std::string raw_text = call.text("raw_text");
                           const auto columns = parse_key_values(raw_text);
                           const auto output = workbook_output(task_id, settings::outputs_dir());
                           write_columns_workbook(columns, output);
                           return result_record(output, columns_preview(columns));
                         } catch (const std::exception& e) {
                           std::throw_with_nested(
                               std::runtime_error(std::string("Text to Excel conversion failed: ") + e.what()));
                         }
                       }});
  return def;
}

worker::WorkerDef table_generator_worker(ModelSource model) {
  worker::WorkerDef def;
  def.name = "worker-table-generator";
  def.queue = tasks::queue_of("table_generator.process");
  def.tasks.push_back(
      {"table_generator.process",
       {{"task_id", std::nullopt}, {"prompt", Json()}},
       [model](worker::TaskCall& call) -> Json {
         const std::string task_id = call.text("task_id");
         const std::string prompt(text::trim(call.optional_text("prompt").value_or("")));
         if (prompt.empty()) throw std::runtime_error("A table description is required.");
         try {
           const auto output = workbook_output(task_id, settings::outputs_dir());
           ml::TextModel& llm = model(call);
           const TableSpec spec =
               request_table_spec(llm, prompt, [&call](const std::string& step) { call.progress(step); });
           build_workbook(spec, output);
           return result_record(output, workbook_preview(output));
         } catch (const std::exception& e) {
           std::throw_with_nested(std::runtime_error(std::string("Table Generation failed: ") + e.what()));
         }
       }});
  return def;
}

}  // namespace bexlo::tools::tabular
