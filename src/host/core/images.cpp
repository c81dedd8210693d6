// Images of the stack, the runtime image and the compose program.
#ifdef _WIN32
#include <windows.h>
// needs windows.h first
#include <bcrypt.h>
#else
#include <curl/curl.h>
#include <openssl/evp.h>
#endif

#include <cstdlib>
#include <fstream>
#include <system_error>

#include "host/core/host.h"
#include "host/platform/platform.h"

namespace bexlo::host {
namespace {

std::string read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("open " + path.string() + ": " + std::generic_category().message(errno));
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error("read " + path.string() + ": read error");
  return content;
}

#ifdef _WIN32
// SHA-256 from the system's CNG provider.
class Sha256 {
 public:
  Sha256() {
    if (::BCryptOpenAlgorithmProvider(&algorithm_, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0 ||
        ::BCryptCreateHash(algorithm_, &hash_, nullptr, 0, nullptr, 0, 0) != 0)
      throw std::runtime_error("SHA-256 is not available");
  }
  ~Sha256() {
    if (hash_) ::BCryptDestroyHash(hash_);
    if (algorithm_) ::BCryptCloseAlgorithmProvider(algorithm_, 0);
  }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void add(std::string_view bytes) {
    while (!bytes.empty()) {
      auto piece = static_cast<ULONG>(std::min<std::size_t>(bytes.size(), 1u << 30));
      ::BCryptHashData(hash_, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())), piece, 0);
      bytes.remove_prefix(piece);
    }
  }
  std::string hex() {
    unsigned char digest[32];
    ::BCryptFinishHash(hash_, digest, sizeof digest, 0);
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : digest) {
      text += digits[byte >> 4];
      text += digits[byte & 15];
    }
    return text;
  }

 private:
  BCRYPT_ALG_HANDLE algorithm_ = nullptr;
  BCRYPT_HASH_HANDLE hash_ = nullptr;
};
#else
class Sha256 {
 public:
  Sha256() : context_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(context_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(context_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void add(std::string_view bytes) { EVP_DigestUpdate(context_, bytes.data(), bytes.size()); }
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_, digest, &length);
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
      text += digits[digest[i] >> 4];
      text += digits[digest[i] & 15];
    }
    return text;
  }

 private:
  EVP_MD_CTX* context_;
};

#endif

// Files under `path` (itself when it is a file) in lexical order.
void collect_files(const std::filesystem::path& path, std::vector<std::filesystem::path>& files) {
  if (!std::filesystem::is_directory(path)) {
    files.push_back(path);
    return;
  }
  std::vector<std::filesystem::path> children;
  for (const auto& entry : std::filesystem::directory_iterator(path)) children.push_back(entry.path());
  std::sort(children.begin(), children.end());
  for (const auto& child : children) collect_files(child, files);
}

// The files of a source: the path itself, or every file of a folder in
// lexical order. A folder without files is as good as missing.
std::vector<std::filesystem::path> source_files(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> files;
  std::error_code error;
  if (!std::filesystem::is_directory(path, error)) return {path};
  collect_files(path, files);
  if (files.empty()) throw std::runtime_error("open " + path.string() + ": no files in the folder");
  return files;
}

#ifndef _WIN32
struct Download {
  std::ofstream* out;
  bool write_failed = false;
};

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& download = *static_cast<Download*>(user);
  download.out->write(data, static_cast<std::streamsize>(size * count));
  if (!*download.out) {
    download.write_failed = true;
    return 0;
  }
  return size * count;
}
#endif

}  // namespace

std::string normalizedImageID(std::string_view id) {
  auto text = trim(id);
  if (text.rfind("sha256:", 0) == 0) text.erase(0, 7);
  return text;
}

bool Host::containerImageExists(const std::string& engine, const std::string& image) const {
  return runCommand(makeCommand({engine, "image", "inspect", image}, process::Output::Discard, 15s)).ok();
}

Error Host::ensureRequiredImages(const std::string& engine, const Progress& progress) const {
  std::vector<std::string> missing;
  for (const auto& image : options_.required_images)
    if (!containerImageExists(engine, image)) missing.push_back(image);

  std::error_code ignored;
  bool have_archive = !options_.offline_archive.empty() && std::filesystem::exists(options_.offline_archive, ignored);
  if (have_archive && !missing.empty()) {
    if (progress) progress("Çevrimdışı kurulum paketi bulundu! Yükleniyor (İnternet kullanılmayacak)...");
    auto load =
        makeCommand({engine, "load", "-i", options_.offline_archive.string()}, process::Output::Lines, std::nullopt);
    // A carriage return ends a line too: the loader redraws its progress bars with it.
    bool forwarding = true;
    load.on_line = [&](const std::string& line) {
      if (!forwarding) return;
      if (line.size() > 64 * 1024) {
        forwarding = false;
        return;
      }
      std::size_t start = 0;
      while (start <= line.size()) {
        auto end = line.find('\r', start);
        if (end == std::string::npos) end = line.size();
        if (end > start && progress) progress(line.substr(start, end - start));
        start = end + 1;
      }
    };
    process::Result result;
    try {
      result = runCommand(std::move(load));
    } catch (const std::system_error& error) {
      return Error(error.what());
    }
    if (!result.started) return Error("Yükleme işlemi başlatılamadı: " + result.error);
    if (!result.ok()) return Error("Çevrimdışı paket yüklemesinde hata oluştu: " + result.error);
    return {};
  }
  if (!missing.empty()) {
    if (progress) progress("İlk kurulum için eksik servis imajları arka planda indiriliyor...");
    for (const auto& image : missing)
      if (auto error = pullImageWithRetry(engine, image, progress)) return error;
    std::string version;
    try {
      version = options_.tree ? options_.tree->read("version.txt") : "";
    } catch (const std::exception&) {
    }
    writeMarkerAtomically(GetBackendDir() / ".installed", version);
    return {};
  }
  if (progress) progress("Sistem zaten hazır. Hızlı başlatılıyor...");
  return {};
}

Error Host::pullImageWithRetry(const std::string& engine, const std::string& image, const Progress& progress) const {
  std::string detail;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    if (progress) progress("İmaj indiriliyor: " + image + " (deneme " + std::to_string(attempt) + "/3)");
    auto result = runCommand(makeCommand({engine, "pull", image}, process::Output::Combined, 45min));
    if (result.ok()) return {};
    detail = result.timed_out ? "indirme zaman aşımına uğradı" : trim(result.output);
    if (attempt < 3) clock().sleep(std::chrono::seconds(attempt * 2));
  }
  return Error(image + " imajı üç denemede indirilemedi: " + detail);
}

std::vector<std::string> runtime_image_sources_of(const BackendTree& tree) {
  std::vector<std::string> sources;
  try {
    // The compose file names the programs the image must hold.
    if (tree.contains("docker-compose.yml")) sources.push_back("docker-compose.yml");
    if (tree.contains("orchestrator")) sources.push_back("orchestrator");
    if (tree.contains("services") && tree.is_directory("services")) {
      for (const auto& entry : tree.list("services")) {
        if (entry.directory && entry.name != "live_transcription_native") sources.push_back("services/" + entry.name);
      }
    }
  } catch (const std::exception&) {
    return {};  // the extraction reports an unreadable tree
  }
  return sources;
}

std::string Host::runtimeFingerprint(const std::filesystem::path& backend) const {
  auto recipe = backend / std::filesystem::path(options_.runtime_recipe).make_preferred();
  auto server = backend / std::filesystem::path(options_.patched_server_source).make_preferred();
  Sha256 digest;
  for (const auto& source : {recipe, server}) {
    for (const auto& file : source_files(source)) {
      digest.add(file.string());
      digest.add(read_whole(file));
    }
  }
  // Our image compiles our own sources as well; leaving them out would let a
  // changed worker run from a stale image.
  std::vector<std::filesystem::path> sources;
  for (const auto& source : options_.runtime_image_sources)
    collect_files(backend / std::filesystem::path(source).make_preferred(), sources);
  for (const auto& file : sources) {
    digest.add(file.string());
    digest.add(read_whole(file));
  }
  return digest.hex();
}

Error Host::ensureRuntimeImage(const std::string& engine, const std::filesystem::path& backend,
                               const Progress& progress) const {
  auto recipe = backend / std::filesystem::path(options_.runtime_recipe).make_preferred();
  auto server = backend / std::filesystem::path(options_.patched_server_source).make_preferred();
  for (const auto& file : {recipe, server}) {
    try {
      for (const auto& part : source_files(file)) read_whole(part);
    } catch (const std::exception& error) {
      Error cause(error.what());
      return Error::wrap("worker runtime kaynağı okunamadı (" + file.string() + "): " + cause.message(), cause);
    }
  }
  std::string fingerprint;
  try {
    fingerprint = runtimeFingerprint(backend);
  } catch (const std::exception& error) {
    Error cause(error.what());
    return Error::wrap("worker runtime kaynağı okunamadı (" + backend.string() + "): " + cause.message(), cause);
  }
  std::string marker;
  try {
    marker = read_whole(backend / ".runtime-image-sha256");
  } catch (const std::exception&) {
  }
  if (containerImageExists(engine, options_.runtime_image) && trim(marker) == fingerprint) return {};

  if (progress) progress("Araçların ortak çalışma ortamı hazırlanıyor (yalnızca ilk kurulum/güncellemede)...");
  // The recipe starts from the base reference pulled before.
  auto build =
      BuildCommandVisible(engine, {"build", "--build-arg", "BEXLO_RUNTIME_BASE_IMAGE=" + options_.runtime_base_image,
                                   "-t", options_.runtime_image, "-f", recipe.string(), backend.string()});
  build.working_dir = backend;
  auto result = runCommand(std::move(build));
  if (!result.ok()) {
    Error cause(result.error);
    return Error::wrap("worker runtime imajı oluşturulamadı: " + cause.message(), cause);
  }
  std::ofstream out(backend / ".runtime-image-sha256", std::ios::binary | std::ios::trunc);
  if (out) out << fingerprint;
  out.close();
  if (!out) {
    Error cause("write " + (backend / ".runtime-image-sha256").string() + ": " +
                std::generic_category().message(errno));
    return Error::wrap("runtime sürüm bilgisi yazılamadı: " + cause.message(), cause);
  }
  return {};
}

Error Host::EnsureComposeProvider(const std::filesystem::path& folder, const Progress& progress) const {
  auto engine = GetContainerEngine();
  if (!engine.empty() && runCommand(makeCommand({engine, "compose", "version"}, process::Output::Discard, 15s)).ok())
    return {};
  if (platform::LookPath("docker-compose") || platform::LookPath("podman-compose")) return {};
  auto program = folder / options_.compose_program_name;
  std::error_code fs_error;
  if (std::filesystem::is_regular_file(program, fs_error) &&
      std::filesystem::file_size(program, fs_error) > options_.compose_program_min_bytes && !fs_error)
    return {};

  if (progress)
    progress(
        "Sisteminizde bir compose aracı bulunamadı. docker-compose otomatik olarak indiriliyor (yaklaşık 60MB)...");

  auto part = program;
  part += ".part";
#ifdef _WIN32
  // Windows 10 and later carry curl.exe in System32; it runs with the same
  // limits as the library does on Linux, without a window, and writes the
  // .part file only for a 200 answer (--fail).
  wchar_t system_dir[MAX_PATH];
  UINT length = ::GetSystemDirectoryW(system_dir, MAX_PATH);
  auto curl_program = std::filesystem::path(std::wstring(system_dir, length)) / "curl.exe";
  auto fetched = runCommand(makeCommand(
      {curl_program.string(), "--fail", "--silent", "--show-error", "--location", "--proto", "=http,https",
       "--proto-redir", "=http,https", "--max-time", "900", "--output", part.string(), options_.compose_download_url},
      process::Output::Combined, 16min));
  if (!fetched.ok()) {
    std::error_code ignored;
    std::filesystem::remove(part, ignored);
    std::string reason = trim(fetched.output).empty() ? fetched.error : trim(fetched.output);
    return Error("docker-compose indirilemedi: Get " + quote(options_.compose_download_url) + ": " + reason);
  }
  if (!std::filesystem::is_regular_file(part, fs_error)) {
    // A 200 with an empty body leaves no file behind.
    std::ofstream empty(part, std::ios::binary | std::ios::trunc);
    if (!empty) return Error("open " + part.string() + ": " + std::generic_category().message(errno));
  }
  auto discard_part = [&] {
    std::error_code ignored;
    std::filesystem::remove(part, ignored);
  };
#else
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return Error("docker-compose indirilemedi: curl could not be initialised");
  char curl_message[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl.get(), CURLOPT_URL, options_.compose_download_url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, 15L * 60 * 1000);
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, curl_message);

  // The body goes into the .part file only once the status is known to be
  // 200; other answers are read into nothing.
  std::ofstream out;
  Download download{&out};
  bool status_checked = false;
  long status = 0;
  Error open_error;
  struct Context {
    CURL* curl;
    std::ofstream* out;
    Download* download;
    bool* status_checked;
    long* status;
    Error* open_error;
    std::filesystem::path part;
  } context{curl.get(), &out, &download, &status_checked, &status, &open_error, part};
  auto on_body = +[](char* data, std::size_t size, std::size_t count, void* user) -> std::size_t {
    auto& c = *static_cast<Context*>(user);
    if (!*c.status_checked) {
      *c.status_checked = true;
      curl_easy_getinfo(c.curl, CURLINFO_RESPONSE_CODE, c.status);
      if (*c.status == 200) {
        c.out->open(c.part, std::ios::binary | std::ios::trunc);
        if (!*c.out) {
          *c.open_error = Error("open " + c.part.string() + ": " + std::generic_category().message(errno));
          return 0;
        }
      }
    }
    if (*c.status != 200) return size * count;
    return write_body(data, size, count, c.download);
  };
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &context);

  CURLcode code = curl_easy_perform(curl.get());
  if (!status_checked) curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  auto discard_part = [&] {
    if (out.is_open()) out.close();
    std::error_code ignored;
    std::filesystem::remove(part, ignored);
  };
  if (open_error) {
    discard_part();
    return open_error;
  }
  if (code != CURLE_OK && !out.is_open() && !download.write_failed) {
    discard_part();
    std::string reason = curl_message[0] ? curl_message : curl_easy_strerror(code);
    return Error("docker-compose indirilemedi: Get " + quote(options_.compose_download_url) + ": " + reason);
  }
  if (status != 200) {
    discard_part();
    return Error("docker-compose indirilemedi, HTTP durum kodu: " + std::to_string(status));
  }
  if (!out.is_open()) {
    // A 200 with an empty body never called the body function.
    out.open(part, std::ios::binary | std::ios::trunc);
    if (!out) return Error("open " + part.string() + ": " + std::generic_category().message(errno));
  }
  if (code != CURLE_OK) {
    std::string reason = download.write_failed
                             ? "write " + part.string() + ": " + std::generic_category().message(errno)
                             : (curl_message[0] ? curl_message : curl_easy_strerror(code));
    discard_part();
    return Error(reason);
  }
  out.close();
  if (!out) {
    Error error("close " + part.string() + ": " + std::generic_category().message(errno));
    discard_part();
    return error;
  }
#endif
  std::filesystem::remove(program, fs_error);
  std::filesystem::rename(part, program, fs_error);
  if (fs_error) {
    Error error("rename " + part.string() + " " + program.string() + ": " + fs_error.message());
    discard_part();
    return error;
  }
  if (progress) progress("docker-compose başarıyla indirildi ve kuruldu!");
  return {};
}

std::string Host::chooseComposeProvider(const std::string& engine, const std::filesystem::path& backend) const {
  std::string first = engine == "podman" ? "podman-compose" : "docker-compose";
  std::string second = engine == "podman" ? "docker-compose" : "podman-compose";
  std::string provider;
  if (platform::LookPath(first))
    provider = first;
  else if (platform::LookPath(second))
    provider = second;
  else
    provider = std::filesystem::absolute(backend / options_.compose_program_name).string();
#ifdef _WIN32
  ::_putenv_s("PODMAN_COMPOSE_PROVIDER", provider.c_str());
#else
  ::setenv("PODMAN_COMPOSE_PROVIDER", provider.c_str(), 1);
#endif
  return provider;
}

}  // namespace bexlo::host
