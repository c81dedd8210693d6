// The backend folder and the copy of the backend tree in it.
#include <fstream>
#include <system_error>

#include "host/core/host.h"
#include "host/platform/platform.h"

namespace bexlo::host {
namespace {

constexpr std::uint64_t kLargeFileBytes = 64ull * 1024 * 1024;

std::filesystem::path under(const std::filesystem::path& folder, const std::string& tree_path) {
  return folder / utf8_path(tree_path).make_preferred();
}

Error errno_error(const std::string& operation, const std::filesystem::path& path) {
  return Error(operation + " " + path.string() + ": " + std::generic_category().message(errno));
}

std::uint64_t size_or_zero(const std::filesystem::path& path) {
  std::error_code error;
  auto size = std::filesystem::file_size(path, error);
  return error ? 0 : size;
}

bool is_file(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

std::string read_or_empty(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

Error writeMarkerAtomically(const std::filesystem::path& path, std::string_view bytes) {
  auto part = path;
  part += ".part";
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    if (!out) return errno_error("open", part);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
      auto error = errno_error("write", part);
      std::error_code ignored;
      std::filesystem::remove(part, ignored);
      return error;
    }
  }
  std::error_code error;
  std::filesystem::remove(path, error);
  std::filesystem::rename(part, path, error);
  if (error) {
    std::error_code ignored;
    std::filesystem::remove(part, ignored);
    return Error("rename " + part.string() + " " + path.string() + ": " + error.message());
  }
  return {};
}

std::filesystem::path Host::GetLocalDataDir() const {
  auto root = options_.local_app_data.empty() ? platform::LocalAppData() : options_.local_app_data;
  if (root.empty()) root = std::filesystem::temp_directory_path();
  auto folder = std::filesystem::absolute(root / options_.data_folder_name);
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  return folder;
}

std::filesystem::path Host::GetBackendDir() const {
  auto folder = GetLocalDataDir() / "Backend";
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  return folder;
}

Error Host::extractEmbeddedFile(const std::string& embedded_path, const std::filesystem::path& target) const {
  const auto& tree = *options_.tree;
  std::uint64_t size = 0;
  try {
    size = tree.size(embedded_path);
  } catch (const std::exception& error) {
    return Error(error.what());
  }
  // Equal size stands for equal content for the big models, which would
  // otherwise be rewritten at every re-extraction.
  if (size >= kLargeFileBytes && is_file(target) && size_or_zero(target) == size) return {};

  std::error_code fs_error;
  std::filesystem::create_directories(target.parent_path(), fs_error);
  if (fs_error) return Error("mkdir " + target.parent_path().string() + ": " + fs_error.message());

  std::unique_ptr<std::istream> source;
  try {
    source = tree.open(embedded_path);
  } catch (const std::exception& error) {
    return Error(error.what());
  }

  auto part = target;
  part += ".part";
  std::filesystem::remove(part, fs_error);
  std::ofstream out(part, std::ios::binary | std::ios::trunc);
  if (!out) return errno_error("open", part);

  Error copy_error;
  std::vector<char> buffer(1 << 20);
  while (*source) {
    source->read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    auto got = source->gcount();
    if (got > 0 && !out.write(buffer.data(), got)) {
      copy_error = errno_error("write", part);
      break;
    }
  }
  if (!copy_error && source->bad()) copy_error = Error("read " + embedded_path + ": read error");
  out.close();
  if (copy_error || !out) {
    Error error = copy_error ? copy_error : errno_error("close", part);
    std::filesystem::remove(part, fs_error);
    return error;
  }

  std::filesystem::remove(target, fs_error);
  std::filesystem::rename(part, target, fs_error);
  if (fs_error) {
    Error error("rename " + part.string() + " " + target.string() + ": " + fs_error.message());
    std::error_code ignored;
    std::filesystem::remove(part, ignored);
    return error;
  }
  return {};
}

// A model counts only where the tree carries it: one fetched on first use
// instead is never there after a plain copy, and demanding it would make
// every start copy the whole tree again.
bool Host::modelCopyCurrent(const std::filesystem::path& backend, const std::string& tree_path,
                              std::uint64_t min_bytes) const {
  bool embedded = true;
  try {
    embedded = options_.tree->contains(tree_path);
  } catch (const std::exception&) {
    return false;
  }
  return !embedded || size_or_zero(under(backend, tree_path)) >= min_bytes;
}

Error Host::makeModelFolders(const std::filesystem::path& backend) const {
  for (const auto* model : {&options_.speech_model, &options_.vad_model}) {
    if (model->empty()) continue;
    auto folder = under(backend, *model).parent_path();
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return Error("mkdir " + folder.string() + ": " + error.message());
  }
  return {};
}

Error Host::ExtractBackend(const Progress& progress) const {
  if (!options_.tree) return Error("gömülü backend sürümü okunamadı: no backend tree");
  std::string version;
  try {
    version = trim(options_.tree->read("version.txt"));
  } catch (const std::exception& error) {
    Error cause(error.what());
    return Error::wrap("gömülü backend sürümü okunamadı: " + cause.message(), cause);
  }

  auto backend = GetBackendDir();
  auto marker = trim(read_or_empty(backend / ".backend-version"));
  bool current = marker == version;
  for (const auto& key : options_.key_files) current = current && is_file(under(backend, key));
  current = current && modelCopyCurrent(backend, options_.speech_model, options_.speech_model_min_bytes) &&
            modelCopyCurrent(backend, options_.vad_model, options_.vad_model_min_bytes);
  // The speech workers' compose service mounts the models' folder, and a
  // model the tree does not carry is fetched into it on first use, so it
  // must exist whether or not anything was copied.
  if (auto error = makeModelFolders(backend)) return error;
  if (current) return {};

  if (progress) progress("Sistem dosyaları hazırlanıyor (Embedded): " + backend.string());

  // Depth first, a folder before what it holds, names in lexical order.
  std::function<Error(const std::string&)> walk = [&](const std::string& path) -> Error {
    try {
      if (!options_.tree->is_directory(path)) return extractEmbeddedFile(path, under(backend, path));
      std::error_code error;
      std::filesystem::create_directories(under(backend, path), error);
      if (error) return Error("mkdir " + under(backend, path).string() + ": " + error.message());
      for (const auto& entry : options_.tree->list(path))
        if (auto failed = walk(path + "/" + entry.name)) return failed;
      return {};
    } catch (const std::exception& error) {
      return Error(error.what());
    }
  };
  for (const char* root : {"docker-compose.yml", "orchestrator", "services", "frontend"}) {
    // A tree without one of the roots (no compose file yet) has nothing to
    // copy there; reading the tree at all is still an error.
    bool present = false;
    try {
      present = options_.tree->contains(root);
    } catch (const std::exception& error) {
      Error cause(error.what());
      return Error::wrap("backend dosyası çıkarılamadı (" + std::string(root) + "): " + cause.message(), cause);
    }
    if (!present) continue;
    if (auto error = walk(root))
      return Error::wrap("backend dosyası çıkarılamadı (" + std::string(root) + "): " + error.message(), error);
  }

  if (auto error = writeMarkerAtomically(backend / ".backend-version", version))
    return Error::wrap("backend sürüm işareti yazılamadı: " + error.message(), error);
  return {};
}

}  // namespace bexlo::host
