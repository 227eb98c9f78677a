// The owner of a JSON value, for the service and the client alike.
#pragma once

#include <jansson.h>

#include "common/c_holder.h"

// json_decref is static inline in jansson.h: one wrapper, one holder type.
inline void json_release(json_t* value) { json_decref(value); }
using json_holder = c_holder<json_t, json_release>;
