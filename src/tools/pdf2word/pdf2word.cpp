#include "tools/pdf2word/pdf2word.h"

#include <chrono>
#include <exception>
#include <optional>

#include "core/atomic_file.h"
#include "core/log.h"
#include "pdf_to_docx/convert.h"
#include "worker/inputs.h"

namespace bexlo::tools::pdf2word {

Json convert_pdf_to_word(const std::string& input_name, const std::filesystem::path& inputs_dir,
                         const std::filesystem::path& outputs_dir, const Progress& progress) {
  const std::filesystem::path input = inputs_dir / input_name;
  try {
    if (!worker::stored_input(inputs_dir, input_name)) return Json{{"error", "Input file not found: " + input.string()}};
    const std::string output_name = std::filesystem::path(input_name).stem().string() + ".docx";
    std::filesystem::create_directories(outputs_dir);
    pdf_to_docx::Options options;
    std::optional<std::chrono::steady_clock::time_point> last_report;
    if (progress) {
      options.on_page = [&](int done, int count) {
        const auto now = std::chrono::steady_clock::now();
        if (done >= count || (last_report && now - *last_report < std::chrono::seconds(1))) return;
        last_report = now;
        progress("Converting page " + std::to_string(done + 1) + " of " + std::to_string(count) + "...");
      };
    }
    pdf_to_docx::Summary summary;
    produce_file_atomically(outputs_dir / output_name, [&](const std::filesystem::path& part) {
      summary = pdf_to_docx::convert_pdf_to_docx(input, part, options);
    });
    log::info("pdf2word: {} pages of {} into {} ({} paragraphs, {} tables, {} pictures)", summary.pages, input_name,
              output_name, summary.paragraphs, summary.tables, summary.pictures);
    Json result;
    result["status"] = "PDF converted successfully";
    result["output_file"] = output_name;
    result["download_url"] = "/outputs/" + output_name;
    return result;
  } catch (const std::exception& e) {
    log::error("pdf2word: {} failed: {}", input_name, e.what());
    return Json{{"error", e.what()}};
  }
}

}  // namespace bexlo::tools::pdf2word
