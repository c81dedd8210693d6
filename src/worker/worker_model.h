#pragma once
// A worker's one language model, loaded at the first task that needs it; its
// download shows as that task's PROGRESS step.
#include <functional>
#include <memory>

#include "core/download.h"
#include "ml/models.h"

namespace bexlo::worker {

class TaskCall;

// Fetches (when needed) and loads a model file; `options` carry the progress
// of the download.
using ModelLoader =
    std::function<std::unique_ptr<ml::TextModel>(const ml::ModelFile& file, const download::Options& options)>;

class WorkerModel {
 public:
  WorkerModel(ml::ModelFile file, ModelLoader loader);
  // The slot's loader refers to this object.
  WorkerModel(const WorkerModel&) = delete;
  WorkerModel& operator=(const WorkerModel&) = delete;

  // The model, loaded with `call` waiting for it; null when the loader gave
  // no model (the task then says which model is missing). A load that fails
  // throws and keeps nothing, so the next task tries again.
  ml::TextModel* find(const TaskCall& call);
  // The same, but a loader that gave no model is an error.
  ml::TextModel& get(const TaskCall& call);

  // A source for tasks that take a null model as "missing": find() for `call`.
  std::function<ml::TextModel*()> source_for(const TaskCall& call);

 private:
  // The task waiting for the load, only while it waits.
  const TaskCall* waiting_ = nullptr;
  ml::ModelSlot slot_;
};

}  // namespace bexlo::worker
