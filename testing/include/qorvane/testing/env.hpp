#pragma once
// Sets or unsets an environment variable for the life of the object and
// puts the previous state back afterwards.

#include <optional>
#include <string>

namespace qorvane::testing {

class ScopedEnv {
 public:
  // `value` none unsets the variable.
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace qorvane::testing
