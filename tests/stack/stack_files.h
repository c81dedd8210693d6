#pragma once
// The stack's files as the build assembles them into the backend tree, and
// the programs that read them: Debian's docker-compose and podman-compose,
// and python3's YAML reader to turn what they print into JSON.
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/process.h"

namespace bexlo::stack_testing {

inline const std::filesystem::path kTree = BEXLO_BACKEND_TREE_DIR;
inline const std::filesystem::path kCompose = kTree / "docker-compose.yml";
inline const std::filesystem::path kRecipe = kTree / "services/runtime/Dockerfile";
inline const std::filesystem::path kSourceCopy = kTree / "services/runtime/source";
inline const std::filesystem::path kRepository = BEXLO_SOURCE_DIR;

// Runs `argv` to its end within five minutes; standard output only unless
// `combined`.
process::Result run(std::vector<std::string> argv, std::map<std::string, std::optional<std::string>> env = {},
                    std::optional<std::string> stdin_data = std::nullopt, bool combined = false);

// A YAML document as JSON (python3 with PyYAML); throws when it is not YAML.
Json yaml_to_json(const std::string& yaml);

// The compose file as docker-compose resolves it (`config`), with or
// without the profile "ondemand"; throws when docker-compose refuses it.
Json resolved_compose(bool ondemand, std::map<std::string, std::optional<std::string>> env = {});

// The names in the build's manifest of the runtime image's programs.
std::set<std::string> runtime_programs();

// Lines of the recipe with continuation lines joined and comments dropped.
std::vector<std::string> recipe_instructions();

}  // namespace bexlo::stack_testing
