/*
 * Turns a text file, a PDF or a web page into plain text, and cuts long text to a character limit.
 * Files are told apart by extension. A page is fetched with libcurl, whose callbacks fill one
 * Fetch record, then converted to UTF-8 by the charset of its Content-Type and reduced to the text
 * outside markup. Extraction does not apply the limit itself; that is a separate call to
 * limit_input.
 */
#include "tools/summarize/sources.h"

#include <curl/curl.h>
#include <gumbo.h>
#include <unicode/ucnv.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "core/text.h"
#include "pdf/document.h"
#include "unicode/unicode.h"
#include "core/files.h"

namespace bexlo::tools::summarize {
namespace {

namespace fs = std::filesystem;


// The walk in visible_text_of_html skips the whole subtree of these elements, so navigation,
// headers and footers are left out although a browser shows them.
bool is_hidden_element(GumboTag tag) {
  return tag == GUMBO_TAG_SCRIPT || tag == GUMBO_TAG_STYLE || tag == GUMBO_TAG_NAV || tag == GUMBO_TAG_FOOTER ||
         tag == GUMBO_TAG_HEADER;
}

// `bytes` in `charset` as UTF-8; as cleaned UTF-8 when the charset is UTF-8,
// unknown to ICU or cannot be converted.
std::string to_utf8(const std::string& bytes, const std::string& charset) {
  const std::string name = text::ascii_lower(charset);
  if (name.empty() || name == "utf-8" || name == "utf8") return text::clean_utf8(bytes);
  UErrorCode status = U_ZERO_ERROR;
  // Four bytes is the longest UTF-8 form of a code point, so 100 input bytes get 416 bytes of
  // room. If the result still does not fit, ICU reports an overflow as a failure and the fallback
  // below applies.
  std::string out(bytes.size() * 4 + 16, '\0');
  const int32_t length = ucnv_convert("UTF-8", name.c_str(), out.data(), static_cast<int32_t>(out.size()), bytes.data(),
                                      static_cast<int32_t>(bytes.size()), &status);
  if (U_FAILURE(status)) return text::clean_utf8(bytes);
  out.resize(static_cast<std::size_t>(length));
  return out;
}

// The charset parameter of a Content-Type value ("" when there is none).
std::string charset_of(const std::string& content_type) {
  const std::string lower = text::ascii_lower(content_type);
  const std::size_t at = lower.find("charset=");
  if (at == std::string::npos) return "";
  std::string value = content_type.substr(at + 8);
  // With charset="latin1"; q=1 the value is cut at the semicolon first and loses its quotes
  // afterwards.
  const std::size_t end = value.find_first_of("; \t");
  if (end != std::string::npos) value.resize(end);
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'')) value = value.substr(1, value.size() - 2);
  return value;
}

struct Fetch {
  std::string body;
  std::string status_line;  // of the last response (after redirects)
};

// libcurl may deliver one body in many pieces, hence the append. Returning any other count than
// the one received would make it abort the transfer.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<Fetch*>(user)->body.append(data, size * count);
  return size * count;
}

// Called once per header line, for each response in a redirect chain, so a later status line
// replaces the earlier one.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  const std::string_view line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) static_cast<Fetch*>(user)->status_line = std::string(text::trim(line));
  return size * count;
}

// "404 Client Error: Not Found for url: <url>".
std::string status_error(long status, const std::string& status_line, const std::string& url) {
  std::string reason;
  // "HTTP/1.1 404 Not Found": the words after the code.
  const std::size_t code_at = status_line.find(' ');
  // In "HTTP/1.1 404 Not Found" the spaces at 8 and 12 enclose the code and the reason starts at
  // 13. HTTP/2 sends no reason, so there is no second space and it stays empty.
  if (code_at != std::string::npos) {
    const std::size_t reason_at = status_line.find(' ', code_at + 1);
    if (reason_at != std::string::npos) reason = std::string(text::trim(status_line.substr(reason_at + 1)));
  }
  const char* kind = status < 500 ? "Client Error" : "Server Error";
  return std::to_string(status) + " " + kind + ": " + reason + " for url: " + url;
}

}  // namespace

std::string extract_text_from_file(const fs::path& path) {
  const std::string ext = text::ascii_lower(path.extension().string());
  if (ext == ".txt") {
    const std::string bytes = files::read_file(path);
    // Invalid bytes are refused here rather than replaced, and the position reported is a byte
    // offset counted from zero.
    if (const auto bad = unicode::first_invalid_byte(bytes)) {
      std::ostringstream message;
      message << "The text file is not valid UTF-8: byte 0x" << std::hex << std::uppercase
              << static_cast<int>(static_cast<unsigned char>(bytes[*bad])) << std::dec << " at position " << *bad
              << ".";
      throw std::runtime_error(message.str());
    }
    return text::universal_newlines(bytes);
  }
  if (ext == ".pdf") {
    pdf::Document document = pdf::Document::open(path);
    std::string text;
    const int pages = document.page_count();
    for (int i = 0; i < pages; ++i) {
      const std::string page = document.page_text(i);
      // Pages without text add nothing, so a PDF with no text on any page yields an empty string,
      // not an error.
      if (!page.empty()) text += page + "\n";
    }
    return text;
  }
  throw std::runtime_error("Unsupported file format for summarization: " + ext);
}

std::string visible_text_of_html(std::string_view html) {
  // Owns the parse tree; the node pointers in the walk below point into it and are valid only
  // while it lives.
  std::unique_ptr<GumboOutput, void (*)(GumboOutput*)> output(
      gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size()),
      [](GumboOutput* o) { gumbo_destroy_output(&kGumboDefaultOptions, o); });
  std::string text;
  // Depth first, in document order, without recursion: pages can nest deeply.
  std::vector<const GumboNode*> pending{output->document};
  while (!pending.empty()) {
    const GumboNode* node = pending.back();
    pending.pop_back();
    switch (node->type) {
      case GUMBO_NODE_DOCUMENT:
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: {
        // The document node keeps its data in another member of the union, so its tag must not be
        // read. Leaving here before the children are pushed is what drops the subtree.
        if (node->type != GUMBO_NODE_DOCUMENT && is_hidden_element(node->v.element.tag)) break;
        const GumboVector& children =
            node->type == GUMBO_NODE_DOCUMENT ? node->v.document.children : node->v.element.children;
        // Pushed last to first, so that the first child is popped next and the text keeps its
        // document order.
        for (unsigned int i = children.length; i-- > 0;)
          pending.push_back(static_cast<const GumboNode*>(children.data[i]));
        break;
      }
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_CDATA:
      case GUMBO_NODE_WHITESPACE: {
        // Each text node is stripped and joined with one space, even inside a word or before
        // punctuation: "a <b>b</b>." becomes "a b .".
        const std::u32string piece(unicode::strip(unicode::decode(node->v.text.text)));
        if (piece.empty()) break;
        if (!text.empty()) text += ' ';
        text += unicode::encode(piece);
        break;
      }
      case GUMBO_NODE_COMMENT:
        break;
    }
  }
  return text;
}

// libcurl directly rather than core/web_client: the page's error names the
// server's own status line and the address the redirects ended at, and its
// text is decoded by the charset of its content type, none of which
// web::send reports; a page may also redirect more often than web::send
// follows.
std::string extract_text_from_url(const std::string& url, const FetchOptions& options) {
  // A function-local static, so the global set-up runs once even when several threads make their
  // first fetch together.
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)initialised;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) throw std::runtime_error("Could not fetch " + url + ": the HTTP client could not start.");
  Fetch fetch;
  char message[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_USERAGENT, "Mozilla/5.0");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 30L);
  // A page address may only lead to other web pages, never to local files or
  // other protocols.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Limits the whole transfer, redirects included, not each single request.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.time_limit.count()));
  // Keeps libcurl from using signals for its timeouts, which is unsuitable in a program with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, message);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &fetch);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &fetch);
  const CURLcode code = curl_easy_perform(c);
  // Covers failures of the transfer only. An HTTP error such as 404 still counts as CURLE_OK and
  // is caught by the status check further down.
  if (code != CURLE_OK) {
    // The buffer starts zeroed, so an empty one means libcurl gave no details and its general text
    // for the code is used.
    throw std::runtime_error("Could not fetch " + url + ": " + (message[0] ? message : curl_easy_strerror(code)));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // This string and the content type belong to the curl handle, so they are used before it is
  // cleaned up and never freed here.
  char* effective = nullptr;
  curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective);
  if (status >= 400) throw std::runtime_error(status_error(status, fetch.status_line, effective ? effective : url));
  char* content_type = nullptr;
  curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &content_type);
  return visible_text_of_html(to_utf8(fetch.body, content_type ? charset_of(content_type) : ""));
}

// The scheme must be in lower case, and a space or line feed anywhere rules the text out, so prose
// that merely begins with a link is not taken for an address.
bool is_web_address(std::string_view text) {
  if (text.rfind("http://", 0) != 0 && text.rfind("https://", 0) != 0) return false;
  return text.find_first_of(" \n") == std::string_view::npos;
}

// Counts code points, not bytes, so the cut cannot split a multi-byte character. Text exactly at
// the limit comes back unchanged; the notice is added on top of the limit, so a cut result is
// longer than it.
std::string limit_input(std::string_view text) {
  const std::u32string decoded = unicode::decode(text);
  if (decoded.size() <= kInputCharacterLimit) return std::string(text);
  return unicode::encode(std::u32string_view(decoded).substr(0, kInputCharacterLimit)) + std::string(kTruncationNotice);
}

}  // namespace bexlo::tools::summarize
