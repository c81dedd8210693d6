// The models the tools use: what is on disk, fetching one on a worker when
// the user asks, and removing one. Everything is named by the model table;
// no path ever comes from the request.
#include <mutex>

#include "core/log.h"
#include "core/model_table.h"
#include "core/task_table.h"
#include "net/offload.h"
#include "orchestrator/app.h"
#include "orchestrator/route_names.h"

namespace bexlo::orchestrator {
namespace {

using namespace route_names;

constexpr const char* kFetchTask = "models.fetch";

Response unknown_model(const std::string& name) {
  return net::detail_response(http::status::not_found, "There is no model named " + name + ".");
}

// The size and sha256 keys start as null and are filled only when the table gives a value, so a
// client finds both keys in every file object.
Json file_json(const models::FileSpec& spec, const models::FileStatus& st) {
  Json file{{"name", st.name},
            {"path", st.path.string()},
            {"present", st.present},
            {"required", st.required},
            {"bytes", st.bytes},
            {"partial_bytes", st.partial_bytes},
            {"size", nullptr},
            {"sha256", nullptr},
            {"problem", st.problem}};
  if (spec.size) file["size"] = *spec.size;
  if (spec.sha256) file["sha256"] = *spec.sha256;
  return file;
}

// `st` must be the status of this same model: its files are read by the index of the model's
// files. An empty `task_id` means that no fetch is under way.
Json model_json(const models::Model& model, const models::Status& st, const std::string& task_id) {
  Json files = Json::array();
  // One file without a known size makes the total useless: with files of 100 bytes and of unknown
  // size, the sum of 100 is dropped and the answer carries the model's approx_bytes with
  // size_exact false.
  bool exact = true;
  std::uint64_t size = 0;
  bool damaged = false;
  for (std::size_t i = 0; i < model.files.size(); ++i) {
    files.push_back(file_json(model.files[i], st.files[i]));
    if (model.files[i].size)
      size += *model.files[i].size;
    else
      exact = false;
    if (!st.files[i].problem.empty()) damaged = true;
  }
  // The first match wins, so the order is the rule. A model with 500 partial bytes reads
  // "downloading" while its task runs and "partial" once that has ended, unless a file reports a
  // problem, which makes it "damaged". A running fetch also hides "present".
  std::string state = "missing";
  if (!task_id.empty())
    state = "downloading";
  else if (st.present)
    state = "present";
  else if (damaged)
    state = "damaged";
  else if (st.partial_bytes > 0)
    state = "partial";
  // The url stays empty only until the next step, which either fills it from the model's first
  // file or, for a model that cannot be fetched, replaces the whole object with the by_hand kind.
  // The repository setting is added after that, since the replacement would otherwise discard it.
  Json source = model.address ? Json{{"kind", "address"}, {"setting", model.url_setting}, {"url", ""}}
                              : Json{{"kind", "hub"}, {"repo", models::repo(model)}, {"url", ""}};
  if (model.fetchable)
    source["url"] = models::file_url(model, model.files.front());
  else
    source = Json{{"kind", "by_hand"}};
  if (model.repo_setting) source["setting"] = model.repo_setting;
  Json also_in = Json::array();
  for (const auto& other : models::other_folders(model)) also_in.push_back(other.string());
  return Json{{"name", model.name},
              {"title", model.title},
              {"tools", model.tools},
              {"source", source},
              {"size", exact ? size : model.approx_bytes},
              {"size_exact", exact},
              {"bytes", st.bytes},
              {"partial_bytes", st.partial_bytes},
              {"present", st.present},
              {"status", state},
              {"folder", models::folder(model).string()},
              {"also_in", also_in},
              {"files", files},
              {"classic_fallback", model.classic_fallback},
              {"without", model.without},
              {"fetchable", model.fetchable},
              {"task_id", task_id.empty() ? Json(nullptr) : Json(task_id)}};
}

}  // namespace

// The fetch under way for a model, if any: its task id while the task has
// not ended. Called with fetch_lock_ held.
std::string App::running_fetch(const std::string& name) {
  // This reads the result store, so it blocks and belongs on the pool. When the store cannot be
  // reached the exception passes to the caller and the entry stays, so a fetch is not forgotten
  // merely because its state could not be read.
  auto it = fetches_.find(name);
  if (it == fetches_.end()) return {};
  // Ended fetches are dropped here, at the next lookup, and not when the task ends. Until then the
  // map may hold the id of a finished task, so other code should ask this method and not read the
  // map itself.
  if (queue::is_finished(results_.get(it->second).state)) {
    fetches_.erase(it);
    return {};
  }
  return it->second;
}

void App::add_model_routes(net::Router& router) {
  router.get("/models", [this](Request&) -> Task<Response> {
    Json list = co_await net::offload(pool_, [this] {
      Json models = Json::array();
      for (const models::Model& model : models::table()) {
        std::string task_id;
        {
          // The lock covers the lookup alone and is released before the model's status is taken.
          // The lookup also stands outside the try below: an unreachable store fails the whole
          // request and is not reported as a misconfigured model.
          std::lock_guard hold(fetch_lock_);
          task_id = running_fetch(model.name);
        }
        // A setting that names a repository the cache cannot hold (say
        // "../x") spoils that row only, never the whole list.
        try {
          models.push_back(model_json(model, models::status(model), task_id));
        } catch (const std::exception& e) {
          // This row is built without asking for the model's folder or status again, as either may
          // be what threw. It has no source, also_in, classic_fallback or without key, so a client
          // must check the status before it reads those.
          models.push_back(Json{{"name", model.name},
                                {"title", model.title},
                                {"tools", model.tools},
                                {"status", "misconfigured"},
                                {"problem", e.what()},
                                {"present", false},
                                {"fetchable", false},
                                {"files", Json::array()},
                                {"folder", ""},
                                {"size", model.approx_bytes},
                                {"size_exact", false},
                                {"bytes", 0},
                                {"partial_bytes", 0},
                                {"task_id", nullptr}});
        }
      }
      return models;
    });
    co_return net::json_response(http::status::ok, Json{{"models", std::move(list)}});
  });

  router.post("/models/{name}/fetch", [this](Request& request) -> Task<Response> {
    const std::string name = request.param("name");
    const models::Model* model = models::find(name);
    if (!model) co_return unknown_model(name);
    try {
      // Called only for its exception; the result is dropped. A setting that gives no usable
      // folder is answered with 400 here, before a task is queued, and the message below can then
      // use the folder.
      models::folder(*model);
    } catch (const std::exception& e) {
      co_return net::detail_response(http::status::bad_request, e.what());
    }
    if (!model->fetchable) {
      co_return net::detail_response(http::status::bad_request,
                                     "The model " + name + " has no download address; place its file in " +
                                         models::folder(*model).string() + " by hand.");
    }
    const std::string queue(tasks::queue_of(kFetchTask));
    struct Outcome {
      std::string task_id;
      bool joined = false;
    };
    Outcome outcome;
    try {
      // Checking for a running fetch and sending a new one happen under one
      // lock, so two presses at once still give one download.
      outcome = co_await net::offload(pool_, [this, &name, &queue] {
        // The id is recorded only after the send has returned. If the send throws, the map is
        // unchanged and the next request tries again. `name` and `queue` can be captured by
        // reference because the coroutine keeps them alive while it waits.
        std::lock_guard hold(fetch_lock_);
        if (std::string running = running_fetch(name); !running.empty()) return Outcome{running, true};
        std::string id = sender_.send(kFetchTask, Json::array(), Json{{"name", name}}, queue);
        fetches_[name] = id;
        return Outcome{id, false};
      });
    } catch (const queue::RedisUnavailable& e) {
      log::error("Fetching the model {} was not queued: {}", name, e.what());
      co_return net::detail_response(http::status::internal_server_error,
                                     "The task queue is not reachable; the task was not accepted.");
    }
    // Only the request that sent the task reports it to the lifecycle; one that joined gets the id
    // of a task already reported. The call stands after the wait, not inside the pool's work,
    // because task_sent must run on the loop.
    if (!outcome.joined) lifecycle_->task_sent(outcome.task_id, queue);
    co_return net::json_response(http::status::ok, Json{{"task_id", outcome.task_id}, {"joined", outcome.joined}});
  });

  router.del("/models/{name}", [this](Request& request) -> Task<Response> {
    const std::string name = request.param("name");
    const models::Model* model = models::find(name);
    if (!model) co_return unknown_model(name);
    struct Outcome {
      bool busy = false;
      std::vector<fs::path> removed;
      std::string error;
    };
    Outcome outcome = co_await net::offload(pool_, [this, model] {
      Outcome out;
      // The lock is held until the files are gone. The fetch route needs the same lock to send its
      // task, so no download can be queued between the check and the removal.
      std::lock_guard hold(fetch_lock_);
      if (!running_fetch(model->name).empty()) {
        out.busy = true;
        return out;
      }
      try {
        out.removed = models::remove_files(*model);
      } catch (const std::exception& e) {
        // A failed removal travels back as text and becomes a 500 with that message. An exception
        // from the running_fetch check is not caught here and leaves the handler.
        out.error = e.what();
      }
      return out;
    });
    if (outcome.busy)
      co_return net::detail_response(http::status::conflict,
                                     "The model " + name + " is being downloaded; wait for it to end first.");
    if (!outcome.error.empty()) co_return net::detail_response(http::status::internal_server_error, outcome.error);
    Json removed = Json::array();
    for (const auto& path : outcome.removed) removed.push_back(path.string());
    log::info("Removed the model {} ({} files)", name, outcome.removed.size());
    co_return net::json_response(http::status::ok, Json{{"name", name}, {"removed", removed}});
  });
}

}  // namespace bexlo::orchestrator
