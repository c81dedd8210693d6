/*
 * Brings one model's files to disk and returns a record with their paths. The state of the files
 * is read once up front; the loop then keeps those present, clears a damaged copy out of the way
 * and downloads the rest, by direct address or through the hub cache. A failed file with an
 * alternative name is tried once more under it; one without is skipped if optional and otherwise
 * ends the run with an exception.
 */
#include "tools/models/fetch.h"

#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "core/hub.h"
#include "core/log.h"

namespace bexlo::tools::models {
namespace fs = std::filesystem;
namespace table = bexlo::models;

namespace {

// Refuses a file by throwing, as content_matches only answers yes or no. Any content other than
// gguf gets the whisper.cpp wording, so a further kind needs its own message.
void check_content(table::Content content, const fs::path& part) {
  if (table::content_matches(content, part)) return;
  throw std::runtime_error(content == table::Content::gguf
                               ? "the file is not a GGUF model (cut short, or another kind of file such as a web page)"
                               : "the file is not a whisper.cpp model (cut short, or another kind of file)");
}

// The downloader says why a write failed with the system's words; a full
// disk deserves to be named plainly, with where the space is missing.
[[noreturn]] void fail(const std::string& file, const fs::path& folder, const std::exception& e) {
  std::string why = e.what();
  // The cause arrives only as text: strerror gives the system's wording, which can follow the
  // locale, and the fixed English words catch the rest.
  if (why.find(std::strerror(ENOSPC)) != std::string::npos || why.find("No space left") != std::string::npos) {
    throw std::runtime_error("The disk is full: " + file + " could not be written in " + folder.string() +
                             ". Free some space and press Download again; the part already received is kept. (" +
                             why + ")");
  }
  throw std::runtime_error(why);
}

fs::path fetch_one(const table::Model& model, const table::FileSpec& spec, const download::Options& options) {
  if (model.address) {
    const fs::path dest = table::file_path(model, spec);
    download::fetch_file(table::file_url(model, spec), dest, options);
    return dest;
  }
  // The hub cache picks the place itself, so the path it returns is the one to record.
  return hub::cached_file(table::repo(model), spec.name, "main", options);
}

}  // namespace

Json fetch_model(const table::Model& model, const std::function<void(const FetchProgress&)>& report) {
  if (!model.fetchable) {
    throw std::runtime_error("The model " + model.name + " has no download address; place " +
                             model.files.front().name + " in " + table::folder(model).string() + " by hand.");
  }
  // Taken before the loop changes anything, and read below by the index of model.files, so both
  // lists must keep the same order and length.
  const table::Status before = table::status(model);
  const fs::path folder = table::folder(model);
  Json files = Json::array();
  for (std::size_t i = 0; i < model.files.size(); ++i) {
    const table::FileSpec& spec = model.files[i];
    const table::FileStatus& now = before.files[i];
    if (now.present) {
      files.push_back(now.path.string());
      continue;
    }
    // A damaged copy where the fetch would put it would be taken for the
    // model again (the hub cache serves what it holds): the press that asks
    // for a new one replaces it.
    if (!now.problem.empty() && now.path == table::file_path(model, spec)) {
      log::info("Replacing {}, which {}", now.path.string(), now.problem);
      std::error_code ec;
      fs::remove(now.path, ec);
    }
    download::Options options;
    options.expected_size = spec.size;
    options.sha256_hex = spec.sha256;
    // A side file of a gguf model, say tokenizer.json, would fail the GGUF test, so only names
    // ending in .gguf are held to it.
    const table::Content content =
        model.content == table::Content::gguf && !spec.name.ends_with(".gguf") ? table::Content::any : model.content;
    options.check_content = [content](const fs::path& part) { check_content(content, part); };
    auto progress_for = [&](const std::string& name) {
      // The count includes files already present: with the first of three on disk, the next one
      // reports index 1 of 3.
      return [&report, name, i, count = model.files.size()](const download::Progress& p) {
        if (report) report({name, i, count, p});
      };
    };
    options.on_progress = progress_for(spec.name);
    log::info("Fetching {} of the model {}", spec.name, model.name);
    try {
      files.push_back(fetch_one(model, spec, options).string());
    } catch (const std::exception& e) {
      if (!spec.alternative.empty()) {
        log::info("{}: {}; trying {}", model.name, e.what(), spec.alternative);
        table::FileSpec alt{spec.alternative, std::nullopt, std::nullopt, spec.required};
        // The table's size and hash describe the first name's file; kept, they would be applied to
        // the alternative.
        options.expected_size.reset();
        options.sha256_hex.reset();
        options.on_progress = progress_for(alt.name);
        try {
          files.push_back(fetch_one(model, alt, options).string());
          continue;
        } catch (const std::exception& second) {
          fail(alt.name, folder, second);
        }
      }
      // A skipped file adds no path, so the returned list can be shorter than the model's.
      if (!spec.required) {
        log::warn("{}: {} is not there ({}); the tool does without it", model.name, spec.name, e.what());
        continue;
      }
      fail(spec.name, folder, e);
    }
  }
  log::info("The model {} is complete", model.name);
  return Json{{"status", "Model downloaded"}, {"model", model.name}, {"files", files}};
}

}  // namespace bexlo::tools::models
