#pragma once
// Responses carry either text held in memory or a slice of an open file that
// is read in pieces while the response is written, so a large video is never
// loaded whole.
#include "core/json.h"
#include "net/http.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace bexlo::net {

struct ResponseBody {
  struct value_type {
    std::string text;
    // When open, the body is bytes [file_offset, file_offset + file_length)
    // of this file and `text` is ignored.
    beast::file file;
    std::uint64_t file_offset = 0;
    std::uint64_t file_length = 0;
  };

  static std::uint64_t size(const value_type& body) {
    return body.file.is_open() ? body.file_length : body.text.size();
  }

  class writer {
   public:
    using const_buffers_type = asio::const_buffer;

    template <bool isRequest, class Fields>
    writer(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(beast::error_code& ec);
    boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec);

   private:
    value_type& body_;
    std::uint64_t remaining_ = 0;
    std::string chunk_;
  };
};

using Response = http::response<ResponseBody>;

Response json_response(http::status status, const Json& body);
Response text_response(http::status status, std::string text,
                       std::string_view content_type = "text/plain; charset=utf-8");
Response empty_response(http::status status);
// 404 {"error": "Not Found"}
Response not_found_response();
// {"detail": "<detail>"} with the given status.
Response detail_response(http::status status, std::string_view detail);

// Thrown anywhere below a route handler (or by the handler itself) to answer
// with a JSON error instead of going on.
class HttpError : public std::runtime_error {
 public:
  HttpError(http::status status, std::string_view detail);  // {"detail": "<detail>"}
  static HttpError with_body(http::status status, Json body);
  http::status status() const { return status_; }
  const Json& body() const { return body_; }
  Response response() const { return json_response(status_, body_); }

 private:
  HttpError(http::status status, Json body, int);

  http::status status_;
  Json body_;
};

}  // namespace bexlo::net
