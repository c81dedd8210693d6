#include "core/web_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

namespace bexlo::web {

namespace {

struct Reception {
  std::string body;
  std::uint64_t limit = 0;
  bool too_large = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* reception = static_cast<Reception*>(user);
  const std::size_t bytes = size * count;
  if (reception->body.size() + bytes > reception->limit) {
    reception->too_large = true;
    return 0;  // ends the transfer
  }
  reception->body.append(data, bytes);
  return bytes;
}

void init_once() {
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!initialised) throw WebError("The HTTP client could not start.", false);
}

}  // namespace

Response send(const Request& request) {
  init_once();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
  if (!handle) throw WebError("The HTTP client could not start.", false);
  CURL* c = handle.get();
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, &curl_slist_free_all);
  for (const auto& [name, value] : request.headers) {
    const std::string line = name + ": " + value;
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown == nullptr) throw WebError("The HTTP client ran out of memory.", false);
    (void)headers.release();
    headers.reset(grown);
  }
  // Without this curl waits for "100 Continue" before sending a larger body.
  curl_slist* grown = curl_slist_append(headers.get(), "Expect:");
  if (grown == nullptr) throw WebError("The HTTP client ran out of memory.", false);
  (void)headers.release();
  headers.reset(grown);

  Reception reception;
  reception.limit = request.max_body_bytes;
  char message[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, request.time_limit.count())));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, message);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reception);
  if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else if (request.method != "GET") {
    throw std::invalid_argument("web::send: unsupported method " + request.method);
  }
  const CURLcode code = curl_easy_perform(c);
  const std::string what = request.method + " " + request.url;
  if (reception.too_large) {
    throw WebError(what + ": the answer is larger than " + std::to_string(request.max_body_bytes) + " bytes", false);
  }
  if (code == CURLE_OPERATION_TIMEDOUT) {
    throw WebError(what + ": no answer within " + std::to_string(request.time_limit.count()) + " ms", true);
  }
  if (code != CURLE_OK) throw WebError(what + ": " + (message[0] ? message : curl_easy_strerror(code)), false);
  Response response;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  char* content_type = nullptr;
  curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &content_type);
  if (content_type != nullptr) response.content_type = content_type;
  response.body = std::move(reception.body);
  return response;
}

std::string percent_encode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace bexlo::web
