// The compose file of the backend tree: accepted by docker-compose and
// podman-compose, and shaped as the host, the orchestrator and the workers
// rely on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <sstream>

#include "core/task_table.h"
#include "host/core/host.h"
#include "host/worker_names.h"
#include "stack_files.h"
#include "testkit/temp_dir.h"

namespace bexlo::stack_testing {
namespace {

namespace fs = std::filesystem;

const char kRuntimeImage[] = "localhost/bexlo-runtime:fixed";
const char kLive[] = "worker-live-transcription";
const char kQueueAddress[] = "redis://redis:6379/0";
const char kSpeechModels[] = "services/live_transcription_native/whisper.cpp/models";

struct Mount {
  std::string source, target, mode;
  bool operator==(const Mount&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Mount& m) {
  return out << m.source << ":" << m.target << ":" << m.mode;
}

Mount mount_of(const std::string& text) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, ':')) parts.push_back(part);
  parts.resize(3);
  return {parts[0], parts[1], parts[2]};
}

std::vector<Mount> mounts_of(const Json& service) {
  std::vector<Mount> mounts;
  for (const auto& volume : service.value("volumes", Json::array()))
    mounts.push_back(mount_of(volume.get<std::string>()));
  return mounts;
}

// The working folder mount: the backend directory's folder at /worker_code,
// shared-relabelled.
Mount work_mount(const std::string& folder) { return {(kTree / folder).string(), "/worker_code", "z"}; }

std::vector<Mount> common_worker_volumes() {
  return {{"shared-data", "/app/shared-data", "rw"},
          {"user-packages", "/root/.local", "rw"},
          {"models-huggingface", "/root/.cache/huggingface", "rw"}};
}

// The extra volumes of each tool worker beyond the common ones.
std::vector<Mount> extra_volumes(const std::string& worker) {
  const Mount speech{(kTree / kSpeechModels).string(), "/opt/bexlo-models", "ro"};
  if (worker == "worker-blur") return {{"models-detection", "/root/.config/Ultralytics", "rw"}};
  if (worker == "worker-image-edit") return {{"models-u2net", "/root/.u2net", "rw"}};
  if (worker == "worker-inpaint") return {{"models-torch", "/root/.cache/torch", "rw"}};
  if (worker == "worker-whisper" || worker == "worker-video-translate") return {speech};
  if (worker == "worker-upscale") return {{"models-detection", "/root/.config/Ultralytics", "rw"}};
  if (worker == "worker-models")
    return {{"models-detection", "/root/.config/Ultralytics", "rw"},
            {"models-u2net", "/root/.u2net", "rw"},
            {"models-torch", "/root/.cache/torch", "rw"},
            {(kTree / kSpeechModels).string(), "/app/live/whisper.cpp/models", "z"}};
  return {};
}

// The one queue the task table routes to `worker`.
std::set<std::string> queues_of(const std::string& worker) {
  std::set<std::string> queues;
  for (const auto& route : tasks::task_table())
    if (route.worker == worker) queues.insert(std::string(route.queue));
  return queues;
}

std::set<std::string> keys_of(const Json& object) {
  std::set<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.insert(key);
  return keys;
}

TEST(ComposeFile, DockerComposeAcceptsItAndAPlainUpStartsOnlyTheBase) {
  for (bool ondemand : {false, true}) {
    std::vector<std::string> argv{"docker-compose", "-p", "backend", "-f", kCompose.string()};
    if (ondemand) argv.insert(argv.end(), {"--profile", "ondemand"});
    argv.insert(argv.end(), {"config", "-q"});
    auto checked = run(argv, {}, std::nullopt, true);
    EXPECT_TRUE(checked.ok()) << checked.error << "\n" << checked.output;
  }
  // The Compose specification's form: no version key.
  const auto raw = yaml_to_json(testkit::read_file(kCompose));
  for (const auto& key : keys_of(raw))
    EXPECT_TRUE(key == "services" || key == "volumes" || key == "networks" || key.rfind("x-", 0) == 0) << key;

  std::set<std::string> without_profile;
  const auto plain = resolved_compose(false);
  for (const auto& [name, service] : plain["services"].items())
    if (!service.contains("profiles")) without_profile.insert(name);
  EXPECT_EQ(without_profile, (std::set<std::string>{"orchestrator", "redis"}));
}

TEST(ComposeFile, EveryAllowedWorkerRunsOnItsQueueWithItsVolumes) {
  const auto services = resolved_compose(true)["services"];
  std::set<std::string> expected{"orchestrator", "redis"};
  for (const auto& worker : host::allowed_workers()) expected.insert(worker);
  EXPECT_EQ(keys_of(services), expected);

  for (const auto& worker : host::allowed_workers()) {
    SCOPED_TRACE(worker);
    ASSERT_TRUE(services.contains(worker));
    const auto& service = services[worker];
    EXPECT_EQ(service.value("image", ""), kRuntimeImage);
    EXPECT_EQ(service.value("profiles", Json::array()), Json::array({"ondemand"}));
    EXPECT_EQ(service.value("working_dir", ""), "/worker_code");
    EXPECT_FALSE(service.contains("restart"));
    const auto mounts = mounts_of(service);
    ASSERT_FALSE(mounts.empty());
    if (worker == kLive) {
      EXPECT_EQ(service.value("command", Json()), Json::array({"bexlo-live", "--port", "8189"}));
      EXPECT_EQ(service.value("ports", Json()), Json::array({"127.0.0.1:8189:8189/tcp"}));
      // Its two settings: listening beyond the container's loopback, which
      // the published port needs, and that this port is the host's loopback
      // only (the single-operator mode holds only then).
      EXPECT_EQ(service.value("environment", Json()),
                Json({{"BEXLO_LIVE_LOOPBACK_PUBLISHED", "1"}, {"BEXLO_LIVE_WEB_HOST", "0.0.0.0"}}));
      EXPECT_FALSE(service.contains("depends_on"));
      auto wanted = common_worker_volumes();
      wanted.insert(wanted.begin(), work_mount("services/live_transcription_native"));
      EXPECT_EQ(mounts, wanted);
      continue;
    }
    EXPECT_EQ(service.value("command", Json()), Json::array({worker}));
    EXPECT_FALSE(service.contains("ports"));
    EXPECT_TRUE(service.value("depends_on", Json::object()).contains("redis"));
    const auto environment = service.value("environment", Json::object());
    EXPECT_EQ(environment.value("TASK_BROKER_URL", ""), kQueueAddress);
    EXPECT_EQ(environment.value("TASK_RESULT_URL", ""), kQueueAddress);
    const auto queues = queues_of(worker);
    ASSERT_EQ(queues.size(), 1u);
    EXPECT_EQ(environment.value("WORKER_QUEUE", ""), *queues.begin());
    // The detector's downloads go where its volume is mounted.
    if (worker == "worker-blur" || worker == "worker-models" || worker == "worker-upscale") {
      EXPECT_EQ(environment.value("BEXLO_TOOL_MODELS", ""), "/root/.config/Ultralytics");
    }

    // Its tool folder, the common volumes, then the extras of its row.
    EXPECT_EQ(mounts[0].target, "/worker_code");
    EXPECT_EQ(mounts[0].mode, "z");
    EXPECT_EQ(fs::path(mounts[0].source).parent_path(), kTree / "services");
    std::vector<Mount> rest(mounts.begin() + 1, mounts.end());
    auto wanted = common_worker_volumes();
    for (const auto& extra : extra_volumes(worker)) wanted.push_back(extra);
    EXPECT_EQ(rest, wanted);
  }
}

TEST(ComposeFile, OrchestratorAndRedis) {
  const auto services = resolved_compose(false)["services"];
  const auto& orchestrator = services["orchestrator"];
  EXPECT_EQ(orchestrator.value("image", ""), kRuntimeImage);
  EXPECT_EQ(orchestrator.value("command", Json()), Json::array({"bexlo-orchestrator"}));
  EXPECT_EQ(orchestrator.value("restart", ""), "on-failure:3");
  EXPECT_TRUE(orchestrator.value("depends_on", Json::object()).contains("redis"));
  EXPECT_EQ(orchestrator["environment"],
            (Json{{"BEXLO_LIVE_ROOT", "/app/live"},
                  {"BEXLO_TOOL_MODELS", "/root/.config/Ultralytics"},
                  {"TASK_BROKER_URL", kQueueAddress},
                  {"TASK_RESULT_URL", kQueueAddress}}));
  EXPECT_EQ(orchestrator.value("ports", Json()), Json::array({"127.0.0.1:8188:8000/tcp"}));
  // The Models view sees the models where the workers keep them.
  EXPECT_EQ(mounts_of(orchestrator),
            (std::vector<Mount>{{"shared-data", "/app/shared-data", "rw"},
                                {(kTree / "frontend").string(), "/app/frontend", "rw"},
                                {"models-huggingface", "/root/.cache/huggingface", "rw"},
                                {"models-detection", "/root/.config/Ultralytics", "rw"},
                                {"models-u2net", "/root/.u2net", "rw"},
                                {"models-torch", "/root/.cache/torch", "rw"},
                                {(kTree / kSpeechModels).string(), "/opt/bexlo-models", "z"},
                                {(kTree / kSpeechModels).string(), "/app/live/whisper.cpp/models", "z"}}));

  // Redis as its image starts it, reachable inside the stack's network only.
  const auto& redis = services["redis"];
  EXPECT_EQ(keys_of(redis), std::set<std::string>{"image"});
  EXPECT_EQ(redis.value("image", ""), host::kDefaultRedisImage) << "the host pulls the same reference";

  // Pinned by digest through the setting.
  const std::string pinned = "docker.io/library/redis@sha256:" + std::string(64, 'c');
  EXPECT_EQ(resolved_compose(false, {{"BEXLO_REDIS_IMAGE", pinned}})["services"]["redis"]["image"], pinned);
}

TEST(ComposeFile, NoPublishedPortButTheTwoOnLoopback) {
  std::vector<std::string> published;
  const auto config = resolved_compose(true);
  for (const auto& [name, service] : config["services"].items())
    for (const auto& port : service.value("ports", Json::array()))
      published.push_back(name + " " + port.get<std::string>());
  std::sort(published.begin(), published.end());
  EXPECT_EQ(published, (std::vector<std::string>{"orchestrator 127.0.0.1:8188:8000/tcp",
                                                 "worker-live-transcription 127.0.0.1:8189:8189/tcp"}));
}

TEST(ComposeFile, VolumesAndTheNetworkKeepTheirNames) {
  const auto config = resolved_compose(true);
  const auto& volumes = config["volumes"];
  EXPECT_EQ(keys_of(volumes), (std::set<std::string>{"models-detection", "models-huggingface", "models-torch",
                                                     "models-u2net", "shared-data", "user-packages"}));
  for (const auto& [name, volume] : volumes.items()) {
    if (name == "models-huggingface") {
      EXPECT_EQ(volume.value("name", ""), "backend_huggingface-cache");
    } else {
      EXPECT_TRUE(volume.is_null() || !volume.contains("name")) << name << " keeps the project's default name";
    }
  }
  EXPECT_EQ(config["networks"], (Json{{"default", {{"driver", "bridge"}, {"name", "backend_default"}}}}));
}

// Debian 12's podman-compose (1.0.3) has no configuration-only mode; its
// dry run prints the engine commands of an `up` without running them,
// asking the engine only whether the network and volumes exist, which a
// stand-in program answers. That version knows no profiles, so its `up`
// names every service.
TEST(ComposeFile, PodmanComposeReadsIt) {
  testkit::TempDir dir{"bexlo-podman-compose"};
  const auto engine = dir / "podman";
  testkit::write_file(engine, "#!/bin/sh\nexit 0\n");
  ::chmod(engine.c_str(), 0755);
  // A copy: even a dry run makes the folders of missing bind mounts.
  const auto compose = dir / "docker-compose.yml";
  fs::copy_file(kCompose, compose);
  auto dry = run({"podman-compose", "--dry-run", "--podman-path", engine.string(), "-p", "backend", "-f",
                  compose.string(), "up", "-d"},
                 {}, std::nullopt, true);
  ASSERT_TRUE(dry.ok()) << dry.error << "\n" << dry.output;

  std::map<std::string, std::string> runs;  // service -> its `run` command line
  std::istringstream lines(dry.output);
  std::string line;
  const std::string label = "com.docker.compose.service=";
  while (std::getline(lines, line)) {
    if (line.rfind(engine.string() + " run ", 0) != 0) continue;
    auto at = line.find(label);
    ASSERT_NE(at, std::string::npos) << line;
    auto end = line.find(' ', at);
    runs[line.substr(at + label.size(), end - at - label.size())] = line;
  }
  std::set<std::string> expected{"orchestrator", "redis"};
  for (const auto& worker : host::allowed_workers()) expected.insert(worker);
  std::set<std::string> started;
  for (const auto& [name, command] : runs) started.insert(name);
  EXPECT_EQ(started, expected);

  using ::testing::HasSubstr;
  using ::testing::Not;
  for (const auto& [name, command] : runs) {
    SCOPED_TRACE(name);
    EXPECT_THAT(command, HasSubstr("--label com.docker.compose.project=backend "));
    EXPECT_THAT(command, HasSubstr("--net backend_default "));
    if (name == "orchestrator") {
      EXPECT_THAT(command, HasSubstr(" -p 127.0.0.1:8188:8000 "));
      EXPECT_THAT(command, HasSubstr(" --restart on-failure:3 "));
    } else if (name == kLive) {
      EXPECT_THAT(command, HasSubstr(" -p 127.0.0.1:8189:8189 "));
    } else {
      EXPECT_THAT(command, Not(HasSubstr(" -p ")));
    }
    if (name != "orchestrator" && name != "redis") {
      EXPECT_THAT(command, HasSubstr(" -v backend_huggingface-cache:/root/.cache/huggingface "));
      EXPECT_THAT(command, HasSubstr(" -w /worker_code "));
    }
  }
  EXPECT_THAT(runs["worker-whisper"], HasSubstr(":/opt/bexlo-models:ro "));
  EXPECT_THAT(runs["worker-ocr"], HasSubstr(" -e WORKER_QUEUE=ocr_q "));
}

// Whatever the stack starts is made by the build: each command's program is
// in the build's manifest of the runtime image, and each worker's working
// folder is in the backend tree. Programs and folders of tools that are
// still being written show up here by name.
TEST(StackPrograms, EveryServiceRunsWhatTheBuildMakes) {
  const auto programs = runtime_programs();
  ASSERT_TRUE(programs.count("bexlo-orchestrator")) << "the manifest lists the orchestrator";
  std::set<std::string> missing_programs, missing_folders;
  const auto config = resolved_compose(true);
  for (const auto& [name, service] : config["services"].items()) {
    if (name == "redis") continue;
    const auto command = service.value("command", Json::array());
    ASSERT_FALSE(command.empty()) << name;
    if (!programs.count(command[0].get<std::string>())) missing_programs.insert(command[0].get<std::string>());
    const auto mounts = mounts_of(service);
    for (const auto& mount : mounts)
      if (mount.target == "/worker_code" && !fs::is_directory(mount.source)) missing_folders.insert(mount.source);
  }
  // The recipe's own references to our programs.
  for (const auto& instruction : recipe_instructions()) {
    const std::string prefix = "/opt/bexlo/bin/";
    for (auto at = instruction.find(prefix); at != std::string::npos; at = instruction.find(prefix, at + 1)) {
      auto end = instruction.find_first_of(" \t\"'", at);
      auto program = instruction.substr(at + prefix.size(), end - at - prefix.size());
      if (!programs.count(program)) missing_programs.insert(program);
    }
  }
  EXPECT_TRUE(missing_programs.empty()) << ::testing::PrintToString(missing_programs);
  EXPECT_TRUE(missing_folders.empty()) << ::testing::PrintToString(missing_folders);
}

}  // namespace
}  // namespace bexlo::stack_testing
