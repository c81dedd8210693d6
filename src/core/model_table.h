#pragma once
// Every model file a tool uses, in one table: what it is called, which tools
// need it, where it comes from, how large it is, the folder it belongs in and
// whether the tool has a classic method without it. The tools' loaders, the
// orchestrator's /models routes, the models worker and the README's model
// table all read it, so they cannot tell different stories.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bexlo::models {

// What a complete file must start with; the loaders check it too.
enum class Content { any, gguf, whisper };

// The setting that names a model's folder.
enum class Place {
  hub_cache,          // HF_HOME/hub/models--<org>--<name>/snapshots/main
  tool_models,        // BEXLO_TOOL_MODELS
  u2net_home,         // U2NET_HOME
  torch_checkpoints,  // TORCH_HOME/hub/checkpoints
  live_models,        // BEXLO_LIVE_ROOT/whisper.cpp/models
};

struct FileSpec {
  std::string name{};                 // file name inside the model's folder
  std::optional<std::uint64_t> size{};  // exact, where the published file is fixed
  std::optional<std::string> sha256{};  // lower-case hex, where known
  bool required = true;               // false: used when the repository has it
  std::string alternative{};          // a file that stands in for this one when the repository lacks it
};

struct Model {
  std::string name{};              // the table's key: lower case, digits, '.', '-'
  std::vector<std::string> tools{};  // the web interface's tool ids
  std::string title{};             // a short English description
  // Where the files come from: a hub repository (repo_setting may name
  // another), or one address per file given by settings.
  std::string repo{};
  const char* repo_setting = nullptr;
  const char* url_setting = nullptr;  // the setting holding the address (single-file models)
  std::string (*address)() = nullptr;
  std::vector<FileSpec> files{};
  Place place = Place::hub_cache;
  Content content = Content::any;
  std::uint64_t approx_bytes = 0;  // all files together, for the view when the size is not fixed
  bool classic_fallback = false;   // the tool still runs without it, with a classic method
  std::string without{};           // what the tool does without it
  bool fetchable = true;           // false: placed by hand only (no published address)
  std::string also{};              // the README's words for other_folders()
};

// In the order the README lists them.
const std::vector<Model>& table();
// The entry, or null for a name not in the table.
const Model* find(std::string_view name);
// The entry; throws std::out_of_range naming the model.
const Model& get(std::string_view name);

// The hub repository as configured (the setting, else the table's).
std::string repo(const Model& model);
// The address of one of its files.
std::string file_url(const Model& model, const FileSpec& file);
// The folder its files are fetched into and looked for in.
std::filesystem::path folder(const Model& model);
// folder(model) / file.name
std::filesystem::path file_path(const Model& model, const FileSpec& file);
// Other folders a loader also accepts a copy in (the speech model's own
// folder beside the hub cache; the older 7B folder).
std::vector<std::filesystem::path> other_folders(const Model& model);

// Whether the file at path starts the way its content says (any: true).
bool content_matches(Content content, const std::filesystem::path& path);

struct FileStatus {
  std::string name;
  std::filesystem::path path;          // where it is, or where it belongs
  bool present = false;                // a complete, checked file is there
  std::uint64_t bytes = 0;             // its size on disk when there
  std::uint64_t partial_bytes = 0;     // bytes of an unfinished download (.part)
  std::string problem{};               // why a file there does not count ("" when none)
  bool required = true;
};

struct Status {
  const Model* model = nullptr;
  bool present = false;  // every required file present and checked
  std::uint64_t bytes = 0;
  std::uint64_t partial_bytes = 0;
  std::vector<FileStatus> files;
};

// Looks at the disk: sizes where fixed, the content's start, the SHA-256
// where known (remembered per path, size and time, so a second look is cheap).
Status status(const Model& model);

// Removes the model's files (and unfinished parts) from its folders; never
// anything outside them. Returns the paths removed.
std::vector<std::filesystem::path> remove_files(const Model& model);

// The README's model table, as Markdown (header and rows).
std::string markdown_table();

}  // namespace bexlo::models
