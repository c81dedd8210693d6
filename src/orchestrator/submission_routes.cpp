// The task submission routes: one POST route per tool. Each checks its form,
// stores the upload under a name of its own, queues one task and answers at
// once with the task id.
#include <functional>
#include <optional>

#include "core/ids.h"
#include "core/log.h"
#include "core/text.h"
#include "net/form_reader.h"
#include "orchestrator/app.h"
#include "orchestrator/route_names.h"
#include "orchestrator/stored_names.h"

namespace bexlo::orchestrator {
namespace {

using namespace route_names;
using net::FormReader;
using net::UploadedFile;

// A further form field of a one-file route, read into `values` under its name.
struct Field {
  enum class Kind { text, optional_text, decimal, whole, boolean } kind;
  std::string name;
  std::optional<Json> fallback;  // none: required
};

Field text(std::string name) { return {Field::Kind::text, std::move(name), std::nullopt}; }
Field text(std::string name, std::string fallback) { return {Field::Kind::text, std::move(name), Json(fallback)}; }
Field optional_text(std::string name) { return {Field::Kind::optional_text, std::move(name), Json()}; }
Field decimal(std::string name) { return {Field::Kind::decimal, std::move(name), std::nullopt}; }
Field decimal(std::string name, double fallback) { return {Field::Kind::decimal, std::move(name), Json(fallback)}; }
Field whole(std::string name) { return {Field::Kind::whole, std::move(name), std::nullopt}; }
Field boolean(std::string name, bool fallback) { return {Field::Kind::boolean, std::move(name), Json(fallback)}; }

void read_field(FormReader& reader, const Field& field, Json& values) {
  Json& value = values[field.name];
  switch (field.kind) {
    case Field::Kind::text:
      value = field.fallback ? reader.text(field.name, field.fallback->get<std::string>()) : reader.text(field.name);
      break;
    case Field::Kind::optional_text:
      if (auto v = reader.optional_text(field.name)) value = *v;
      break;
    case Field::Kind::decimal:
      value = field.fallback ? reader.decimal(field.name, field.fallback->get<double>()) : reader.decimal(field.name);
      break;
    case Field::Kind::whole:
      value = field.fallback ? reader.whole(field.name, field.fallback->get<std::int64_t>()) : reader.whole(field.name);
      break;
    case Field::Kind::boolean:
      value = reader.boolean(field.name, field.fallback->get<bool>());
      break;
  }
}

// The route's own check of an upload, before anything is stored; the
// refusal's message, or "" when the file passes.
using Check = std::function<std::string(const UploadedFile&)>;

Check name_ends(std::vector<std::string> endings, std::string message) {
  return [endings = std::move(endings), message = std::move(message)](const UploadedFile& file) {
    for (const auto& ending : endings)
      if (ends_with_lower(file.filename(), ending)) return std::string();
    return message;
  };
}

Check declared(std::string prefix, std::string message) {
  return [prefix = std::move(prefix), message = std::move(message)](const UploadedFile& file) {
    return file.content_type().starts_with(prefix) ? std::string() : message;
  };
}

std::optional<std::string_view> client_name(const UploadedFile& file) {
  if (!file.filename()) return std::nullopt;
  return std::string_view(*file.filename());
}

// The stored name of an upload, given the request's file id.
using Naming = std::function<std::string(const UploadedFile&, const std::string& file_id)>;

std::string id_plus_extension(const UploadedFile& file, const std::string& id) {
  return id + client_extension(client_name(file));
}
Naming fixed_extension(std::string extension) {
  return [extension = std::move(extension)](const UploadedFile&, const std::string& id) { return id + extension; };
}
Naming id_plus_extension_or(std::string fallback) {
  return [fallback = std::move(fallback)](const UploadedFile& file, const std::string& id) {
    std::string extension = client_extension(client_name(file));
    return id + (extension.empty() ? fallback : extension);
  };
}
Naming safe_name_after(std::string prefix) {
  return [prefix = std::move(prefix)](const UploadedFile& file, const std::string& id) {
    return prefix + id + "_" + safe_client_filename(client_name(file));
  };
}

// What a one-file task is sent: the stored name, its full path, the file
// id and the values of the further fields.
struct Stored {
  std::string name;
  std::string path;
  std::string file_id;
  const Json& values;
  std::string client_name;  // the user's own file name, made safe
};
using Arguments = std::function<std::pair<Json, Json>(const Stored&)>;

Arguments positional_name() {
  return [](const Stored& s) { return std::pair{Json::array({s.name}), Json::object()}; };
}
Arguments positional_name_and(std::string field) {
  return [field = std::move(field)](const Stored& s) {
    return std::pair{Json::array({s.name, s.values[field]}), Json::object()};
  };
}

Json enqueued(const std::string& task_id, bool id_only) {
  if (id_only) return Json{{"task_id", task_id}};
  return Json{{"task_id", task_id}, {"status", "Task enqueued"}};
}

struct OneFileRoute {
  std::string path;
  std::vector<Field> fields;
  Check check = {};  // may be empty
  Naming naming;
  std::string task;
  Arguments arguments;
  bool id_only = false;
  // Storing and dispatch failures answer 500 {"detail": message} instead of
  // the server's generic 500.
  bool own_errors = false;
  // A second check of the route's own after the file check (split points).
  std::function<std::string(Json& values)> more_checks = {};
};

Response bad_request(const std::string& message) {
  return net::detail_response(net::http::status::bad_request, message);
}

Task<Response> run_guarded(bool own_errors, std::function<Task<Response>()> work) {
  if (!own_errors) co_return co_await work();
  try {
    co_return co_await work();
  } catch (const net::HttpError&) {
    throw;
  } catch (const std::exception& e) {
    log::error("{}", e.what());
    co_return net::detail_response(net::http::status::internal_server_error, text::without_paths(e.what()));
  }
}

std::vector<OneFileRoute> one_file_routes() {
  const auto name_only = positional_name();
  auto named_filename = [](std::vector<std::pair<std::string, std::string>> renames) {
    // kwargs: filename = stored name, then each (argument, field) pair.
    return [renames = std::move(renames)](const Stored& s) {
      Json kwargs{{"filename", s.name}};
      for (const auto& [argument, field] : renames) kwargs[argument] = s.values[field];
      return std::pair{Json::array(), kwargs};
    };
  };
  const std::string images_only = "Only image files are supported";
  std::vector<OneFileRoute> routes = {
      {"/tasks/ocr", {}, {}, id_plus_extension, "ocr.process", name_only},
      {"/tasks/image-edit", {}, {}, id_plus_extension, "image_edit.remove_background", name_only},
      {"/tasks/upscale", {}, {}, id_plus_extension, "upscale.process", name_only},
      {"/tasks/pdf2word", {}, {}, id_plus_extension, "pdf2word.process", name_only},
      {"/tasks/ppt2pdf",
       {},
       name_ends({".ppt", ".pptx"}, "Only PPT or PPTX files are supported"),
       id_plus_extension,
       "ppt2pdf.process",
       name_only},
      {"/tasks/pdf2ppt",
       {},
       name_ends({".pdf"}, "Only PDF files are supported"),
       fixed_extension(".pdf"),
       "pdf2ppt.process",
       name_only},
      {"/tasks/compress-pdf",
       {text("quality", "extreme")},
       name_ends({".pdf"}, "Only PDF files are supported for compression."),
       id_plus_extension,
       "compress_pdf_task",
       named_filename({{"quality", "quality"}})},
      {"/tasks/webp-convert",
       {text("format")},
       name_ends({".webp"}, "Only WebP files are supported"),
       fixed_extension(".webp"),
       "webp_convert.process",
       named_filename({{"target_format", "format"}})},
      {"/tasks/image2pdf",
       {},
       declared("image/", images_only),
       id_plus_extension,
       "image_edit.image_to_pdf",
       name_only},
      {"/tasks/image-convert",
       {text("conversion_direction")},
       declared("image/", images_only),
       id_plus_extension,
       "image_edit.convert_format",
       positional_name_and("conversion_direction")},
      {"/tasks/analyze-image",
       {text("analyzer_language", "Turkish")},
       declared("image/", images_only),
       id_plus_extension,
       "vision.analyze_image",
       positional_name_and("analyzer_language")},
      {"/api/vision",
       {text("prompt")},
       {},
       id_plus_extension,
       "vision.analyze_image",
       positional_name_and("prompt"),
       /*id_only=*/true},
      {"/tasks/crop-resize",
       {decimal("crop_x"), decimal("crop_y"), decimal("crop_width"), decimal("crop_height"), whole("target_width"),
        whole("target_height")},
       {},
       safe_name_after("crop_"),
       "image_edit.crop_and_resize",
       named_filename({{"crop_x", "crop_x"},
                       {"crop_y", "crop_y"},
                       {"crop_width", "crop_width"},
                       {"crop_height", "crop_height"},
                       {"target_width", "target_width"},
                       {"target_height", "target_height"}}),
       /*id_only=*/true,
       /*own_errors=*/true},
      {"/tasks/blur",
       {},
       {},
       id_plus_extension,
       "blur_task",
       [](const Stored& s) {
         return std::pair{Json::array({s.path}), Json::object()};
       }},
      {"/api/kvkk-redact",
       {optional_text("options")},
       {},
       safe_name_after(""),
       "kvkk_redactor_task",
       [](const Stored& s) {
         return std::pair{Json::array({s.path, s.values["options"]}), Json::object()};
       }},
      {"/tasks/transcribe",
       {text("audio_language", "Auto")},
       {},
       id_plus_extension,
       "transcribe.process",
       named_filename({{"language", "audio_language"}})},
      {"/tasks/translate-document",
       {text("source_language"), text("target_language")},
       name_ends({".pdf"}, "Only PDF files are supported for layout translation."),
       id_plus_extension,
       "translate_document.process",
       [](const Stored& s) {
         return std::pair{Json::array(), Json{{"task_id", s.file_id},
                                              {"source_language", s.values["source_language"]},
                                              {"target_language", s.values["target_language"]},
                                              {"source_filename", s.name}}};
       }},
      {"/tasks/video-compress",
       {},
       declared("video/", "Only video files are supported"),
       id_plus_extension,
       "video_compress.process",
       name_only},
      {"/tasks/video-translate",
       {text("target_lang", "tr"), text("output_type", "soft")},
       declared("video/", "Only video files are supported."),
       id_plus_extension_or(".mp4"),
       "video_translate.process",
       named_filename({{"target_lang", "target_lang"}, {"output_type", "output_type"}})},
      {"/tasks/delete-pdf-pages",
       {text("pages_to_delete")},
       name_ends({".pdf"}, "Only PDF files are supported."),
       fixed_extension(".pdf"),
       "delete_pdf_pages.process",
       [](const Stored& s) {
         return std::pair{
             Json::array(),
             Json{{"task_id", s.file_id}, {"file_name", s.name}, {"pages_to_delete_str", s.values["pages_to_delete"]}}};
       }},
  };
  OneFileRoute split{"/tasks/split-pdf",
                     {text("split_pages")},
                     name_ends({".pdf"}, "Only PDF files are supported for splitting."),
                     fixed_extension(".pdf"),
                     "split_pdf.process",
                     [](const Stored& s) {
                       return std::pair{Json::array(), Json{{"task_id", s.file_id},
                                                            {"file_name", s.name},
                                                            {"split_points", s.values["split_points"]},
                                                            {"original_name", s.client_name}}};
                     }};
  split.more_checks = [](Json& values) {
    auto parsed = parse_split_points(values["split_pages"].get<std::string>());
    if (parsed.error.empty()) values["split_points"] = parsed.points;
    return parsed.error;
  };
  routes.push_back(std::move(split));
  return routes;
}

// A submission route's handler: the app whose dispatch it calls and the request.
using Submit = std::function<Task<Response>(App&, Request&)>;

Submit one_file(OneFileRoute route) {
  return [route = std::move(route)](App& app, Request& request) -> Task<Response> {
    const fs::path& inputs = app.config().inputs;
    FormReader reader(request.form());
    UploadedFile* file = reader.file("file");
    Json values = Json::object();
    for (const auto& field : route.fields) read_field(reader, field, values);
    if (!reader.ok()) co_return reader.error_response();
    if (route.check) {
      if (auto refusal = route.check(*file); !refusal.empty()) co_return bad_request(refusal);
    }
    if (auto refusal = unkeepable_name(client_name(*file)); !refusal.empty()) co_return bad_request(refusal);
    if (route.more_checks) {
      if (auto refusal = route.more_checks(values); !refusal.empty()) co_return bad_request(refusal);
    }
    co_return co_await run_guarded(route.own_errors, [&]() -> Task<Response> {
      const std::string file_id = uuid_v4();
      const std::string name = route.naming(*file, file_id);
      const fs::path path = inputs / name;
      co_await app.save_upload(*file, path);
      auto [args, kwargs] =
          route.arguments(Stored{name, path.string(), file_id, values, safe_client_filename(client_name(*file))});
      const std::string task_id = co_await app.send_task_and_manage_worker(route.task, args, kwargs);
      co_return net::json_response(net::http::status::ok, enqueued(task_id, route.id_only));
    });
  };
}

Task<Response> submit_merge_pdf(App& app, Request& request) {
  const fs::path& inputs = app.config().inputs;
  FormReader reader(request.form());
  auto files = reader.files("files");
  if (!reader.ok()) co_return reader.error_response();
  if (files.size() < 2 || files.size() > 10) co_return bad_request("Please provide between 2 and 10 PDF files.");
  for (const UploadedFile* file : files)
    if (!ends_with_lower(client_name(*file), ".pdf")) co_return bad_request("Only PDF files are supported for merging.");
  const std::string file_id = uuid_v4();
  Json names = Json::array();
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string name = file_id + "_" + std::to_string(i) + ".pdf";
    co_await app.save_upload(*files[i], inputs / name);
    names.push_back(name);
  }
  Json kwargs{{"task_id", file_id}, {"file_names", names}};
  const std::string task_id =
      co_await app.send_task_and_manage_worker(std::string("merge_pdf.process"), Json::array(), std::move(kwargs));
  co_return net::json_response(net::http::status::ok, enqueued(task_id, false));
}

Task<Response> submit_inpaint(App& app, Request& request) {
  const fs::path& inputs = app.config().inputs;
  FormReader reader(request.form());
  UploadedFile* image = reader.file("file");
  UploadedFile* mask = reader.file("mask");
  if (!reader.ok()) co_return reader.error_response();
  co_return co_await run_guarded(true, [&]() -> Task<Response> {
    const std::string id = uuid_v4();
    const std::string image_name = id_plus_extension_or(".jpg")(*image, "inpaint_" + id + "_img");
    const std::string mask_name = id_plus_extension_or(".png")(*mask, "inpaint_" + id + "_mask");
    co_await app.save_upload(*image, inputs / image_name);
    co_await app.save_upload(*mask, inputs / mask_name);
    Json kwargs{{"image_filename", image_name}, {"mask_filename", mask_name}};
    const std::string task_id =
        co_await app.send_task_and_manage_worker(std::string("inpaint_task"), Json::array(), std::move(kwargs));
    co_return net::json_response(net::http::status::ok, enqueued(task_id, false));
  });
}

Task<Response> submit_logo_watermark(App& app, Request& request) {
  const fs::path& inputs = app.config().inputs;
  FormReader reader(request.form());
  UploadedFile* main_img = reader.file("main_img");
  UploadedFile* logo_img = reader.file("logo_img");
  Json values = Json::object();
  for (const auto& field :
       {decimal("center_x_percent", 50.0), decimal("center_y_percent", 50.0), decimal("logo_width_percent", 20.0),
        decimal("rotation_degree", 0.0), boolean("remove_white_bg", false)})
    read_field(reader, field, values);
  if (!reader.ok()) co_return reader.error_response();
  const Check images = declared("image/", "Only image files are supported.");
  for (const UploadedFile* file : {main_img, logo_img}) {
    if (auto refusal = images(*file); !refusal.empty()) co_return bad_request(refusal);
    if (auto refusal = unkeepable_name(client_name(*file)); !refusal.empty()) co_return bad_request(refusal);
  }
  const std::string id = uuid_v4();
  const std::string main_name = id_plus_extension_or(".jpg")(*main_img, id + "_main");
  const std::string logo_name = id_plus_extension_or(".png")(*logo_img, id + "_logo");
  co_await app.save_upload(*main_img, inputs / main_name);
  co_await app.save_upload(*logo_img, inputs / logo_name);
  Json kwargs{{"main_img_filename", main_name}, {"logo_img_filename", logo_name}};
  for (const auto& [name, value] : values.items()) kwargs[name] = value;
  const std::string task_id =
      co_await app.send_task_and_manage_worker(std::string("logo_watermark.process"), Json::array(), std::move(kwargs));
  co_return net::json_response(net::http::status::ok, enqueued(task_id, false));
}

Task<Response> submit_video_concat(App& app, Request& request) {
  const fs::path& inputs = app.config().inputs;
  FormReader reader(request.form());
  UploadedFile* main_file = reader.file("file_main");
  UploadedFile* outro = reader.file("file_outro");
  if (!reader.ok()) co_return reader.error_response();
  for (const UploadedFile* file : {main_file, outro})
    if (auto refusal = unkeepable_name(client_name(*file)); !refusal.empty()) co_return bad_request(refusal);
  co_return co_await run_guarded(true, [&]() -> Task<Response> {
    const std::string main_name = safe_name_after("concat_main_")(*main_file, uuid_v4());
    const std::string outro_name = safe_name_after("concat_outro_")(*outro, uuid_v4());
    co_await app.save_upload(*main_file, inputs / main_name);
    co_await app.save_upload(*outro, inputs / outro_name);
    Json kwargs{{"main_filename", main_name}, {"outro_filename", outro_name}};
    const std::string task_id =
        co_await app.send_task_and_manage_worker(std::string("video.concat"), Json::array(), std::move(kwargs));
    co_return net::json_response(net::http::status::ok, enqueued(task_id, true));
  });
}

// Text only: no file is stored.
struct TextRoute {
  std::string path;
  std::vector<Field> fields;
  std::string task;
  // (argument, field) pairs; an empty field means "a new file id".
  std::vector<std::pair<std::string, std::string>> kwargs;
};

std::vector<TextRoute> text_routes() {
  return {
      {"/tasks/translate-text",
       {text("text"), text("source_language"), text("target_language")},
       "translate_text.process",
       {{"raw_text", "text"}, {"source_language", "source_language"}, {"target_language", "target_language"}}},
      {"/tasks/text2markdown",
       {text("text"), optional_text("api_key")},
       "text2markdown.process",
       {{"raw_text", "text"}, {"api_key", "api_key"}}},
      {"/tasks/text2excel", {text("text")}, "text2excel.process", {{"task_id", ""}, {"raw_text", "text"}}},
      {"/tasks/table_generator", {text("text")}, "table_generator.process", {{"task_id", ""}, {"prompt", "text"}}},
      {"/tasks/content-tracker", {text("query")}, "content_tracker.process", {{"task_id", ""}, {"query", "query"}}},
  };
}

Submit text_only(TextRoute route) {
  return [route = std::move(route)](App& app, Request& request) -> Task<Response> {
    FormReader reader(request.form());
    Json values = Json::object();
    for (const auto& field : route.fields) read_field(reader, field, values);
    if (!reader.ok()) co_return reader.error_response();
    Json kwargs = Json::object();
    for (const auto& [argument, field] : route.kwargs)
      kwargs[argument] = field.empty() ? Json(uuid_v4()) : values[field];
    const std::string task_id = co_await app.send_task_and_manage_worker(route.task, Json::array(), kwargs);
    co_return net::json_response(net::http::status::ok, enqueued(task_id, false));
  };
}

// A file or a text, both optional, at least one given.
struct FileOrTextRoute {
  std::string path;
  std::vector<Field> fields;
  std::string task;
  std::vector<std::pair<std::string, std::string>> kwargs;  // after filename
};

std::vector<FileOrTextRoute> file_or_text_routes() {
  return {
      {"/tasks/summarize",
       {optional_text("text"), optional_text("api_key"), text("summary_language", "Auto Detect")},
       "summarize.process",
       {{"raw_text", "text"}, {"api_key", "api_key"}, {"summary_language", "summary_language"}}},
      {"/tasks/md2word", {optional_text("text")}, "md2word_task", {{"raw_text", "text"}}},
      {"/tasks/tts",
       {optional_text("text"), text("voice_name", "Ahmet (Turkish - Male)")},
       "tts.process",
       {{"voice_name", "voice_name"}, {"raw_text", "text"}}},
  };
}

Submit file_or_text(FileOrTextRoute route) {
  return [route = std::move(route)](App& app, Request& request) -> Task<Response> {
    FormReader reader(request.form());
    UploadedFile* file = reader.optional_file("file");
    Json values = Json::object();
    for (const auto& field : route.fields) read_field(reader, field, values);
    if (!reader.ok()) co_return reader.error_response();
    const bool has_text = values["text"].is_string() && !values["text"].get<std::string>().empty();
    if (file == nullptr && !has_text) co_return bad_request("Either file or text must be provided");
    Json filename;
    if (file != nullptr) {
      const std::string name = id_plus_extension(*file, uuid_v4());
      co_await app.save_upload(*file, app.config().inputs / name);
      filename = name;
    }
    Json kwargs{{"filename", filename}};
    for (const auto& [argument, field] : route.kwargs) kwargs[argument] = values[field];
    const std::string task_id = co_await app.send_task_and_manage_worker(route.task, Json::array(), kwargs);
    co_return net::json_response(net::http::status::ok, enqueued(task_id, false));
  };
}

struct SubmissionRoute {
  std::string path;
  Submit handler;
};

// Every submission route, each a form POST: the table's rows through their
// shared handlers, then the routes whose forms take more than one file.
// A new route is one more entry here.
std::vector<SubmissionRoute> submission_routes() {
  std::vector<SubmissionRoute> routes;
  for (auto& route : one_file_routes()) {
    std::string path = route.path;
    routes.push_back({std::move(path), one_file(std::move(route))});
  }
  routes.push_back({"/tasks/merge-pdf", submit_merge_pdf});
  routes.push_back({"/tasks/inpaint", submit_inpaint});
  routes.push_back({"/tasks/logo-watermark", submit_logo_watermark});
  routes.push_back({"/tasks/video-concat", submit_video_concat});
  for (auto& route : text_routes()) {
    std::string path = route.path;
    routes.push_back({std::move(path), text_only(std::move(route))});
  }
  for (auto& route : file_or_text_routes()) {
    std::string path = route.path;
    routes.push_back({std::move(path), file_or_text(std::move(route))});
  }
  return routes;
}

}  // namespace

void App::add_submission_routes(net::Router& router) {
  for (auto& route : submission_routes()) {
    router.post(
        route.path,
        [this, handler = std::move(route.handler)](Request& request) -> Task<Response> {
          co_return co_await handler(*this, request);
        },
        net::BodyKind::form);
  }
}

}  // namespace bexlo::orchestrator
