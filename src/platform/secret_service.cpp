#include "platform/secret_service.hpp"

#include <fmt/format.h>

#include "platform/shared_library.hpp"
#include "util/env.hpp"

namespace brenwick::platform {
namespace {

// libsecret's and GLib's public ABI, declared here so the build needs no
// development headers of a library it never links.
struct GErrorRecord {
    unsigned int domain;
    int code;
    char* message;
};

enum SchemaAttributeType : int { kSchemaAttributeString = 0 };
enum SchemaFlags : int { kSchemaFlagsNone = 0 };

struct SchemaAttribute {
    const char* name;
    SchemaAttributeType type;
};

inline constexpr int kSchemaAttributeSlots = 32;

struct Schema {
    const char* name;
    SchemaFlags flags;
    SchemaAttribute attributes[kSchemaAttributeSlots];
    int reserved;
    void* reserved1;
    void* reserved2;
    void* reserved3;
    void* reserved4;
    void* reserved5;
    void* reserved6;
    void* reserved7;
};

// Our entries carry the service and the user name as their attributes, and
// the schema name keeps them apart from other programs' items with the same
// attribute names.
const Schema kSchema = {
    "org.brenwick.Credential", kSchemaFlagsNone, {{"service", kSchemaAttributeString}, {"username", kSchemaAttributeString}},
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

struct SecretLibrary {
    int (*store_sync)(const Schema*, const char* collection, const char* label, const char* password,
                      void* cancellable, GErrorRecord** error, ...);
    char* (*lookup_sync)(const Schema*, void* cancellable, GErrorRecord** error, ...);
    int (*clear_sync)(const Schema*, void* cancellable, GErrorRecord** error, ...);
    void (*password_free)(char*);
    void (*error_free)(GErrorRecord*);
};

Result<const SecretLibrary*> load() {
    auto handle = SharedLibrary::open(kSecretLibraryName);
    if (!handle)
        return fail(ErrorKind::NotFound, fmt::format("The keyring library {} could not be loaded: {}",
                                                     kSecretLibraryName, handle.error().message()));
    static SecretLibrary lib{};
    std::string missing;
    handle->resolve("secret_password_store_sync", lib.store_sync, missing);
    handle->resolve("secret_password_lookup_sync", lib.lookup_sync, missing);
    handle->resolve("secret_password_clear_sync", lib.clear_sync, missing);
    handle->resolve("secret_password_free", lib.password_free, missing);
    // GLib comes in as libsecret's dependency; a handle's lookup searches it.
    handle->resolve("g_error_free", lib.error_free, missing);
    if (!missing.empty())
        return fail(ErrorKind::NotFound,
                    fmt::format("The keyring library {} could not be loaded: it lacks {}", kSecretLibraryName, missing));
    return &lib;
}

Result<const SecretLibrary*> library() {
    static const Result<const SecretLibrary*> loaded = load();
    return loaded;
}

// Takes over a GError: its message (which names the bus or the keyring's
// complaint, never the secret) becomes ours and the record is freed.
Error take_error(const SecretLibrary& lib, GErrorRecord* error, std::string_view what) {
    std::string why = error && error->message ? error->message : "no reason given";
    if (error) lib.error_free(error);
    return Error(ErrorKind::Io, fmt::format("{}: {}", what, why));
}

}  // namespace

Result<SecretEntry> SecretEntry::open(std::string service, std::string user) {
    if (!env::get_nonblank("DBUS_SESSION_BUS_ADDRESS"))
        return fail(ErrorKind::NotFound, "No session bus is named (DBUS_SESSION_BUS_ADDRESS is not set)");
    BW_TRY(library());
    return SecretEntry(std::move(service), std::move(user));
}

Result<std::string> SecretEntry::read() const {
    BW_ASSIGN_OR_RETURN(const SecretLibrary* lib, library());
    GErrorRecord* error = nullptr;
    char* secret = lib->lookup_sync(&kSchema, nullptr, &error, "service", service_.c_str(), "username",
                                    user_.c_str(), nullptr);
    if (error) return fail(take_error(*lib, error, "The keyring could not be read"));
    if (!secret) return fail(ErrorKind::NotFound, "The keyring holds no such entry");
    std::string out(secret);
    lib->password_free(secret);
    return out;
}

Status SecretEntry::write(std::string_view secret, std::string_view label) const {
    BW_ASSIGN_OR_RETURN(const SecretLibrary* lib, library());
    const std::string text(secret);
    const std::string name(label);
    GErrorRecord* error = nullptr;
    // No collection named: the keyring's default one, as every desktop
    // program's saved passwords go.
    const int stored = lib->store_sync(&kSchema, nullptr, name.c_str(), text.c_str(), nullptr, &error, "service",
                                       service_.c_str(), "username", user_.c_str(), nullptr);
    if (error) return fail(take_error(*lib, error, "The keyring could not be written"));
    if (!stored) return fail(ErrorKind::Io, "The keyring could not be written");
    return {};
}

Status SecretEntry::remove() const {
    BW_ASSIGN_OR_RETURN(const SecretLibrary* lib, library());
    GErrorRecord* error = nullptr;
    lib->clear_sync(&kSchema, nullptr, &error, "service", service_.c_str(), "username", user_.c_str(), nullptr);
    if (error) return fail(take_error(*lib, error, "The keyring entry could not be removed"));
    return {};
}

}  // namespace brenwick::platform
