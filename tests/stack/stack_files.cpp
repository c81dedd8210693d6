#include "stack_files.h"

#include <chrono>
#include <sstream>
#include <stdexcept>

#include "testkit/temp_dir.h"

namespace bexlo::stack_testing {

using namespace std::chrono_literals;

process::Result run(std::vector<std::string> argv, std::map<std::string, std::optional<std::string>> env,
                    std::optional<std::string> stdin_data, bool combined) {
  process::Command command;
  command.argv = std::move(argv);
  command.env = std::move(env);
  command.stdin_data = std::move(stdin_data);
  command.output = combined ? process::Output::Combined : process::Output::Stdout;
  // A guard only: configuring the whole project takes most of a minute on a
  // machine whose cores are all busy.
  command.time_limit = 300s;
  return process::run(command);
}

Json yaml_to_json(const std::string& yaml) {
  auto converted = run({"python3", "-c", "import json, sys, yaml; json.dump(yaml.safe_load(sys.stdin), sys.stdout)"},
                       {}, yaml, true);
  if (!converted.ok()) throw std::runtime_error("not YAML: " + converted.output);
  return Json::parse(converted.output);
}

Json resolved_compose(bool ondemand, std::map<std::string, std::optional<std::string>> env) {
  std::vector<std::string> argv{"docker-compose", "-p", "backend", "-f", kCompose.string()};
  if (ondemand) argv.insert(argv.end(), {"--profile", "ondemand"});
  argv.push_back("config");
  auto config = run(argv, std::move(env));
  if (!config.ok()) throw std::runtime_error("docker-compose config: " + config.error + "\n" + config.output);
  return yaml_to_json(config.output);
}

std::set<std::string> runtime_programs() {
  std::set<std::string> names;
  std::istringstream lines(testkit::read_file(BEXLO_RUNTIME_PROGRAMS_FILE));
  std::string line;
  while (std::getline(lines, line))
    if (!line.empty()) names.insert(line);
  return names;
}

std::vector<std::string> recipe_instructions() {
  std::vector<std::string> instructions;
  std::istringstream lines(testkit::read_file(kRecipe));
  std::string line, current;
  while (std::getline(lines, line)) {
    const auto start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    line = line.substr(start);
    const bool continued = !line.empty() && line.back() == '\\';
    if (continued) line.pop_back();
    current += (current.empty() ? "" : " ") + line;
    if (!continued) {
      instructions.push_back(current);
      current.clear();
    }
  }
  if (!current.empty()) instructions.push_back(current);
  return instructions;
}

}  // namespace bexlo::stack_testing
