#include "platform/core/result.hpp"
