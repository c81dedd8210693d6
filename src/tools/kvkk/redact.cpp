#include "tools/kvkk/redact.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/atomic_file.h"
#include "core/log.h"
#include "core/text.h"
#include "pdf/document.h"
#include "pdf/redact.h"
#include "tools/kvkk/mask.h"
#include "unicode/unicode.h"
#include "core/files.h"

namespace bexlo::tools::kvkk {

namespace {

namespace fs = std::filesystem;

enum class Kind { Pdf, Text, Unsupported };

// The text after the last "." of the whole path, in lower case.
Kind kind_of(const fs::path& input) {
  const std::string path = input.string();
  const std::size_t dot = path.rfind('.');
  if (dot == std::string::npos) return Kind::Unsupported;
  const std::string extension = text::ascii_lower(path.substr(dot + 1));
  if (extension == "pdf") return Kind::Pdf;
  if (extension == "txt" || extension == "log" || extension == "csv") return Kind::Text;
  return Kind::Unsupported;
}

std::string read_all(const fs::path& file) {
  auto bytes = files::try_read_file(file);
  if (!bytes) throw std::runtime_error("The file cannot be read.");
  return std::move(*bytes);
}

std::size_t characters(std::string_view s) { return unicode::decode(s).size(); }

// Stands in for the recogniser that could not be loaded: finds nothing.
class NoEntities : public EntityFinder {
 public:
  std::vector<ml::TokenEntity> find(std::string_view) override { return {}; }
};

void redact_pdf(const fs::path& input, const fs::path& output, const Keys& keys, const RecogniserSource& recogniser,
                const std::function<void(const std::string&)>& progress) {
  pdf::Document document = pdf::Document::open(input);
  const int pages = document.page_count();
  for (int index = 0; index < pages; ++index) {
    if (progress) progress("Page " + std::to_string(index + 1) + " of " + std::to_string(pages));
    pdf::PageRedactor page(document, index);
    for (const std::string& term : find_sensitive_terms(page.text(), keys, recogniser)) {
      if (characters(term) >= 3) page.mark(term);
    }
    page.apply();
  }
  produce_file_atomically(output, [&](const fs::path& part) { document.save_compacted(part); });
}

std::string redact_text(const fs::path& input, const fs::path& output, const Keys& keys,
                        const RecogniserSource& recogniser) {
  const std::string bytes = read_all(input);
  if (const auto bad = unicode::first_invalid_byte(bytes))
    throw std::runtime_error("The file is not valid UTF-8 text (byte " + std::to_string(*bad) + ").");
  const std::string text = bexlo::text::universal_newlines(bytes);
  const std::string masked = mask_terms(text, find_sensitive_terms(text, keys, recogniser));
  write_file_atomically(output, masked);
  return masked;
}

}  // namespace

std::string preview_of(std::string_view text) {
  const std::u32string chars = unicode::decode(text);
  return unicode::encode(std::u32string_view(chars).substr(0, 1000)) + "\n\n[...]";
}

Json redact_file(const fs::path& input, const Json& options, const Places& places, const RecogniserSource& recogniser,
                 const std::function<void(const std::string&)>& progress) {
  try {
    const Kind kind = kind_of(input);
    if (kind == Kind::Unsupported) return Json{{"error", "Unsupported file format."}};
    if (!paths::directly_inside(places.inputs_dir, input))
      throw std::runtime_error("The input is not a stored upload: " + input.filename().string());
    if (!fs::is_regular_file(input)) throw std::runtime_error("The input file does not exist.");
    const Keys keys = parse_options(options);
    // Asked for everything (nothing ticked) and the recogniser cannot be had:
    // what needs no model is still removed, and the record says what was not.
    // The first failure is remembered, so a document of many pages does not
    // try to load (and fetch) it again for each.
    std::string notice;
    const RecogniserSource source = keys == Keys::all() ? RecogniserSource([&]() -> EntityFinder& {
      static NoEntities none;
      if (!notice.empty()) return none;
      try {
        return recogniser();
      } catch (const std::exception& e) {
        log::warn("redacting {} without the named-entity recogniser: {}", input.filename().string(), e.what());
        notice = std::string(kNoRecogniserNotice) + " (" + e.what() + ")";
        return none;
      }
    })
                                                        : recogniser;
    auto with_notice = [&notice](Json record) {
      if (!notice.empty()) {
        record["notice"] = notice;
        record["skipped_kinds"] = Json::array({"name", "address", "other"});
        record["missing_models"] = Json::array({kRecogniserModel});
      }
      return record;
    };
    fs::create_directories(places.outputs_dir);
    const std::string name = "redacted_" + input.filename().string();
    const fs::path output = places.outputs_dir / name;
    if (kind == Kind::Pdf) {
      redact_pdf(input, output, keys, source, progress);
      return with_notice(Json{{"download_url", "/outputs/" + name}});
    }
    const std::string masked = redact_text(input, output, keys, source);
    return with_notice(Json{{"full_text", preview_of(masked)}, {"download_url", "/outputs/" + name}});
  } catch (const std::exception& e) {
    log::error("redacting {} failed: {}", input.filename().string(), e.what());
    return Json{{"error", e.what()}};
  }
}

}  // namespace bexlo::tools::kvkk
