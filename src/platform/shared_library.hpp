#pragma once
// Shared libraries opened when a feature first needs them rather than by the
// loader at start-up, so a run that never uses the network or signature checks
// never pays for mapping and relocating them.
//
// Ownership: a handle is never closed — libraries such as libcurl keep global
// state for the life of the process, and the function pointers resolved from a
// handle must stay valid everywhere they were copied to.
// Thread-safety: opening and resolving may run on any thread; callers load
// once behind a function-local static.
#include <string>

#include "util/error.hpp"

namespace brenwick::platform {

class SharedLibrary {
public:
    // Opens the library by its run-time name with every symbol bound now.
    // The error (kind NotFound) carries the loader's reason alone; callers
    // say which feature needed the library.
    static Result<SharedLibrary> open(const char* soname);

    // Resolves `name` into `slot`. A missing symbol leaves the slot untouched
    // and, if `first_missing` is still empty, names itself there, so a table
    // can be resolved in one pass and checked once.
    template <typename Fn>
    bool resolve(const char* name, Fn& slot, std::string& first_missing) const {
        void* found = symbol(name);
        if (!found) {
            if (first_missing.empty()) first_missing = name;
            return false;
        }
        slot = reinterpret_cast<Fn>(found);
        return true;
    }

private:
    explicit SharedLibrary(void* handle) : handle_(handle) {}
    void* symbol(const char* name) const;

    void* handle_;
};

}  // namespace brenwick::platform
