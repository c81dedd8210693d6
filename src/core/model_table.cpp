/*
 * Holds the list of model files the tools depend on and answers where each one belongs, where it
 * comes from, whether it is complete on disk and how to delete it. The table is built once and
 * then only read; the other functions take a Model from it and combine it with the current
 * settings. status() looks through the main folder first and then the other folders, and
 * remove_files() covers the same folders and names. markdown_table() turns the same entries into
 * documentation, so a change to an entry shows up in all of these places.
 */
#include "core/model_table.h"

#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "core/hub.h"
#include "core/settings.h"

namespace bexlo::models {
namespace fs = std::filesystem;

namespace {

// Decimal megabytes, unlike kMiB in the limits: size_text divides by the same unit, so 1100 * MB
// reads "about 1.1 GB".
constexpr std::uint64_t MB = 1000 * 1000;

// An entry's address holds one of these functions instead of its result, so the setting is asked
// for when file_url() runs and not frozen into the static table.
std::string yolo_pose() { return settings::yolo_pose_url(); }
std::string yolo_detect() { return settings::yolo_detect_url(); }
std::string u2net() { return settings::u2net_model_url(); }
std::string edsr() { return settings::edsr_model_url(); }
std::string lama() { return settings::lama_model_url(); }

// Each block fills one entry and leaves the fields it does not need at their defaults. The order
// here is the order of the rows in markdown_table(). Names must be unique, since find() stops at
// the first match, and other_folders() compares two of them literally, so renaming an entry means
// changing it there too.
std::vector<Model> build_table() {
  std::vector<Model> t;
  {
    Model m{"qwen2.5-1.5b-instruct", {"summarize", "text2markdown", "translate"}, "Qwen2.5 1.5B Instruct, Q4_K_M"};
    m.repo = "Qwen/Qwen2.5-1.5B-Instruct-GGUF";
    m.files = {{"qwen2.5-1.5b-instruct-q4_k_m.gguf"}};
    m.content = Content::gguf;
    m.approx_bytes = 1100 * MB;
    m.without = "the tools stop with the file's name";
    t.push_back(std::move(m));
  }
  {
    Model m{"qwen2.5-coder-1.5b-instruct", {"table_generator"}, "Qwen2.5 Coder 1.5B Instruct, Q4_K_M"};
    m.repo = "Qwen/Qwen2.5-Coder-1.5B-Instruct-GGUF";
    m.files = {{"qwen2.5-coder-1.5b-instruct-q4_k_m.gguf"}};
    m.content = Content::gguf;
    m.approx_bytes = 1100 * MB;
    m.without = "the tool stops with the file's name";
    t.push_back(std::move(m));
  }
  {
    Model m{"qwen2.5-7b-instruct", {"video_translate"}, "Qwen2.5 7B Instruct, Q4_K_M in two split files"};
    m.repo = "Qwen/Qwen2.5-7B-Instruct-GGUF";
    // Each part is a file of its own to status(), so one part alone does not make a required pair
    // complete.
    m.files = {{"qwen2.5-7b-instruct-q4_k_m-00001-of-00002.gguf"}, {"qwen2.5-7b-instruct-q4_k_m-00002-of-00002.gguf"}};
    m.content = Content::gguf;
    m.approx_bytes = 4700 * MB;
    m.without = "subtitles are not translated; the tool stops with the file's name";
    m.also = "or the older `HF_HOME/hub/qwen2.5-7b-instruct/`";
    t.push_back(std::move(m));
  }
  {
    Model m{"whisper-large-v3-turbo", {"transcribe", "video_translate"}, "Whisper large-v3-turbo, Q5_0 (whisper.cpp)"};
    m.repo = "ggerganov/whisper.cpp";
    // The exact byte count does two jobs: look() turns down a file of any other length, and
    // markdown_table() can print the size without "about".
    m.files = {{"ggml-large-v3-turbo-q5_0.bin", 574041195}};
    m.content = Content::whisper;
    m.approx_bytes = 574041195;
    m.without = "the tools stop with the file's name";
    m.also = "or `BEXLO_SPEECH_MODELS` (`<data>/models/speech`)";
    t.push_back(std::move(m));
  }
  {
    Model m{"live-whisper-large-v3-turbo", {"live_transcribe"}, "Whisper large-v3-turbo for the live service"};
    m.repo = "ggerganov/whisper.cpp";
    m.files = {{"ggml-large-v3-turbo-q5_0.bin", 574041195}};
    // The same file as in the entry before, but looked for under the live service's own folder.
    // The two entries have separate states, and removing one does not touch the other's copy
    // unless the settings point both at one folder.
    m.place = Place::live_models;
    m.content = Content::whisper;
    m.approx_bytes = 574041195;
    m.without = "the live service fetches it when it starts";
    t.push_back(std::move(m));
  }
  {
    Model m{"silero-vad-v5.1.2", {"live_transcribe"}, "Silero voice-activity model v5.1.2 (whisper.cpp)"};
    m.files = {{"ggml-silero-v5.1.2.bin", 885098}};
    m.place = Place::live_models;
    m.approx_bytes = 885098;
    // This entry has neither a repository nor an address, so there is nothing to build a download
    // URL from. Its place must therefore stay one that does not derive the folder from the
    // repository.
    m.fetchable = false;
    m.without = "the live service does not start; it comes with the backend tree";
    t.push_back(std::move(m));
  }
  {
    Model m{"u2net", {"remove_bg"}, "U-2-Net salient object segmentation (ONNX)"};
    m.url_setting = "BEXLO_U2NET_URL";
    // The two fields go together: address delivers the URL that is used, while url_setting only
    // names the variable in the documentation.
    m.address = u2net;
    m.files = {{"u2net.onnx"}};
    m.place = Place::u2net_home;
    m.approx_bytes = 176 * MB;
    m.without = "the tool stops with the file's name";
    t.push_back(std::move(m));
  }
  {
    Model m{"edsr-x4", {"upscale"}, "EDSR fourfold super-resolution (TensorFlow graph)"};
    m.url_setting = "BEXLO_EDSR_URL";
    m.address = edsr;
    m.files = {{"EDSR_x4.pb"}};
    m.place = Place::tool_models;
    m.approx_bytes = 38 * MB;
    m.without = "the tool stops with the file's name";
    t.push_back(std::move(m));
  }
  {
    Model m{"yolov8n-pose", {"blur"}, "YOLOv8n pose (ONNX): persons and their faces"};
    m.url_setting = "BEXLO_YOLO_POSE_URL";
    m.address = yolo_pose;
    m.files = {{"yolov8n-pose.onnx"}};
    m.place = Place::tool_models;
    m.approx_bytes = 13 * MB;
    // Puts "runs: " before the text of the last column, to tell a tool that carries on with less
    // from one that stops.
    m.classic_fallback = true;
    m.without = "faces are still found by the frontal-face cascade, turned-away faces are missed";
    t.push_back(std::move(m));
  }
  {
    Model m{"yolov8n", {"blur"}, "YOLOv8n detection (ONNX): vehicles"};
    m.url_setting = "BEXLO_YOLO_DETECT_URL";
    m.address = yolo_detect;
    m.files = {{"yolov8n.onnx"}};
    m.place = Place::tool_models;
    m.approx_bytes = 12 * MB;
    m.classic_fallback = true;
    m.without = "faces are still blurred; number plates are not, since they are searched for inside vehicles";
    t.push_back(std::move(m));
  }
  {
    Model m{"big-lama", {"magic_eraser"}, "LaMa inpainting (TorchScript)"};
    m.url_setting = "BEXLO_LAMA_URL";
    m.address = lama;
    m.files = {{"big-lama.pt"}};
    m.place = Place::torch_checkpoints;
    m.approx_bytes = 200 * MB;
    m.classic_fallback = true;
    m.without = "classic inpainting fills the area (unless BEXLO_INPAINT_CLASSIC is off)";
    t.push_back(std::move(m));
  }
  {
    Model m{"bert-turkish-ner", {"kvkk_redact"}, "Turkish named-entity recogniser (BERT)"};
    m.repo = "savasy/bert-base-turkish-ner-cased";
    // A value in this variable replaces the repository in repo(), which moves both the download
    // URL and the cache folder to the other repository.
    m.repo_setting = "BEXLO_NER_MODEL";
    // The tokenizer configuration may be missing without making the model incomplete. The weights
    // are required, but status() accepts them under either of the two names.
    m.files = {{"config.json"},
               {"vocab.txt"},
               {"tokenizer_config.json", std::nullopt, std::nullopt, false},
               {"model.safetensors", std::nullopt, std::nullopt, true, "pytorch_model.bin"}};
    m.approx_bytes = 440 * MB;
    m.classic_fallback = true;
    m.without = "the rule-based kinds are still redacted; names, places and organisations are not";
    t.push_back(std::move(m));
  }
  {
    Model m{"blip-captioning", {"image_analyzer"}, "BLIP image captioning"};
    m.repo = "Salesforce/blip-image-captioning-base";
    m.repo_setting = "BEXLO_VISION_MODEL";
    m.files = {{"config.json"},        {"preprocessor_config.json"}, {"vocab.txt"},
               {"tokenizer_config.json"}, {"special_tokens_map.json"}, {"model.safetensors"}};
    m.approx_bytes = 990 * MB;
    m.without = "the tool stops with the file's name";
    t.push_back(std::move(m));
  }
  return t;
}

// Reads in pieces of 1 MiB, so the size of the model does not matter for memory. A file that
// cannot be opened gives an empty string, which cannot equal a real digest. The digits are lower
// case, and so must be the hash compared with them.
std::string sha256_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::vector<char> buffer(1 << 20);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // The last read usually comes up short and sets the stream's fail state, yet its bytes still
    // count: for 2.5 MiB the third read delivers the final half.
    if (in.gcount() > 0) EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(in.gcount()));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  std::string hex;
  char pair[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

// Hashing a model of gigabytes on every look would make the view slow; the
// result stands while the file keeps its size and time.
bool hash_matches(const fs::path& path, std::uint64_t size, const std::string& expected) {
  struct Seen {
    std::uint64_t size;
    fs::file_time_type time;
    bool ok;
  };
  static std::mutex mutex;
  static std::map<std::string, Seen> seen;
  std::error_code ec;
  // Read before hashing: if the file is rewritten meanwhile, the result is stored under the old
  // time and the next look hashes again.
  const auto time = fs::last_write_time(path, ec);
  {
    // The lock covers the map only, not the hashing, so a look at another file need not wait for
    // gigabytes to be read. Two threads may hash the same file at once; the later one simply
    // overwrites the entry.
    std::lock_guard lock(mutex);
    auto it = seen.find(path.string());
    if (it != seen.end() && it->second.size == size && it->second.time == time) return it->second.ok;
  }
  const bool ok = sha256_of(path) == expected;
  std::lock_guard lock(mutex);
  seen[path.string()] = {size, time, ok};
  return ok;
}

// One file at one path: whether it counts as complete.
FileStatus look(const FileSpec& spec, const fs::path& path, Content content) {
  // The checks run from cheap to costly: size, first bytes, then the hash of the whole file.
  // present is set only after the last of them. A file that is not there leaves problem empty,
  // which is how status() tells missing from unusable.
  FileStatus st;
  st.name = spec.name;
  st.path = path;
  st.required = spec.required;
  std::error_code ec;
  const fs::path part = path.string() + ".part";
  // Counted whether or not the finished file exists, so leftovers of a download stay visible.
  if (fs::is_regular_file(part, ec)) st.partial_bytes = fs::file_size(part, ec);
  if (!fs::is_regular_file(path, ec)) return st;
  st.bytes = fs::file_size(path, ec);
  if (ec) {
    st.problem = "cannot be read";
    return st;
  }
  if (spec.size && st.bytes != *spec.size) {
    st.problem = "has " + std::to_string(st.bytes) + " bytes, expected " + std::to_string(*spec.size);
    return st;
  }
  if (!content_matches(content, path)) {
    st.problem = "is not a model file of the expected kind";
    return st;
  }
  if (spec.sha256 && !hash_matches(path, st.bytes, *spec.sha256)) {
    st.problem = "does not have the published SHA-256";
    return st;
  }
  st.present = true;
  return st;
}

// Checked content applies to the weights: a model's JSON and vocabulary files are plain text.
Content content_of(const Model& model, const FileSpec& spec) {
  // Only the gguf kind is relaxed by file name; a model marked with another kind has the check
  // applied to each of its files.
  if (model.content == Content::gguf && !spec.name.ends_with(".gguf")) return Content::any;
  return model.content;
}

std::string size_text(std::uint64_t bytes, bool exact) {
  if (exact) {
    std::string digits = std::to_string(bytes);
    // Commas go in from the right, so an insertion does not shift the positions still to come:
    // 574041195 becomes 574041,195 and then 574,041,195.
    for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3) digits.insert(static_cast<std::size_t>(i), ",");
    return digits + " bytes";
  }
  char text[48];
  // From 1000 MB on one decimal of GB is shown; below that the division drops the remainder, so
  // 176 * MB reads "about 176 MB".
  if (bytes >= 1000 * MB)
    std::snprintf(text, sizeof text, "about %.1f GB", static_cast<double>(bytes) / 1e9);
  else
    std::snprintf(text, sizeof text, "about %llu MB", static_cast<unsigned long long>(bytes / MB));
  return text;
}

std::string place_text(const Model& model) {
  switch (model.place) {
    case Place::hub_cache: {
      // Uses the table's own repository and not repo(), so the documentation does not vary with
      // the settings of the machine that prints it. The repository needs its slash:
      // Qwen/Qwen2.5-7B-Instruct-GGUF becomes models--Qwen--Qwen2.5-7B-Instruct-GGUF.
      const auto slash = model.repo.find('/');
      const std::string cache = "models--" + model.repo.substr(0, slash) + "--" + model.repo.substr(slash + 1);
      return "`HF_HOME/hub/" + cache + "/snapshots/main/` (`<data>/cache/huggingface`)";
    }
    case Place::tool_models:
      return "`BEXLO_TOOL_MODELS` (`<data>/models/tools`)";
    case Place::u2net_home:
      return "`U2NET_HOME` (`<data>/models/u2net`)";
    case Place::torch_checkpoints:
      return "`TORCH_HOME/hub/checkpoints/` (`<data>/cache/torch`)";
    case Place::live_models:
      return "`BEXLO_LIVE_ROOT/whisper.cpp/models/` (`<data>/live`)";
  }
  return {};
}

}  // namespace

const std::vector<Model>& table() {
  // Built on the first call, and the language makes that initialisation happen once even with
  // several threads. The vector is const afterwards, so pointers and references from find() and
  // get() hold until static objects are destroyed at exit.
  static const std::vector<Model> models = build_table();
  return models;
}

const Model* find(std::string_view name) {
  for (const Model& model : table())
    if (model.name == name) return &model;
  return nullptr;
}

// For callers that cannot go on without the entry; find() is the one to use when an unknown name
// is an ordinary answer.
const Model& get(std::string_view name) {
  if (const Model* model = find(name)) return *model;
  throw std::out_of_range("no model named " + std::string(name) + " in the model table");
}

std::string repo(const Model& model) {
  if (model.repo_setting)
    if (auto value = settings::env(model.repo_setting); value && !value->empty()) return *value;
  return model.repo;
}

std::string file_url(const Model& model, const FileSpec& file) {
  // The address takes no account of the file name, so an entry that has one can describe a single
  // file only.
  if (model.address) return model.address();
  return hub::file_url(repo(model), file.name);
}

fs::path folder(const Model& model) {
  switch (model.place) {
    case Place::hub_cache:
      // The first file stands for the whole snapshot folder, so files must not be empty and its
      // first name must not contain a subfolder. A repository id from the settings that cache_path
      // refuses makes this throw std::invalid_argument.
      return hub::cache_path(repo(model), model.files.front().name).parent_path();
    case Place::tool_models:
      return settings::tool_models_dir();
    case Place::u2net_home:
      return settings::u2net_home();
    case Place::torch_checkpoints:
      return settings::torch_home() / "hub" / "checkpoints";
    case Place::live_models:
      return fs::path(settings::env_or("BEXLO_LIVE_ROOT", settings::worker_code_dir().string())) / "whisper.cpp" /
             "models";
  }
  throw std::logic_error("unknown model place");
}

fs::path file_path(const Model& model, const FileSpec& file) { return folder(model) / file.name; }

// Further places where a finished copy is accepted. remove_files() deletes from them as well, so a
// folder added here is also opened to deletion of the model's file names.
std::vector<fs::path> other_folders(const Model& model) {
  if (model.name == "whisper-large-v3-turbo") return {settings::speech_models_dir()};
  if (model.name == "qwen2.5-7b-instruct") return {settings::hf_home() / "hub" / "qwen2.5-7b-instruct"};
  return {};
}

bool content_matches(Content content, const fs::path& path) {
  if (content == Content::any) return true;
  std::ifstream in(path, std::ios::binary);
  char head[48] = {};
  in.read(head, sizeof head);
  // The byte count decides along with the magic, so a file cut off inside its header fails, as
  // does one that cannot be opened. "lmgg" is the number spelling ggml stored with its lowest byte
  // first.
  const auto got = in.gcount();
  if (content == Content::gguf) return got >= 24 && std::string_view(head, 4) == "GGUF";
  return got >= 48 && std::string_view(head, 4) == "lmgg";
}

Status status(const Model& model) {
  Status result;
  result.model = &model;
  // Starts as true and is withdrawn by the first required file that is not complete; optional
  // files cannot change it.
  result.present = true;
  std::vector<fs::path> folders{folder(model)};
  for (auto& other : other_folders(model)) folders.push_back(other);
  for (const FileSpec& spec : model.files) {
    const Content content = content_of(model, spec);
    FileStatus best = look(spec, folders.front() / spec.name, content);
    // Stops at the first folder with a complete copy. Otherwise the main folder's own problem is
    // kept, and one from another folder is reported only when the main folder had none to tell.
    for (std::size_t i = 1; i < folders.size() && !best.present; ++i) {
      FileStatus there = look(spec, folders[i] / spec.name, content);
      // A file there that does not count is still worth telling about.
      if (there.present || (!there.problem.empty() && best.problem.empty())) best = std::move(there);
    }
    // The second name is tried in the main folder only, and without size or hash, since those in
    // the table belong to the first name. An unusable alternative is not reported; the result then
    // still speaks of the first name.
    if (!best.present && !spec.alternative.empty()) {
      FileSpec alt{spec.alternative, std::nullopt, std::nullopt, spec.required};
      FileStatus there = look(alt, folders.front() / alt.name, content);
      if (there.present) best = std::move(there);
    }
    if (best.required && !best.present) result.present = false;
    // Adds what was found on disk, including a file of the wrong size or kind, so the sum can be
    // above zero while present is false.
    result.bytes += best.bytes;
    result.partial_bytes += best.partial_bytes;
    result.files.push_back(std::move(best));
  }
  return result;
}

// Deletes the finished files, their alternatives and their partial downloads in each folder of the
// model, and returns the paths that are gone. Missing files are passed over, so a second call
// returns an empty list. An exception can come halfway, with earlier files already deleted.
std::vector<fs::path> remove_files(const Model& model) {
  std::vector<fs::path> folders{folder(model)};
  for (auto& other : other_folders(model)) folders.push_back(other);
  std::vector<std::string> names;
  for (const FileSpec& spec : model.files) {
    names.push_back(spec.name);
    if (!spec.alternative.empty()) names.push_back(spec.alternative);
  }
  std::vector<fs::path> removed;
  for (const fs::path& dir : folders) {
    for (const std::string& name : names) {
      for (const std::string& candidate : {name, name + ".part"}) {
        // Names come from the table only; a name that would step out of its
        // folder is a fault of the table, never a file to remove.
        const fs::path path = (dir / candidate).lexically_normal();
        // After normalising, the parent must be the folder itself. A name such as ../x fails this,
        // and so does sub/x, so table names must be bare file names.
        if (path.parent_path() != dir.lexically_normal() && path.parent_path() != (dir / "").lexically_normal())
          throw std::logic_error("the model file " + candidate + " would leave its folder");
        std::error_code ec;
        // A link is removed as a link: its target may live anywhere.
        if (fs::is_symlink(path, ec) || fs::is_regular_file(path, ec)) {
          // remove() returning false without an error means that the file vanished after the test
          // above; that counts as removed.
          if (!fs::remove(path, ec) && ec)
            throw std::runtime_error("cannot remove " + path.string() + ": " + ec.message());
          removed.push_back(path);
        }
      }
    }
  }
  return removed;
}

std::string markdown_table() {
  std::string out =
      "| Model | Tools | Files | Size | Folder (native default) | Source | Without it |\n"
      "|---|---|---|---|---|---|---|\n";
  for (const Model& model : table()) {
    std::string tools;
    for (const auto& tool : model.tools) tools += (tools.empty() ? "`" : ", `") + tool + "`";
    std::string files;
    // One file without a known size is enough to give up the sum and show approx_bytes for the
    // entry. The second Whisper entry thus reads "574,041,195 bytes" and u2net "about 176 MB".
    bool exact = true;
    std::uint64_t total = 0;
    for (const auto& file : model.files) {
      files += (files.empty() ? "`" : ", `") + file.name + "`";
      if (!file.alternative.empty()) files += " (or `" + file.alternative + "`)";
      if (!file.required) files += " (when present)";
      if (file.size)
        total += *file.size;
      else
        exact = false;
    }
    std::string source;
    // The order matters: an entry that cannot be fetched has no source to name, and one with its
    // own URL variable would otherwise be shown with an empty hub repository.
    if (!model.fetchable)
      source = "placed by hand (comes with the backend tree)";
    else if (model.url_setting)
      source = "`" + std::string(model.url_setting) + "`";
    else
      source = "hub `" + model.repo + "`" + (model.repo_setting ? " (`" + std::string(model.repo_setting) + "`)" : "");
    out += "| `" + model.name + "` " + model.title + " | " + tools + " | " + files + " | " +
           size_text(exact ? total : model.approx_bytes, exact) + " | " + place_text(model) +
           (model.also.empty() ? "" : " " + model.also) + " | " + source + " | " +
           (model.classic_fallback ? "runs: " : "") + model.without + " |\n";
  }
  return out;
}

}  // namespace bexlo::models
