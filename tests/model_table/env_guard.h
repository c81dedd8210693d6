/*
 * Changes environment variables for the life of an object and puts the earlier values back in its
 * destructor. Before a change, the old state is saved by name, with an empty optional for a
 * variable that was not set, so that it is unset again instead of left blank.
 */
#pragma once
// Environment settings for one test, put back as they were afterwards.
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace bexlo::testing_env {

class EnvGuard {
 public:
  EnvGuard() = default;
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }

 private:
  void remember(const std::string& name) {
    // The first save wins: after two set() calls on one name, the value from before the first is
    // restored.
    if (saved_.count(name)) return;
    const char* old = std::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace bexlo::testing_env
