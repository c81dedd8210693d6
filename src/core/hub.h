#pragma once
// The model hub client: one file of a model repository, fetched once into the
// hub cache and read from there ever after.
//
// Cache layout under settings::hf_home() (or HF_HUB_CACHE in place of its "hub"):
//   hub/models--<org>--<name>/snapshots/<revision>/<filename>
// (the revision as asked for, e.g. "main"; the file as a plain file, not a link).
// The standard client's settings hold: HF_ENDPOINT, HF_HOME, HF_HUB_CACHE,
// HF_HUB_OFFLINE, HF_HUB_ETAG_TIMEOUT (the metadata question, 10 s),
// HF_HUB_DOWNLOAD_TIMEOUT (seconds without a byte; else the downloader's 60),
// HF_TOKEN / HF_TOKEN_PATH. HF_HUB_DISABLE_XET changes nothing: files always
// come over plain HTTP(S) from the resolve address.
#include <filesystem>
#include <string>

#include "core/download.h"

namespace bexlo::hub {

// The address of the file: settings::hf_endpoint() + "/" + repo + "/resolve/" + revision + "/" + filename.
std::string file_url(const std::string& repo_id, const std::string& filename, const std::string& revision = "main");

// Where the file lives in the cache, whether or not it is there. Throws
// std::invalid_argument for a repository id, file name or revision that could
// leave the cache folder ("..", an absolute path, a backslash, empty parts).
std::filesystem::path cache_path(const std::string& repo_id, const std::string& filename,
                                 const std::string& revision = "main");

// The local path of the file, fetching it first when it is not cached. The
// size and, where the hub tells it, the SHA-256 are checked (options given by
// the caller win). With HF_HUB_OFFLINE=1 a missing file is an error naming the
// file and the repository. A hub that answers 401, 403 or 404 gets a message
// saying what that means, with the hub's own error code and words. Throws
// std::runtime_error on failure.
std::filesystem::path cached_file(const std::string& repo_id, const std::string& filename,
                                  const std::string& revision = "main", const download::Options& options = {});

}  // namespace bexlo::hub
