#include "worker/worker_model.h"

#include <stdexcept>
#include <string>

#include "worker/download_progress.h"

namespace bexlo::worker {
namespace {

// A loader that answered with no model at all.
struct NoInstance {};

}  // namespace

WorkerModel::WorkerModel(ml::ModelFile file, ModelLoader loader)
    : slot_(std::move(file), [this, loader = std::move(loader)](const ml::ModelFile& file) {
        download::Options options;
        options.on_progress = download_reporter(file.file, waiting_);
        auto model = loader(file, options);
        if (!model) throw NoInstance{};
        return model;
      }) {}

ml::TextModel* WorkerModel::find(const TaskCall& call) {
  waiting_ = &call;
  // The call is only valid during its task, loaded or not.
  struct Done {
    const TaskCall*& waiting;
    ~Done() { waiting = nullptr; }
  } done{waiting_};
  try {
    return &slot_.get();
  } catch (const NoInstance&) {
    return nullptr;
  }
}

ml::TextModel& WorkerModel::get(const TaskCall& call) {
  if (ml::TextModel* model = find(call)) return *model;
  const ml::ModelFile& file = slot_.file();
  throw std::runtime_error("model " + file.repo + "/" + file.file + " could not be loaded");
}

std::function<ml::TextModel*()> WorkerModel::source_for(const TaskCall& call) {
  return [this, &call] { return find(call); };
}

}  // namespace bexlo::worker
