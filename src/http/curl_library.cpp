/*
 * Fills one static table with libcurl's entry points at run time and hands out a pointer to it.
 * The steps depend on each other: the library is opened, each symbol is looked up, the lookups are
 * checked as a whole, and only then is libcurl initialised. Failure at a step returns an error in
 * place of the table, and the public function keeps whichever result came first.
 */
#include "http/curl_library.hpp"

#include <fmt/format.h>

#include "platform/shared_library.hpp"

namespace brenwick::http {
namespace {

Result<const CurlLibrary*> load() {
    auto handle = platform::SharedLibrary::open(kCurlLibraryName);
    if (!handle) {
        return fail(ErrorKind::NotFound, fmt::format("The network library {} could not be loaded: {}", kCurlLibraryName,
                                                     handle.error().message()));
    }
    // Static, because callers keep the returned pointer long after this function has ended.
    static CurlLibrary lib{};
    // All lookups share this string and it is tested once after the last of them, so no libcurl
    // function is called through a partly filled table.
    std::string missing;
    // Kept out of the table since it is needed only here, once.
    CURLcode (*global_init)(long) = nullptr;
    handle->resolve("curl_global_init", global_init, missing);
    handle->resolve("curl_easy_init", lib.easy_init, missing);
    handle->resolve("curl_easy_setopt", lib.easy_setopt, missing);
    handle->resolve("curl_easy_perform", lib.easy_perform, missing);
    handle->resolve("curl_easy_getinfo", lib.easy_getinfo, missing);
    handle->resolve("curl_easy_cleanup", lib.easy_cleanup, missing);
    handle->resolve("curl_easy_strerror", lib.easy_strerror, missing);
    handle->resolve("curl_slist_append", lib.slist_append, missing);
    handle->resolve("curl_slist_free_all", lib.slist_free_all, missing);
    handle->resolve("curl_share_init", lib.share_init, missing);
    handle->resolve("curl_share_setopt", lib.share_setopt, missing);
    handle->resolve("curl_share_cleanup", lib.share_cleanup, missing);
    handle->resolve("curl_multi_init", lib.multi_init, missing);
    handle->resolve("curl_multi_setopt", lib.multi_setopt, missing);
    handle->resolve("curl_multi_add_handle", lib.multi_add_handle, missing);
    handle->resolve("curl_multi_remove_handle", lib.multi_remove_handle, missing);
    handle->resolve("curl_multi_perform", lib.multi_perform, missing);
    handle->resolve("curl_multi_info_read", lib.multi_info_read, missing);
    handle->resolve("curl_multi_poll", lib.multi_poll, missing);
    handle->resolve("curl_multi_wakeup", lib.multi_wakeup, missing);
    handle->resolve("curl_multi_cleanup", lib.multi_cleanup, missing);
    if (!missing.empty())
        return fail(ErrorKind::NotFound, fmt::format("The network library {} could not be loaded: it lacks {}",
                                                     kCurlLibraryName, missing));
    // libcurl wants its global set-up done before other calls. Running it inside the caller's
    // static initialiser means no second thread can enter it at the same time.
    if (global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
        return fail(fmt::format("The network library {} failed to initialise", kCurlLibraryName));
    return &lib;
}

}  // namespace

Result<const CurlLibrary*> curl_library() {
    // A failure is stored as well, so a library installed while the program runs is not picked up
    // until the next start.
    static const Result<const CurlLibrary*> loaded = load();
    return loaded;
}

}  // namespace brenwick::http
