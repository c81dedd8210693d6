#pragma once
// The two tasks of worker-translate: a PDF translated paragraph by paragraph
// in its own layout, and a pasted text.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "ml/text_model.h"
#include "tools/translate/office.h"

namespace bexlo::tools::translate {

// The worker's model, loaded by the first call that needs it; nullptr when
// there is none.
using ModelSource = std::function<ml::TextModel*()>;

inline constexpr const char* kModelMissing = "The local translation model could not be loaded.";

// Whether the source language asks for detection: it contains "auto" in any
// letter case ("Auto Detect", "auto").
bool detects_source_language(const std::string& source_language);

// The system and user messages of one translation request.
std::vector<ml::ChatMessage> translation_messages(const std::string& text, const std::string& source_language,
                                                  const std::string& target_language);
ml::Sampling translation_sampling();

// The model's translation of `text`, stripped.
std::string translate_block(ml::TextModel& model, const std::string& text, const std::string& source_language,
                            const std::string& target_language);

// {"status": "SUCCESS", "full_text": translation, "original_text": input};
// white space only comes back as it is, without the model. Throws
// std::runtime_error("Text translation failed: ...").
Json process_translate_text(const std::string& raw_text, const std::string& source_language,
                            const std::string& target_language, const ModelSource& model);

struct DocumentRequest {
  std::string task_id;  // names the output files
  std::string source_language;
  std::string target_language;
  std::string source_filename;  // in inputs_dir
};

struct DocumentContext {
  std::filesystem::path inputs_dir;
  std::filesystem::path outputs_dir;
  LibreOfficeOptions office;
  std::function<void(const std::string&)> progress;  // may be empty
};

// The PDF to "<task_id>_temp.docx" with our layout converter, its paragraphs
// translated into "<task_id>_translated.docx" (a paragraph whose translation
// fails stays as it was), and that to "<task_id>_translated.pdf" with
// LibreOffice. Progress before every paragraph of even index.
Json process_translate_document(const DocumentRequest& request, const DocumentContext& context,
                                const ModelSource& model);

}  // namespace bexlo::tools::translate
