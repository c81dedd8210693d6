// The runtime image recipe of the backend tree: the set-up's package list,
// the environment defaults, and a build context that holds everything the
// recipe reads, down to every source of every program it builds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>

#include "host/core/host.h"
#include "stack_files.h"
#include "testkit/temp_dir.h"

namespace bexlo::stack_testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  std::string word;
  while (in >> word) words.push_back(word);
  return words;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

TEST(RuntimeRecipe, IsTheRepositorysAndInstallsTheSetUpsPackageListOnly) {
  EXPECT_EQ(testkit::read_file(kRecipe), testkit::read_file(kRepository / "deploy/runtime/Dockerfile"));

  // The list the recipe's copy of the set-up installs is the developer's.
  auto ours = run({"bash", (kRepository / "scripts/setup").string(), "--list"});
  auto image = run({"bash", (kSourceCopy / "scripts/setup").string(), "--list"});
  ASSERT_TRUE(ours.ok()) << ours.error;
  ASSERT_TRUE(image.ok()) << image.error;
  EXPECT_EQ(image.output, ours.output);
  const auto packages = lines_of(image.output);
  for (const char* needed : {"build-essential", "cmake", "tesseract-ocr", "tesseract-ocr-eng", "tesseract-ocr-tur"})
    EXPECT_NE(std::find(packages.begin(), packages.end(), needed), packages.end()) << needed;

  const auto instructions = recipe_instructions();
  bool setup_run = false;
  for (const auto& instruction : instructions) {
    EXPECT_EQ(instruction.find("apt-get install"), std::string::npos) << "a package outside the list: " << instruction;
    EXPECT_EQ(instruction.find("apt install"), std::string::npos) << instruction;
    if (starts_with(instruction, "RUN bash /opt/bexlo-setup/setup --packages-only")) setup_run = true;
  }
  EXPECT_TRUE(setup_run);
  EXPECT_NE(std::find(instructions.begin(), instructions.end(),
                      "COPY services/runtime/source/scripts/setup services/runtime/source/scripts/packages.txt "
                      "/opt/bexlo-setup/"),
            instructions.end());

  // One Debian 12 base, the host's default; every later stage grows from
  // the stage that installed the list.
  std::vector<std::string> stages;
  for (const auto& instruction : instructions) {
    if (starts_with(instruction, "ARG BEXLO_RUNTIME_BASE_IMAGE=")) {
      EXPECT_EQ(instruction, std::string("ARG BEXLO_RUNTIME_BASE_IMAGE=") + host::kDefaultRuntimeBaseImage);
    }
    if (!starts_with(instruction, "FROM ")) continue;
    const auto words = words_of(instruction);
    ASSERT_EQ(words.size(), 4u) << instruction;
    ASSERT_EQ(words[2], "AS") << instruction;
    if (stages.empty()) {
      EXPECT_EQ(words[1], "${BEXLO_RUNTIME_BASE_IMAGE}");
    } else {
      EXPECT_NE(std::find(stages.begin(), stages.end(), words[1]), stages.end()) << instruction;
    }
    stages.push_back(words[3]);
  }
  EXPECT_EQ(stages, (std::vector<std::string>{"system", "engines", "build", "runtime"}));
  EXPECT_TRUE(starts_with(host::kDefaultRuntimeBaseImage, "docker.io/library/debian:12"));
}

TEST(RuntimeRecipe, WorkerDefaultsAndTheRecognisersSmokeTest) {
  std::map<std::string, std::string> environment;
  std::string last_workdir, user;
  bool after_runtime = false, smoke = false, engines_in_stage = false;
  for (const auto& instruction : recipe_instructions()) {
    if (starts_with(instruction, "FROM ")) after_runtime = instruction.ends_with(" AS runtime");
    if (starts_with(instruction, "USER ")) user = instruction.substr(5);
    if (starts_with(instruction, "WORKDIR ")) last_workdir = instruction.substr(8);
    if (instruction.find("BEXLO_DEPS_CACHE=/opt/bexlo-deps") != std::string::npos &&
        instruction.find("BEXLO_BUILD_JOBS=2") != std::string::npos)
      engines_in_stage = true;
    if (after_runtime &&
        instruction.find("/opt/bexlo-whisper/bin/whisper-server --help >/dev/null") != std::string::npos)
      smoke = true;
    if (after_runtime && starts_with(instruction, "ENV "))
      for (const auto& word : words_of(instruction.substr(4))) {
        auto equals = word.find('=');
        if (equals != std::string::npos) environment[word.substr(0, equals)] = word.substr(equals + 1);
      }
  }
  EXPECT_EQ(user, "root");
  EXPECT_EQ(last_workdir, "/app");
  EXPECT_TRUE(smoke) << "the image build fails when the recogniser cannot start";
  EXPECT_TRUE(engines_in_stage) << "the engines' cache inside the stage, two compile jobs";
  for (const auto& [name, value] : std::map<std::string, std::string>{{"WORKER_IDLE_TIMEOUT", "60"},
                                                                      {"BEXLO_CPU_THREADS", "4"},
                                                                      {"OMP_NUM_THREADS", "4"},
                                                                      {"MKL_NUM_THREADS", "4"},
                                                                      {"OPENBLAS_NUM_THREADS", "4"},
                                                                      {"BEXLO_WHISPER_BIN", "/opt/bexlo-whisper/bin"},
                                                                      // whisper-cli's working folder must exist
                                                                      {"BEXLO_WHISPER_DIR", "/opt/bexlo-whisper"},
                                                                      {"BEXLO_SPEECH_MODELS", "/opt/bexlo-models"}})
    EXPECT_EQ(environment[name], value) << name;
  EXPECT_TRUE(starts_with(environment["PATH"], "/opt/bexlo/bin:")) << environment["PATH"];
}

// The host builds with the backend directory as context: every file the
// recipe copies in must be in the tree, and the builder's ignore file must
// keep it.
TEST(RuntimeRecipe, ReadsOnlyWhatTheTreeCarries) {
  std::size_t copies = 0;
  for (const auto& instruction : recipe_instructions()) {
    if (!starts_with(instruction, "COPY ") || instruction.find("--from=") != std::string::npos) continue;
    auto words = words_of(instruction);
    ASSERT_GE(words.size(), 3u) << instruction;
    for (std::size_t i = 1; i + 1 < words.size(); ++i) {
      ++copies;
      EXPECT_TRUE(fs::exists(kTree / words[i])) << words[i];
      EXPECT_TRUE(starts_with(words[i], "services/runtime/source")) << words[i] << " is outside the ignore file's keep";
    }
  }
  EXPECT_GE(copies, 3u);
  EXPECT_EQ(testkit::read_file(kTree / "services/runtime/Dockerfile.dockerignore"),
            testkit::read_file(kRepository / "deploy/runtime/Dockerfile.dockerignore"));
  const auto ignore = lines_of(testkit::read_file(kTree / "services/runtime/Dockerfile.dockerignore"));
  EXPECT_NE(std::find(ignore.begin(), ignore.end(), "!services/runtime/source"), ignore.end());
}

// The source copy configures as the recipe configures it, and every input
// of the programs the image installs is in it.
TEST(RuntimeRecipe, SourceCopyConfiguresWithEveryInputOfThePrograms) {
  testkit::TempDir build{"bexlo-image-build"};
  auto configured = run({"cmake", "-S", kSourceCopy.string(), "-B", build.path().string(), "-G", "Ninja",
                         "-DCMAKE_BUILD_TYPE=Release", "-DBEXLO_TESTS=OFF", "-DBEXLO_BENCH=OFF",
                         "-DBEXLO_LLAMA_ROOT=" BEXLO_LLAMA_ROOT, "-DBEXLO_WHISPER_ROOT=" BEXLO_WHISPER_ROOT},
                        {}, std::nullopt, true);
  ASSERT_TRUE(configured.ok()) << configured.output;
  auto inputs = run({"ninja", "-C", build.path().string(), "-t", "inputs", "bexlo_runtime_programs"}, {}, std::nullopt);
  ASSERT_TRUE(inputs.ok()) << inputs.error << "\n" << inputs.output;
  const std::string copy = kSourceCopy.string() + "/";
  std::size_t sources = 0;
  for (const auto& line : lines_of(inputs.output)) {
    if (!starts_with(line, copy)) continue;
    ++sources;
    EXPECT_TRUE(fs::is_regular_file(line)) << line;
  }
  EXPECT_GT(sources, 100u) << inputs.output;
  EXPECT_THAT(inputs.output, HasSubstr(copy + "src/orchestrator/main.cpp"));

  // The programs it installs are the build's manifest.
  auto manifest = testkit::read_file(build / "runtime-programs.txt");
  EXPECT_EQ(manifest, testkit::read_file(BEXLO_RUNTIME_PROGRAMS_FILE));
}

}  // namespace
}  // namespace bexlo::stack_testing
