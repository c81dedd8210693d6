#include "tools/pdf_merge/merge.h"

#include <stdexcept>

#include "core/atomic_file.h"
#include "pdf/document.h"
#include "worker/inputs.h"

namespace bexlo::tools::pdf_merge {

Json merge_pdfs(const std::string& task_id, const std::vector<std::string>& file_names,
                const std::filesystem::path& inputs_dir, const std::filesystem::path& outputs_dir) {
  if (file_names.empty()) throw std::runtime_error("No files provided for merging.");

  pdf::Document merged = pdf::Document::open(worker::input_path(inputs_dir, file_names.front()));
  for (std::size_t i = 1; i < file_names.size(); ++i) {
    // Opened one at a time: only the result and one input are in memory.
    const pdf::Document next = pdf::Document::open(worker::input_path(inputs_dir, file_names[i]));
    merged.append_pages(next);
  }
  if (merged.page_count() == 0) throw pdf::PdfError(pdf::Document::kNoPages);

  const std::string output_name = task_id + "_merged.pdf";
  std::filesystem::create_directories(outputs_dir);
  produce_file_atomically(outputs_dir / output_name, [&](const std::filesystem::path& part) { merged.save(part); });

  Json result;
  result["status"] = "PDFs merged successfully";
  result["download_url"] = "/outputs/" + output_name;
  return result;
}

}  // namespace bexlo::tools::pdf_merge
