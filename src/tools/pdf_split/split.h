#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "core/json.h"

namespace bexlo::tools::pdf_split {

// Splits <inputs_dir>/<file_name> at `split_points` (see split_ranges) into
// <task_id>_part<i>_<first>-<last>.pdf (i from 1, pages 1-based) and packs
// the parts, stored uncompressed and in order, into <task_id>_split.zip; the
// part files stay beside the archive. The archive's entries are named after
// the user's own file instead, <stem of original_name>_<first>-<last>.pdf
// ("document" when it gives no usable stem), so what they unpack says what
// it is. Throws pdf::PdfError when the input cannot be read or an output
// cannot be written.
Json split_pdf(const std::string& task_id, const std::string& file_name, const std::vector<long long>& split_points,
               const std::filesystem::path& inputs_dir, const std::filesystem::path& outputs_dir,
               const std::string& original_name = "");

// The stem an archive entry is named after: the file name's last component
// without its extension, cut to 120 bytes at a character boundary, with
// characters that archives and file systems refuse replaced by "_".
std::string entry_stem(const std::string& original_name);

// Saves <task_id>_deleted.pdf with the pages left after deleting
// `pages_to_delete` (see pages_to_keep). Deleting every page is refused with
// an error status and writes nothing.
Json delete_pdf_pages(const std::string& task_id, const std::string& file_name, const std::string& pages_to_delete,
                      const std::filesystem::path& inputs_dir, const std::filesystem::path& outputs_dir);

}  // namespace bexlo::tools::pdf_split
