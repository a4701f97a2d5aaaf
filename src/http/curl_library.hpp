#pragma once
// libcurl, loaded when the network is first used. The program does not link
// libcurl: start-up, `--version`, `--help` and the prompt never pay for
// loading it and its dependencies. The first call of `curl_library()` opens
// the shared library, resolves the few functions the HTTP layer calls into one
// table and initialises libcurl; every later call returns the same table.
//
// Only the HTTP layer (src/http) and the chat transport built on it call
// through this table; everything else speaks HTTP through http::HttpClient.
//
// Thread-safety: loading happens once, guarded by a function-local static;
// the table is immutable afterwards and may be used from any thread (libcurl's
// own rules for handles still apply). A library that cannot be loaded gives
// the same error on every call.
#include <curl/curl.h>

#include "util/error.hpp"

namespace brenwick::http {

// The shared library opened, by its run-time name.
inline constexpr const char* kCurlLibraryName = "libcurl.so.4";

struct CurlLibrary {
    CURL* (*easy_init)();
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
    CURLcode (*easy_perform)(CURL*);
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
    void (*easy_cleanup)(CURL*);
    const char* (*easy_strerror)(CURLcode);
    curl_slist* (*slist_append)(curl_slist*, const char*);
    void (*slist_free_all)(curl_slist*);
    CURLSH* (*share_init)();
    CURLSHcode (*share_setopt)(CURLSH*, CURLSHoption, ...);
    CURLSHcode (*share_cleanup)(CURLSH*);
    CURLM* (*multi_init)();
    CURLMcode (*multi_setopt)(CURLM*, CURLMoption, ...);
    CURLMcode (*multi_add_handle)(CURLM*, CURL*);
    CURLMcode (*multi_remove_handle)(CURLM*, CURL*);
    CURLMcode (*multi_perform)(CURLM*, int*);
    CURLMsg* (*multi_info_read)(CURLM*, int*);
    CURLMcode (*multi_poll)(CURLM*, curl_waitfd[], unsigned int, int, int*);
    CURLMcode (*multi_wakeup)(CURLM*);
    CURLMcode (*multi_cleanup)(CURLM*);
};

// The loaded library, or why it could not be loaded ("The network library
// libcurl.so.4 could not be loaded: …", kind NotFound).
Result<const CurlLibrary*> curl_library();

}  // namespace brenwick::http
