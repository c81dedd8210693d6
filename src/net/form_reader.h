#pragma once
// Typed access to form fields that collects every problem before answering:
//
//   FormReader r(request.form());
//   auto quality = r.text("quality", "extreme");
//   auto x = r.decimal("crop_x");
//   auto file = r.file("file");
//   if (!r.ok()) co_return r.error_response();
//
// error_response() is 422 {"detail": [{"type", "loc": ["body", name], "msg",
// "input"}, ...]} listing each bad field in the order it was read. A required
// field that is missing or bad reads as 0 / "" / false / nullptr.
//
// Text values are taken as sent; an empty text is a value. Numbers and
// booleans are read after trimming white space:
//   decimal: a finite number such as "3", "-2.5", ".5", "1e3" (no hex, inf, nan)
//   whole:   an optional sign and digits, within 64 bits
//   boolean: true/false, 1/0, yes/no, on/off in any letter case
// A file part whose filename is "" (a browser's empty file input) counts as
// missing.
#include "core/json.h"
#include "net/form.h"
#include "net/response.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bexlo::net {

std::optional<bool> parse_bool(std::string_view text);
std::optional<double> parse_decimal(std::string_view text);
std::optional<std::int64_t> parse_whole(std::string_view text);

class FormReader {
 public:
  explicit FormReader(Form& form) : form_(form) {}

  std::string text(std::string_view name);
  std::string text(std::string_view name, std::string fallback);
  std::optional<std::string> optional_text(std::string_view name);
  std::vector<std::string> texts(std::string_view name);  // every value, none is fine

  double decimal(std::string_view name);
  double decimal(std::string_view name, double fallback);
  std::optional<double> optional_decimal(std::string_view name);

  std::int64_t whole(std::string_view name);
  std::int64_t whole(std::string_view name, std::int64_t fallback);
  std::optional<std::int64_t> optional_whole(std::string_view name);

  bool boolean(std::string_view name);
  bool boolean(std::string_view name, bool fallback);
  std::optional<bool> optional_boolean(std::string_view name);

  UploadedFile* file(std::string_view name);
  UploadedFile* optional_file(std::string_view name);
  std::vector<UploadedFile*> files(std::string_view name);  // at least one
  std::vector<UploadedFile*> optional_files(std::string_view name);

  // For checks of the caller's own (an unknown choice, say).
  void add_error(std::string_view name, std::string_view type, std::string_view message, Json input);

  bool ok() const { return errors_.empty(); }
  const Json& errors() const { return errors_; }
  Response error_response() const;

 private:
  const FormField* find(std::string_view name) const;
  template <class T, class Parse>
  std::optional<T> read(std::string_view name, bool required, Parse parse, std::string_view type,
                        std::string_view message);

  Form& form_;
  Json errors_ = Json::array();
};

}  // namespace bexlo::net
