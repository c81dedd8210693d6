#include "core/hub.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <vector>

#include "core/settings.h"

namespace bexlo::hub {

namespace {

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string::size_type start = 0;
  for (;;) {
    const auto at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

bool name_char(unsigned char c) { return std::isalnum(c) || c == '-' || c == '_' || c == '.'; }

// A path part that stays where it is put: not empty, not "." or "..", and
// nothing a file system or a URL would read as structure.
bool plain_part(const std::string& part, bool strict) {
  if (part.empty() || part == "." || part == "..") return false;
  for (unsigned char c : part) {
    if (strict ? !name_char(c) : (c < 0x20 || c == 0x7f || c == '\\')) return false;
  }
  return true;
}

void check_names(const std::string& repo_id, const std::string& filename, const std::string& revision) {
  const auto repo_parts = split(repo_id, '/');
  bool repo_ok = repo_parts.size() <= 2;
  for (const auto& part : repo_parts) repo_ok = repo_ok && plain_part(part, true);
  if (!repo_ok) throw std::invalid_argument("not a model repository id: \"" + repo_id + "\"");
  bool file_ok = true;
  for (const auto& part : split(filename, '/')) file_ok = file_ok && plain_part(part, false);
  if (!file_ok) throw std::invalid_argument("not a file name inside a repository: \"" + filename + "\"");
  if (!plain_part(revision, true)) throw std::invalid_argument("not a repository revision: \"" + revision + "\"");
}

std::string url_part(const std::string& part) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : part) {
    if (name_char(c) || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

std::optional<std::uint64_t> whole(const std::string& text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (unsigned char c : text) {
    if (!std::isdigit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// An ETag that is a SHA-256 (the hub's tag for large files), else none.
std::optional<std::string> sha_tag(std::string tag) {
  if (tag.starts_with("W/")) tag.erase(0, 2);
  if (tag.size() >= 2 && tag.front() == '"' && tag.back() == '"') tag = tag.substr(1, tag.size() - 2);
  if (tag.size() != 64) return std::nullopt;
  for (unsigned char c : tag) {
    if (!std::isxdigit(c)) return std::nullopt;
  }
  return tag;
}

std::string header(const download::HeadAnswer& answer, const char* name) {
  auto it = answer.headers.find(name);
  return it == answer.headers.end() ? std::string() : it->second;
}

// A time setting of the standard hub client in seconds ("10", "10.5"); at
// least one second, none when unset or not a number.
std::optional<long> seconds_setting(const char* name) {
  const auto value = settings::env(name);
  if (!value) return std::nullopt;
  const auto whole_part = whole(value->substr(0, value->find('.')));
  if (!whole_part) return std::nullopt;
  return static_cast<long>(std::clamp<std::uint64_t>(*whole_part, 1, 1'000'000'000));
}

// The access token the standard client would send: HF_TOKEN, else the file
// its login writes (HF_TOKEN_PATH, by default HF_HOME/token).
std::optional<std::string> access_token() {
  if (auto token = settings::env("HF_TOKEN"); token && !token->empty()) return token;
  const auto path = settings::env("HF_TOKEN_PATH").value_or((settings::hf_home() / "token").string());
  std::ifstream in(path);
  std::string line;
  if (in && std::getline(in, line)) {
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    if (!line.empty()) return line;
  }
  return std::nullopt;
}

// What a refusal of the hub means to the user, with the hub's own words.
std::optional<std::string> refusal(const download::HeadAnswer& answer) {
  std::string why;
  switch (answer.status) {
    case 401:
      why = "the hub at " + settings::hf_endpoint() +
            " asks for a login (HTTP 401): the repository is private, gated or does not exist; set HF_TOKEN to an "
            "access token that may read it";
      break;
    case 403:
      why = "the hub at " + settings::hf_endpoint() +
            " refuses it (HTTP 403): the repository is gated or not served to this token";
      break;
    case 404:
      why = "the hub at " + settings::hf_endpoint() + " has no such repository, revision or file (HTTP 404)";
      break;
    default:
      return std::nullopt;
  }
  const std::string code = header(answer, "x-error-code");
  const std::string message = header(answer, "x-error-message");
  if (!code.empty() || !message.empty()) {
    why += "; the hub says: " + code + (code.empty() || message.empty() ? "" : ": ") + message;
  }
  return why;
}

}  // namespace

std::string file_url(const std::string& repo_id, const std::string& filename, const std::string& revision) {
  check_names(repo_id, filename, revision);
  std::string path;
  for (const auto& part : split(filename, '/')) path += (path.empty() ? "" : "/") + url_part(part);
  return settings::hf_endpoint() + "/" + repo_id + "/resolve/" + revision + "/" + path;
}

std::filesystem::path cache_path(const std::string& repo_id, const std::string& filename, const std::string& revision) {
  check_names(repo_id, filename, revision);
  std::string folder = "models";
  for (const auto& part : split(repo_id, '/')) folder += "--" + part;
  // HF_HUB_CACHE moves the hub folder as it does for the standard client.
  const auto hub_folder = settings::env("HF_HUB_CACHE");
  std::filesystem::path path = (hub_folder && !hub_folder->empty() ? std::filesystem::path(*hub_folder)
                                                                   : settings::hf_home() / "hub") /
                               folder / "snapshots" / revision;
  for (const auto& part : split(filename, '/')) path /= part;
  return path;
}

std::filesystem::path cached_file(const std::string& repo_id, const std::string& filename, const std::string& revision,
                                  const download::Options& options) {
  const auto path = cache_path(repo_id, filename, revision);
  if (std::filesystem::exists(path)) return path;
  if (settings::hf_offline()) {
    throw std::runtime_error("cannot fetch " + filename + " from the repository " + repo_id +
                             ": the hub is off (HF_HUB_OFFLINE=1) and the file is not in the cache at " +
                             path.string());
  }
  const std::string url = file_url(repo_id, filename, revision);

  // The hub answers a large file with a redirect that carries its size and
  // SHA-256; a small one with the file's own headers. The settings are the
  // standard client's: HF_HUB_ETAG_TIMEOUT for this question,
  // HF_HUB_DOWNLOAD_TIMEOUT for the transfer (seconds without a byte), and
  // the token goes only to the hub's own host.
  download::Options checked = options;
  const auto token = access_token();
  if (!checked.bearer_token) checked.bearer_token = token;
  if (!checked.stall_seconds) checked.stall_seconds = seconds_setting("HF_HUB_DOWNLOAD_TIMEOUT");
  download::HeadAnswer answer;
  try {
    download::HeadOptions head;
    head.timeout_seconds = seconds_setting("HF_HUB_ETAG_TIMEOUT").value_or(10);
    head.bearer_token = token;
    answer = download::head_first(url, head);
  } catch (const std::runtime_error&) {
    // No facts to check against; the download itself reports what is wrong.
  }
  std::optional<std::uint64_t> size = whole(header(answer, "x-linked-size"));
  std::optional<std::string> sha = sha_tag(header(answer, "x-linked-etag"));
  if (answer.status == 200) {
    if (!size) size = whole(header(answer, "content-length"));
    if (!sha) sha = sha_tag(header(answer, "etag"));
  }
  if (!checked.expected_size) checked.expected_size = size;
  if (!checked.sha256_hex) checked.sha256_hex = sha;
  try {
    return download::ensure_file(url, path, checked);
  } catch (const std::runtime_error& e) {
    // A refusal the question already got says more than the transfer's status.
    if (auto why = refusal(answer)) {
      throw std::runtime_error("cannot fetch " + filename + " from the repository " + repo_id + " (" + url +
                               "): " + *why);
    }
    throw std::runtime_error("cannot fetch " + filename + " from the repository " + repo_id + " (" + e.what() + ")");
  }
}

}  // namespace bexlo::hub
