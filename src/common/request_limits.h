// What the service accepts from a request, shared with the client so that
// it can refuse the same input before sending it.
#pragma once

#include <cstddef>

#include "common/shared_constants.h"  // max_request_body

inline constexpr const char* body_too_large_message = "request body too large";
