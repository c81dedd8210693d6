#include "tools/vision/worker.h"

#include <chrono>

#include "core/hub.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/task_table.h"
#include "tools/vision/vision.h"
#include "worker/download_progress.h"

namespace bexlo::tools::vision {

namespace {

struct State {
  LocalModelLoader local_loader;
  std::unique_ptr<ml::BlipCaptioner> captioner;
  std::unique_ptr<ml::TextModel> local;

  ml::BlipCaptioner& captioner_for(const worker::TaskCall& call) {
    if (captioner) return *captioner;
    const std::string repo = settings::vision_model_repo();
    try {
      std::string reporting;
      std::function<void(const download::Progress&)> report;
      const auto folder = fetch_model(repo, [&](const std::string& file, const download::Progress& progress) {
        if (reporting != file) report = worker::download_reporter(file, &call), reporting = file;
        report(progress);
      });
      log::info("Loading the captioning model from {}", folder.string());
      captioner = std::make_unique<ml::BlipCaptioner>(folder);
    } catch (const std::exception& error) {
      throw std::runtime_error("The captioning model " + repo + " could not be loaded: " + error.what());
    }
    return *captioner;
  }

  ml::TextModel* local_model() {
    if (!local && local_loader) local = local_loader();
    return local.get();
  }
};

}  // namespace

std::unique_ptr<ml::TextModel> cached_local_model(
    const std::function<std::unique_ptr<ml::TextModel>(const ml::ModelFile&)>& load) {
  // Only a model already on this computer: a caption is not worth a
  // gigabyte's download when the online services are out of reach.
  const ml::ModelFile& file = ml::catalogue::qwen_1_5b;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(hub::cache_path(file.repo, file.file), ec)) return nullptr;
  log::info("Translating the caption with the local model {}", file.file);
  return load(file);
}

worker::WorkerDef vision_worker(LocalModelLoader local_loader) {
  auto state = std::make_shared<State>();
  state->local_loader = std::move(local_loader);
  worker::WorkerDef def;
  def.name = "worker-vision";
  def.queue = tasks::queue_of("vision.analyze_image");
  // The model itself comes with the first task; its threads are set now.
  def.load = [] { ml::set_blip_threads(); };
  def.tasks.push_back(
      {"vision.analyze_image", {{"filename", std::nullopt}, {"language", "Turkish"}}, [state](worker::TaskCall& call) {
         AnalyzeContext context;
         context.inputs_dir = settings::inputs_dir();
         context.captioner = [&state, &call]() -> ml::BlipCaptioner& { return state->captioner_for(call); };
         context.services = services_from_settings();
         context.fetch = http_fetch(std::chrono::seconds(settings::translation_timeout_seconds()));
         context.local = [&state] { return state->local_model(); };
         return analyze_image(call.text("filename"), call.optional_text("language").value_or("Turkish"), context);
       }});
  return def;
}

}  // namespace bexlo::tools::vision
