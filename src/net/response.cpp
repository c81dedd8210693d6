/*
 * Supplies response bodies to Beast and builds the common responses. The writer sends either the
 * text in one buffer or, when a file is open, a range of it in chunks: init positions the file,
 * then get is called until nothing remains. The helpers and HttpError share one error shape, a
 * status with a JSON body.
 */
#include "net/response.h"

#include <algorithm>

namespace bexlo::net {

namespace {
constexpr std::uint64_t kFileChunkBytes = 256 * 1024;
}

void ResponseBody::writer::init(beast::error_code& ec) {
  ec = {};
  if (!body_.file.is_open()) return;
  body_.file.seek(body_.file_offset, ec);
  remaining_ = body_.file_length;
}

boost::optional<std::pair<ResponseBody::writer::const_buffers_type, bool>> ResponseBody::writer::get(
    beast::error_code& ec) {
  ec = {};
  if (!body_.file.is_open()) return {{const_buffers_type{body_.text.data(), body_.text.size()}, false}};
  if (remaining_ == 0) return boost::none;
  // A 600 KiB range goes out as 256, 256 and 88 KiB, with the flag below true, true, false. The
  // buffer returned points into chunk_, so it holds only until the next call.
  chunk_.resize(static_cast<std::size_t>(std::min(remaining_, kFileChunkBytes)));
  std::size_t got = body_.file.read(chunk_.data(), chunk_.size(), ec);
  if (ec) return boost::none;
  if (got == 0) {
    // The file shrank after its size was announced; the response cannot be completed.
    ec = beast::http::error::short_read;
    return boost::none;
  }
  remaining_ -= got;
  return {{const_buffers_type{chunk_.data(), got}, remaining_ > 0}};
}

Response json_response(http::status status, const Json& body) {
  return text_response(status, body.dump(), "application/json");
}

Response text_response(http::status status, std::string text, std::string_view content_type) {
  // 11 is how Beast writes HTTP/1.1.
  Response response{status, 11};
  response.set(http::field::content_type, to_beast(content_type));
  response.body().text = std::move(text);
  return response;
}

Response empty_response(http::status status) { return Response{status, 11}; }

Response not_found_response() { return json_response(http::status::not_found, Json{{"error", "Not Found"}}); }

Response detail_response(http::status status, std::string_view detail) {
  return json_response(status, Json{{"detail", detail}});
}

// The unnamed int only keeps this overload apart from the detail one. The base is initialized
// first, so body.dump() runs before body is moved from.
HttpError::HttpError(http::status status, Json body, int)
    : std::runtime_error("HTTP " + std::to_string(static_cast<unsigned>(status)) + " " + body.dump()),
      status_(status),
      body_(std::move(body)) {}

HttpError::HttpError(http::status status, std::string_view detail)
    : HttpError(status, Json{{"detail", detail}}, 0) {}

HttpError HttpError::with_body(http::status status, Json body) { return HttpError(status, std::move(body), 0); }

}  // namespace bexlo::net
