// zurera-desktop: the peer core and its dashboard in a desktop window.
#include <string>
#include <vector>

#include "desktop/src/lib.hpp"

int main(int argc, char** argv) {
  return zurera::desktop::run_shell(std::vector<std::string>(argv, argv + argc));
}
