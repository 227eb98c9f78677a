// Owners of the HTTP library's handles.
#pragma once

#include <curl/curl.h>

#include "common/c_holder.h"

using curl_holder = c_holder<CURL, curl_easy_cleanup>;
using curl_list_holder = c_holder<curl_slist, curl_slist_free_all>;
