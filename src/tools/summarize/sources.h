#pragma once
// Where the text to summarize comes from: an uploaded file, or a web page.
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace bexlo::tools::summarize {

// The text of a ".txt" file (UTF-8, line ends made "\n") or of a ".pdf"
// (each page that has text, followed by "\n"); the extension is compared in
// lower case. Throws std::runtime_error for any other extension ("Unsupported
// file format for summarization: .docx"), a text file that is not UTF-8, and
// pdf::PdfError for a PDF MuPDF cannot read.
std::string extract_text_from_file(const std::filesystem::path& path);

// The visible text of an HTML document: every text piece outside `script`,
// `style`, `nav`, `footer` and `header` elements (and outside comments),
// stripped, the non-empty ones joined by single spaces.
std::string visible_text_of_html(std::string_view html);

struct FetchOptions {
  std::chrono::milliseconds time_limit{std::chrono::seconds(10)};
};

// Fetches an http(s) page (redirects followed, User-Agent "Mozilla/5.0")
// and returns visible_text_of_html of it, decoded from the charset its
// Content-Type names (UTF-8 otherwise). Throws std::runtime_error with the
// fetch's own error, or "404 Client Error: Not Found for url: ..." for an
// error status.
std::string extract_text_from_url(const std::string& url, const FetchOptions& options = {});

// Whether pasted text is a single web address rather than text: it starts
// with "http://" or "https://" and holds no space and no line break.
bool is_web_address(std::string_view stripped_text);

inline constexpr std::size_t kInputCharacterLimit = 5000;
inline constexpr std::string_view kTruncationNotice = "\n\n[Text truncated due to length limits...]";

// The first kInputCharacterLimit characters followed by kTruncationNotice,
// for longer text; shorter text as it is.
std::string limit_input(std::string_view text);

}  // namespace bexlo::tools::summarize
