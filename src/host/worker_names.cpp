#include "host/worker_names.h"

#include <algorithm>

namespace bexlo::host {

const std::vector<std::string>& allowed_workers() {
  static const std::vector<std::string> names = {
      "worker-blur",
      "worker-compress",
      "worker-content-tracker",
      "worker-excel",
      "worker-image-edit",
      "worker-inpaint",
      "worker-kvkk",
      "worker-live-transcription",
      "worker-logo-watermark",
      "worker-md2word",
      "worker-merge",
      "worker-models",
      "worker-ocr",
      "worker-pdf2word",
      "worker-ppt2pdf",
      "worker-split",
      "worker-summarize",
      "worker-table-generator",
      "worker-translate",
      "worker-tts",
      "worker-upscale",
      "worker-video-compress",
      "worker-video-translate",
      "worker-vision",
      "worker-webp",
      "worker-whisper",
  };
  return names;
}

bool is_allowed_worker(std::string_view name) {
  const auto& names = allowed_workers();
  return std::binary_search(names.begin(), names.end(), name);
}

}  // namespace bexlo::host
