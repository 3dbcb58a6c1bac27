// coroutine_check FILE... | @LIST: prints the g++ 12 coroutine pitfalls of
// the C++ files (LIST holds one path a line) as "path:line: message" and
// exits with 1 when it found any, 2 when a file could not be read.
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "cmake/coroutine_check/coroutine_check.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (!arg.starts_with("@")) {
      paths.push_back(arg);
      continue;
    }
    std::ifstream list(arg.substr(1));
    if (!list) {
      std::cerr << "coroutine_check: cannot read " << arg.substr(1) << "\n";
      return 2;
    }
    for (std::string line; std::getline(list, line);) {
      if (!line.empty()) paths.push_back(line);
    }
  }
  int found = 0;
  for (const std::string& path : paths) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
      std::cerr << "coroutine_check: cannot read " << path << "\n";
      return 2;
    }
    const std::string source((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    for (const auto& finding : zurera::coroutine_check::find_pitfalls(source)) {
      std::cerr << path << ":" << finding.line << ": " << finding.message << " [" << finding.rule << "]\n";
      ++found;
    }
  }
  if (found > 0) {
    std::cerr << "coroutine_check: " << found
              << " g++ 12 coroutine pitfall(s); see docs/architecture.md, \"Compiler pitfalls (g++ 12)\"\n";
    return 1;
  }
  return 0;
}
