/*
 * Turns dlopen into a Result whose handle serves later dlsym look-ups.
 */
#include "platform/shared_library.hpp"

#include <dlfcn.h>

namespace brenwick::platform {

Result<SharedLibrary> SharedLibrary::open(const char* soname) {
    void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        // Kept in a variable because dlerror clears its message: a second call would return null.
        const char* why = ::dlerror();
        return fail(ErrorKind::NotFound, why ? why : "unknown reason");
    }
    return SharedLibrary(handle);
}

void* SharedLibrary::symbol(const char* name) const { return ::dlsym(handle_, name); }

}  // namespace brenwick::platform
