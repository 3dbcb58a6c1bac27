// zurera-desktop: the peer core and its dashboard in a desktop window.
#include <string>
#include <vector>

#include "desktop/src/lib.hpp"
#include "platform/core/heap_trim.hpp"

int main(int argc, char** argv) {
  // The buffers of a large reply go back to the system when it is done.
  zurera::platform::core::map_large_blocks_apart();
  return zurera::desktop::run_shell(std::vector<std::string>(argv, argv + argc));
}
