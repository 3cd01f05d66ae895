// Setting this process's environment, for what reads its settings from there (and the tests that
// give it some). Each system's side is in files_<system>.cpp.
#pragma once

#include <string>

namespace qf {

void SetEnv(const std::string& name, const std::string& value);
void UnsetEnv(const std::string& name);

}  // namespace qf
