#include "tools/pdf_split/split.h"

#include <string_view>

#include "core/atomic_file.h"
#include "core/zip_writer.h"
#include "pdf/document.h"
#include "tools/pdf_split/page_ranges.h"
#include "worker/inputs.h"

namespace bexlo::tools::pdf_split {
namespace {

Json status_with_download(const char* status, const std::string& output_name) {
  Json result;
  result["status"] = status;
  result["download_url"] = "/outputs/" + output_name;
  return result;
}

void save_atomically(pdf::Document& document, const std::filesystem::path& path) {
  produce_file_atomically(path, [&](const std::filesystem::path& part) { document.save(part); });
}

// Opened with its page tree read whole, so a damaged tree or an empty
// document fails here, before anything is written.
pdf::Document open_with_pages(const std::filesystem::path& path) {
  pdf::Document document = pdf::Document::open(path);
  if (document.page_count() == 0) throw pdf::PdfError(pdf::Document::kNoPages);
  return document;
}

}  // namespace

std::string entry_stem(const std::string& original_name) {
  std::string name = original_name;
  if (auto slash = name.find_last_of("/\\"); slash != std::string::npos) name.erase(0, slash + 1);
  if (auto dot = name.rfind('.'); dot != std::string::npos && dot > 0) name.erase(dot);
  std::string stem;
  for (unsigned char c : name) stem += (c < 0x20 || c == 0x7f || std::string_view(":*?\"<>|").find(static_cast<char>(c)) != std::string_view::npos) ? '_' : static_cast<char>(c);
  // Cut at a character boundary: never inside a UTF-8 sequence.
  constexpr std::size_t kMaxBytes = 120;
  if (stem.size() > kMaxBytes) {
    std::size_t end = kMaxBytes;
    while (end > 0 && (static_cast<unsigned char>(stem[end]) & 0xC0) == 0x80) --end;
    stem.erase(end);
  }
  while (!stem.empty() && (stem.back() == ' ' || stem.back() == '.')) stem.pop_back();
  return stem.empty() ? "document" : stem;
}

Json split_pdf(const std::string& task_id, const std::string& file_name, const std::vector<long long>& split_points,
               const std::filesystem::path& inputs_dir, const std::filesystem::path& outputs_dir,
               const std::string& original_name) {
  const std::string stem = entry_stem(original_name);
  const pdf::Document source = open_with_pages(worker::input_path(inputs_dir, file_name));
  const std::vector<PageRange> ranges = split_ranges(source.page_count(), split_points);

  std::filesystem::create_directories(outputs_dir);
  std::vector<std::string> part_names;
  std::vector<std::string> entry_names;
  const std::string archive_name = task_id + "_split.zip";
  try {
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      const PageRange& range = ranges[i];
      pdf::Document part = pdf::Document::create();
      part.append_pages(source, range.first, range.last);
      const std::string name = task_id + "_part" + std::to_string(i + 1) + "_" + std::to_string(range.first + 1) + "-" +
                               std::to_string(range.last + 1) + ".pdf";
      save_atomically(part, outputs_dir / name);
      part_names.push_back(name);
      entry_names.push_back(stem + "_" + std::to_string(range.first + 1) + "-" + std::to_string(range.last + 1) + ".pdf");
    }
    produce_file_atomically(outputs_dir / archive_name, [&](const std::filesystem::path& temporary) {
      ZipWriter archive(temporary);
      for (std::size_t i = 0; i < part_names.size(); ++i)
        archive.add_file(entry_names[i], outputs_dir / part_names[i], ZipWriter::Method::Stored);
      archive.finish();
    });
  } catch (...) {
    // A failed split leaves none of its parts: they would pass for a result.
    std::error_code ignored;
    for (const std::string& name : part_names) std::filesystem::remove(outputs_dir / name, ignored);
    throw;
  }
  return status_with_download("PDF split successfully", archive_name);
}

Json delete_pdf_pages(const std::string& task_id, const std::string& file_name, const std::string& pages_to_delete,
                      const std::filesystem::path& inputs_dir, const std::filesystem::path& outputs_dir) {
  pdf::Document document = open_with_pages(worker::input_path(inputs_dir, file_name));
  const std::vector<int> kept = pages_to_keep(pages_to_delete, document.page_count());
  if (kept.empty()) return Json{{"status", "Error: Cannot delete all pages."}};

  document.keep_pages(kept);
  const std::string output_name = task_id + "_deleted.pdf";
  std::filesystem::create_directories(outputs_dir);
  save_atomically(document, outputs_dir / output_name);
  return status_with_download("Pages deleted successfully", output_name);
}

}  // namespace bexlo::tools::pdf_split
