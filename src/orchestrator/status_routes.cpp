// Task status, output files, health and the web interface's own files.
#include "core/text.h"
#include "net/form_reader.h"
#include "net/offload.h"
#include "net/static_files.h"
#include "orchestrator/app.h"
#include "orchestrator/route_names.h"

namespace bexlo::orchestrator {
namespace {

using namespace route_names;

// Only plain names are served: not empty, no "/", no white space at either
// end, naming a regular file of the folder. The file server refuses the rest
// (parent steps, links out of the folder) as well.
bool plain_name(const fs::path& folder, const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos || name.find('\0') != std::string::npos) return false;
  if (text::is_blank(name.front()) || text::is_blank(name.back()) || name == "." || name == "..") return false;
  std::error_code ec;
  return fs::is_regular_file(folder / name, ec);
}

Json task_record(const std::string& task_id, const queue::TaskStatus& status) {
  Json record{{"task_id", task_id}, {"status", queue::state_name(status.state)}};
  switch (status.state) {
    case queue::TaskState::Success:
      record["result"] = status.result;
      break;
    case queue::TaskState::Progress:
      record["result"] = status.info;
      break;
    case queue::TaskState::Failure:
      record["error"] = status.error;
      break;
    default:
      break;
  }
  return record;
}

Response query_error(const std::string& name, const std::string& value) {
  Json detail = Json::array({Json{{"type", "bool_parsing"},
                                  {"loc", Json::array({"query", name})},
                                  {"msg", "Input should be a valid boolean"},
                                  {"input", value}}});
  return net::json_response(http::status::unprocessable_entity, Json{{"detail", detail}});
}

}  // namespace

void App::add_status_routes(net::Router& router) {
  router.get("/tasks/{task_id}", [this](Request& request) -> Task<Response> {
    const std::string task_id = request.param("task_id");
    // An ended task whose record its worker pushed is answered here, on the
    // loop, while the feed that brought it still follows the store (a store
    // that cannot be reached is an error, whatever was pushed before).
    if (auto pushed = finished_.find(task_id); pushed && feed_->live()) {
      lifecycle_->mark_task_finished(task_id);
      co_return net::json_response(http::status::ok, task_record(task_id, *pushed));
    }
    // An unreachable store throws here and the server answers 500.
    const queue::TaskStatus status = co_await net::offload(pool_, [&] { return results_.get(task_id); });
    if (queue::is_finished(status.state)) lifecycle_->mark_task_finished(task_id);
    co_return net::json_response(http::status::ok, task_record(task_id, status));
  });

  router.get("/outputs/{filename}", [this](Request& request) -> Response {
    bool download = false;
    if (auto value = request.query("download")) {
      auto parsed = net::parse_bool(*value);
      if (!parsed) return query_error("download", *value);
      download = *parsed;
    }
    const std::string name = request.param("filename");
    if (!plain_name(config_.outputs, name)) return net::not_found_response();
    net::ServeOptions options;
    options.attachment = download;
    return net::serve_file(request, config_.outputs, name, options);
  });

  router.get("/health", [](Request&) -> Response {
    return net::json_response(http::status::ok, Json{{"status", "ok"}});
  });

  router.get("/", [this](Request& request) -> Response {
    if (!plain_name(config_.frontend, "index.html")) return net::not_found_response();
    return net::serve_file(request, config_.frontend, "index.html");
  });

  router.get("/vendor/{path...}", [this](Request& request) -> Response {
    return net::serve_file(request, config_.frontend / "vendor", request.param("path"));
  });

  // The page's own settings, read before its modules run: where the worker
  // control server of the host that started this orchestrator listens.
  router.get("/settings.js", [this](Request&) -> Response {
    const std::string control_url = "http://127.0.0.1:" + std::to_string(config_.host_control_port);
    std::string script = "window.BEXLO_CONTROL_URL = window.BEXLO_CONTROL_URL || " + Json(control_url).dump() + ";\n";
    Response response = net::text_response(http::status::ok, std::move(script), "text/javascript; charset=utf-8");
    response.set(http::field::cache_control, "no-store");
    return response;
  });

  // Browsers ask for this name on every load whatever the page links.
  router.get("/favicon.ico", [this](Request& request) -> Response {
    return net::serve_file(request, config_.frontend, "favicon.svg");
  });

  router.get("/{filename}", [this](Request& request) -> Response {
    const std::string name = request.param("filename");
    if (!plain_name(config_.frontend, name)) return net::not_found_response();
    return net::serve_file(request, config_.frontend, name);
  });
}

}  // namespace bexlo::orchestrator
