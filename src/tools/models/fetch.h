#pragma once
// Fetching one model of the model table, all its files, through the one
// download helper (resumed, ".part" until complete, size, hash and content
// checked), with the bytes done and the total reported as it goes.
#include <functional>
#include <string>

#include "core/download.h"
#include "core/json.h"
#include "core/model_table.h"

namespace bexlo::tools::models {

// One report: the file under way, its place among the model's files, and its progress.
struct FetchProgress {
  std::string file;
  std::size_t index = 0;  // 0-based
  std::size_t count = 0;
  download::Progress progress;
};

// Fetches what is missing of the model; a complete file is not fetched
// again. Returns the result record ({"status", "model", "files": [paths]}).
// Throws std::runtime_error naming the file and the reason; a disk that
// fills up is said in so many words, and no file gets its name unfinished.
Json fetch_model(const bexlo::models::Model& model, const std::function<void(const FetchProgress&)>& report);

}  // namespace bexlo::tools::models
