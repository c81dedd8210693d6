#include "tools/translate/translate.h"

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include "core/atomic_file.h"
#include "core/log.h"
#include "pdf_to_docx/convert.h"
#include "tools/translate/docx_text.h"
#include "unicode/unicode.h"
#include "worker/inputs.h"

namespace bexlo::tools::translate {
namespace {

namespace fs = std::filesystem;

std::string strip(const std::string& text) { return unicode::encode(unicode::strip(unicode::decode(text))); }

ml::TextModel& require(const ModelSource& source) {
  ml::TextModel* model = source ? source() : nullptr;
  if (model == nullptr) throw std::runtime_error(kModelMissing);
  return *model;
}

constexpr const char* kOnlyTheTranslation =
    " Return only the translated text, without conversational filler, quotes or explanations.";

}  // namespace

bool detects_source_language(const std::string& source_language) {
  std::string lower = source_language;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find("auto") != std::string::npos;
}

std::vector<ml::ChatMessage> translation_messages(const std::string& text, const std::string& source_language,
                                                  const std::string& target_language) {
  std::string system = "You are an expert translator. ";
  if (detects_source_language(source_language)) {
    system += "Detect the language of the text yourself and translate it flawlessly into " + target_language + ".";
  } else {
    system += "Translate the text flawlessly from " + source_language + " into " + target_language + ".";
  }
  system += kOnlyTheTranslation;
  return {{"system", system}, {"user", text}};
}

ml::Sampling translation_sampling() {
  ml::Sampling sampling;
  sampling.max_tokens = 2048;
  sampling.temperature = 0.1;
  return sampling;
}

std::string translate_block(ml::TextModel& model, const std::string& text, const std::string& source_language,
                            const std::string& target_language) {
  const ml::Completion reply =
      model.chat(translation_messages(text, source_language, target_language), translation_sampling());
  return strip(reply.text);
}

Json process_translate_text(const std::string& raw_text, const std::string& source_language,
                            const std::string& target_language, const ModelSource& model) {
  if (strip(raw_text).empty()) return Json{{"status", "SUCCESS"}, {"full_text", raw_text}};
  std::string translation;
  try {
    translation = translate_block(require(model), raw_text, source_language, target_language);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("Text translation failed: ") + e.what());
  }
  return Json{{"status", "SUCCESS"}, {"full_text", translation}, {"original_text", raw_text}};
}

Json process_translate_document(const DocumentRequest& request, const DocumentContext& context,
                                const ModelSource& model) {
  const fs::path input = worker::existing_input(context.inputs_dir, request.source_filename);
  fs::create_directories(context.outputs_dir);
  const fs::path converted = context.outputs_dir / (request.task_id + "_temp.docx");
  const fs::path translated = context.outputs_dir / (request.task_id + "_translated.docx");
  const std::string pdf_name = request.task_id + "_translated.pdf";

  produce_file_atomically(converted, [&](const fs::path& part) { pdf_to_docx::convert_pdf_to_docx(input, part); });
  ml::TextModel& llm = require(model);

  DocxText document = DocxText::open(converted);
  const std::size_t total = document.paragraph_count();
  for (std::size_t idx = 0; idx < total; ++idx) {
    const std::string text = strip(document.text(idx));
    if (text.empty()) continue;
    if (idx % 2 == 0 && context.progress) {
      context.progress("Translating paragraph " + std::to_string(idx) + "/" + std::to_string(total) + "...");
    }
    try {
      document.replace_text(idx, translate_block(llm, text, request.source_language, request.target_language));
    } catch (const std::exception& e) {
      // One paragraph left in its own language is better than no document.
      log::warn("Error translating paragraph {}: {}", idx, e.what());
    }
  }
  document.save(translated);
  docx_to_pdf(translated, context.outputs_dir / pdf_name, context.office);
  return Json{{"status", "Document translated successfully"}, {"download_url", "/outputs/" + pdf_name}};
}

}  // namespace bexlo::tools::translate
