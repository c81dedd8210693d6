// Fetches files of one model repository through the product's own hub client,
// as a user's first run does, and prints the snapshot folder they are in.
// The published-model tests prepare their models with it.
//
//   bexlo_hub_fetch <org/name> <file>...
//   bexlo_hub_fetch --sha256 <org/name> <file>   the hub's SHA-256 of a large
//                                                file, nothing downloaded
//
// Exits 1 with the hub client's message (the hub's answer included) when a
// file cannot be fetched.
#include <chrono>
#include <cstdio>
#include <memory>
#include <exception>
#include <filesystem>
#include <string>

#include "core/hub.h"
#include "worker/download_progress.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <org/name> <file>...\n", argv[0]);
    return 2;
  }
  if (std::string(argv[1]) == "--sha256") {
    if (argc != 4) return 2;
    try {
      const auto answer = bexlo::download::head_first(bexlo::hub::file_url(argv[2], argv[3]));
      // A redirect carries it as X-Linked-Etag, a direct answer as its ETag.
      const char* name = answer.headers.count("x-linked-etag") ? "x-linked-etag" : "etag";
      auto tag = answer.headers.count(name) ? answer.headers.at(name) : "";
      std::erase(tag, '"');
      if (tag.starts_with("W/")) tag.erase(0, 2);
      if (answer.status >= 400 || tag.size() != 64) {
        std::fprintf(stderr, "the hub answered HTTP %ld for %s of %s without its SHA-256\n", answer.status, argv[3],
                     argv[2]);
        return 1;
      }
      std::printf("%s\n", tag.c_str());
      return 0;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      return 1;
    }
  }
  const std::string repo = argv[1];
  std::filesystem::path folder;
  try {
    for (int i = 2; i < argc; ++i) {
      const std::string file = argv[i];
      bexlo::download::Options options;
      auto last = std::make_shared<std::chrono::steady_clock::time_point>();
      options.on_progress = [file, last](const bexlo::download::Progress& progress) {
        const auto now = std::chrono::steady_clock::now();
        const bool done = progress.total && progress.received == *progress.total;
        if (now - *last < std::chrono::seconds(5) && !done) return;
        *last = now;
        std::fprintf(stderr, "%s\n", bexlo::worker::download_step(file, progress).c_str());
      };
      bexlo::hub::cached_file(repo, file, "main", options);
      folder = bexlo::hub::cache_path(repo, "config.json").parent_path();
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::printf("%s\n", folder.string().c_str());
  return 0;
}
