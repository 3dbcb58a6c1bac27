#include "peer_core/version.hpp"
