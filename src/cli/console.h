// The console program: the run's stages and the exact text it prints, over the core library.
#pragma once

#include <string>
#include <vector>

namespace capsiphon {

// The whole run, from the banner (or the answer to an option) to the exit code.
// `arguments` as process::arguments gives it.
int run(const std::vector<std::string>& arguments);

}  // namespace capsiphon
