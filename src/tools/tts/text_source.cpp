#include "tools/tts/text_source.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/text.h"
#include "pdf/document.h"
#include "unicode/unicode.h"
#include "core/files.h"

namespace bexlo::tools::tts {
namespace {

namespace fs = std::filesystem;


}  // namespace

std::string extract_text_from_file(const fs::path& path) {
  const std::string ext = text::ascii_lower(path.extension().string());
  if (ext == ".txt") {
    std::string bytes = files::read_file(path);
    if (const auto bad = unicode::first_invalid_byte(bytes)) {
      std::ostringstream message;
      message << "The text file is not valid UTF-8 (byte 0x" << std::hex << std::uppercase
              << static_cast<int>(static_cast<unsigned char>(bytes[*bad])) << std::dec << " at position " << *bad
              << "); save it as UTF-8 and try again.";
      throw std::runtime_error(message.str());
    }
    if (bytes.starts_with("\xEF\xBB\xBF")) bytes.erase(0, 3);
    return bytes;
  }
  if (ext == ".pdf") {
    pdf::Document document = pdf::Document::open(path);
    std::string text;
    const int pages = document.page_count();
    for (int i = 0; i < pages; ++i) text += document.page_text(i) + "\n";
    return text;
  }
  return "";
}

bool has_speakable_text(const std::string& text) {
  const std::u32string decoded = unicode::decode(text);
  return !unicode::strip(decoded).empty();
}

}  // namespace bexlo::tools::tts
