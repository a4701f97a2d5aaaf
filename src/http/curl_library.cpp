#include "http/curl_library.hpp"

#include <dlfcn.h>

#include <fmt/format.h>

namespace brenwick::http {
namespace {

// Resolves `name` into `slot`; false (with the reason kept) when it is missing.
template <typename Fn>
bool resolve(void* handle, const char* name, Fn& slot, std::string& missing) {
    void* symbol = ::dlsym(handle, name);
    if (!symbol) {
        if (missing.empty()) missing = name;
        return false;
    }
    slot = reinterpret_cast<Fn>(symbol);
    return true;
}

Result<const CurlLibrary*> load() {
    // The handle is never closed: libcurl keeps global state for the life of
    // the process.
    void* handle = ::dlopen(kCurlLibraryName, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        return fail(ErrorKind::NotFound, fmt::format("The network library {} could not be loaded: {}", kCurlLibraryName,
                                                     why ? why : "unknown reason"));
    }
    static CurlLibrary lib{};
    std::string missing;
    CURLcode (*global_init)(long) = nullptr;
    resolve(handle, "curl_global_init", global_init, missing);
    resolve(handle, "curl_easy_init", lib.easy_init, missing);
    resolve(handle, "curl_easy_setopt", lib.easy_setopt, missing);
    resolve(handle, "curl_easy_perform", lib.easy_perform, missing);
    resolve(handle, "curl_easy_getinfo", lib.easy_getinfo, missing);
    resolve(handle, "curl_easy_cleanup", lib.easy_cleanup, missing);
    resolve(handle, "curl_easy_strerror", lib.easy_strerror, missing);
    resolve(handle, "curl_slist_append", lib.slist_append, missing);
    resolve(handle, "curl_slist_free_all", lib.slist_free_all, missing);
    resolve(handle, "curl_share_init", lib.share_init, missing);
    resolve(handle, "curl_share_setopt", lib.share_setopt, missing);
    resolve(handle, "curl_share_cleanup", lib.share_cleanup, missing);
    resolve(handle, "curl_multi_init", lib.multi_init, missing);
    resolve(handle, "curl_multi_setopt", lib.multi_setopt, missing);
    resolve(handle, "curl_multi_add_handle", lib.multi_add_handle, missing);
    resolve(handle, "curl_multi_remove_handle", lib.multi_remove_handle, missing);
    resolve(handle, "curl_multi_perform", lib.multi_perform, missing);
    resolve(handle, "curl_multi_info_read", lib.multi_info_read, missing);
    resolve(handle, "curl_multi_poll", lib.multi_poll, missing);
    resolve(handle, "curl_multi_wakeup", lib.multi_wakeup, missing);
    resolve(handle, "curl_multi_cleanup", lib.multi_cleanup, missing);
    if (!missing.empty())
        return fail(ErrorKind::NotFound, fmt::format("The network library {} could not be loaded: it lacks {}",
                                                     kCurlLibraryName, missing));
    if (global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
        return fail(fmt::format("The network library {} failed to initialise", kCurlLibraryName));
    return &lib;
}

}  // namespace

Result<const CurlLibrary*> curl_library() {
    static const Result<const CurlLibrary*> loaded = load();
    return loaded;
}

}  // namespace brenwick::http
