#include "host/worker_names.h"

#include <gtest/gtest.h>

namespace bexlo::host {
namespace {

TEST(AllowedWorkers, AreExactlyTheSuitesTools) {
  const std::vector<std::string> expected = {"worker-blur",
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
                                             "worker-whisper"};
  EXPECT_EQ(allowed_workers(), expected);
  for (const auto& name : expected) EXPECT_TRUE(is_allowed_worker(name)) << name;
}

TEST(AllowedWorkers, RefuseEverythingElse) {
  for (const char* name : {"", "worker-", "merge", "Worker-merge", "worker-merge ", " worker-merge", "worker-merge\n",
                           "../worker-merge", "workers/worker-merge", "worker-mergex", "bexlo-orchestrator"}) {
    EXPECT_FALSE(is_allowed_worker(name)) << "\"" << name << "\"";
  }
}

}  // namespace
}  // namespace bexlo::host
