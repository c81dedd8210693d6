#include "net/form_reader.h"

#include "net/header_value.h"

#include <charconv>
#include <cmath>

namespace bexlo::net {

namespace {

constexpr std::string_view kFloatParsing = "float_parsing";
constexpr std::string_view kIntParsing = "int_parsing";
constexpr std::string_view kBoolParsing = "bool_parsing";
constexpr std::string_view kNotNumber = "Input should be a valid number";
constexpr std::string_view kNotInteger = "Input should be a valid integer";
constexpr std::string_view kNotBoolean = "Input should be a valid boolean";

bool present_file(const UploadedFile& file, std::string_view name) {
  return file.field() == name && !(file.filename() && file.filename()->empty());
}

// from_chars takes no leading '+'.
std::string_view drop_plus(std::string_view text) {
  if (text.size() > 1 && text.front() == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
  return text;
}

}  // namespace

std::optional<bool> parse_bool(std::string_view text) {
  std::string value = to_lower_ascii(trim_ascii(text));
  if (value == "true" || value == "1" || value == "yes" || value == "on") return true;
  if (value == "false" || value == "0" || value == "no" || value == "off") return false;
  return std::nullopt;
}

std::optional<double> parse_decimal(std::string_view text) {
  text = drop_plus(trim_ascii(text));
  if (text.empty()) return std::nullopt;
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  if (error != std::errc{} || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<std::int64_t> parse_whole(std::string_view text) {
  text = drop_plus(trim_ascii(text));
  std::string_view digits = !text.empty() && text.front() == '-' ? text.substr(1) : text;
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

const FormField* FormReader::find(std::string_view name) const {
  for (const FormField& field : form_.fields) {
    if (field.name == name) return &field;
  }
  return nullptr;
}

void FormReader::add_error(std::string_view name, std::string_view type, std::string_view message, Json input) {
  errors_.push_back(Json{{"type", type}, {"loc", Json::array({"body", name})}, {"msg", message}, {"input", input}});
}

template <class T, class Parse>
std::optional<T> FormReader::read(std::string_view name, bool required, Parse parse, std::string_view type,
                                  std::string_view message) {
  const FormField* field = find(name);
  if (field == nullptr) {
    if (required) add_error(name, "missing", "Field required", nullptr);
    return std::nullopt;
  }
  std::optional<T> value = parse(field->value);
  if (!value) add_error(name, type, message, field->value);
  return value;
}

std::string FormReader::text(std::string_view name) {
  const FormField* field = find(name);
  if (field == nullptr) {
    add_error(name, "missing", "Field required", nullptr);
    return {};
  }
  return field->value;
}

std::string FormReader::text(std::string_view name, std::string fallback) {
  const FormField* field = find(name);
  return field == nullptr ? std::move(fallback) : field->value;
}

std::optional<std::string> FormReader::optional_text(std::string_view name) {
  const FormField* field = find(name);
  if (field == nullptr) return std::nullopt;
  return field->value;
}

std::vector<std::string> FormReader::texts(std::string_view name) {
  std::vector<std::string> values;
  for (const FormField& field : form_.fields) {
    if (field.name == name) values.push_back(field.value);
  }
  return values;
}

double FormReader::decimal(std::string_view name) {
  return read<double>(name, true, parse_decimal, kFloatParsing, kNotNumber).value_or(0.0);
}

double FormReader::decimal(std::string_view name, double fallback) {
  if (find(name) == nullptr) return fallback;
  return read<double>(name, false, parse_decimal, kFloatParsing, kNotNumber).value_or(fallback);
}

std::optional<double> FormReader::optional_decimal(std::string_view name) {
  return read<double>(name, false, parse_decimal, kFloatParsing, kNotNumber);
}

std::int64_t FormReader::whole(std::string_view name) {
  return read<std::int64_t>(name, true, parse_whole, kIntParsing, kNotInteger).value_or(0);
}

std::int64_t FormReader::whole(std::string_view name, std::int64_t fallback) {
  if (find(name) == nullptr) return fallback;
  return read<std::int64_t>(name, false, parse_whole, kIntParsing, kNotInteger).value_or(fallback);
}

std::optional<std::int64_t> FormReader::optional_whole(std::string_view name) {
  return read<std::int64_t>(name, false, parse_whole, kIntParsing, kNotInteger);
}

bool FormReader::boolean(std::string_view name) {
  return read<bool>(name, true, parse_bool, kBoolParsing, kNotBoolean).value_or(false);
}

bool FormReader::boolean(std::string_view name, bool fallback) {
  if (find(name) == nullptr) return fallback;
  return read<bool>(name, false, parse_bool, kBoolParsing, kNotBoolean).value_or(fallback);
}

std::optional<bool> FormReader::optional_boolean(std::string_view name) {
  return read<bool>(name, false, parse_bool, kBoolParsing, kNotBoolean);
}

UploadedFile* FormReader::optional_file(std::string_view name) {
  for (UploadedFile& file : form_.files) {
    if (present_file(file, name)) return &file;
  }
  return nullptr;
}

UploadedFile* FormReader::file(std::string_view name) {
  UploadedFile* found = optional_file(name);
  if (found == nullptr) add_error(name, "missing", "Field required", nullptr);
  return found;
}

std::vector<UploadedFile*> FormReader::optional_files(std::string_view name) {
  std::vector<UploadedFile*> found;
  for (UploadedFile& file : form_.files) {
    if (present_file(file, name)) found.push_back(&file);
  }
  return found;
}

std::vector<UploadedFile*> FormReader::files(std::string_view name) {
  std::vector<UploadedFile*> found = optional_files(name);
  if (found.empty()) add_error(name, "missing", "Field required", nullptr);
  return found;
}

Response FormReader::error_response() const {
  return json_response(http::status::unprocessable_entity, Json{{"detail", errors_}});
}

}  // namespace bexlo::net
