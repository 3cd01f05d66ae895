// Small things each system does its own way (their sides are in files_<system>.cpp).
#pragma once

#include <string>

namespace qf {

// This process's environment, for what reads its settings from there (and the tests that give
// it some).
void SetEnv(const std::string& name, const std::string& value);
void UnsetEnv(const std::string& name);

// The system's number for the calling thread, as its tools show it.
long ThreadID();

}  // namespace qf
