#pragma once
// One entry of the desktop's Secret Service (the keyring that GNOME Keyring,
// KWallet and KeePassXC serve over D-Bus), reached through libsecret.
//
// Loading: the program does not link libsecret. The first `open` that finds
// a session bus address opens libsecret-1.so.0 (and with it GLib and GIO)
// and resolves the few functions used here; a run that never touches the
// store, or runs where no session bus is named, never maps them.
//
// Which bus: only the one DBUS_SESSION_BUS_ADDRESS names. Without it `open`
// fails at once instead of letting GIO guess a bus or autolaunch one, so a
// headless machine, CI or a test's private environment can never reach (or
// start) a keyring that is not meant for it.
//
// Modes: every call is synchronous and blocks until the keyring answers (a
// D-Bus round trip on a running service). A locked keyring asks the desktop
// to unlock it, as libsecret does for every program, and the call waits for
// that answer; where no desktop can show the question the keyring refuses
// at once and the call fails.
//
// Secrets: the secret text is handed to libsecret and copied back out; it is
// never part of an error message, and libsecret's own copy is wiped when
// freed.
//
// Ownership and thread-safety: an entry holds only its two names; each call
// opens its own request. The loaded library table is immutable after the
// first load (a function-local static) and may be used from any thread.
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace brenwick::platform {

inline constexpr const char* kSecretLibraryName = "libsecret-1.so.0";

class SecretEntry {
public:
    // The entry for `service` and `user`. Fails (NotFound) when no session
    // bus address is set or libsecret cannot be loaded; the entry itself need
    // not exist yet.
    static Result<SecretEntry> open(std::string service, std::string user);

    // The stored secret. NotFound when there is no such entry; any failure of
    // the bus or the keyring is another error.
    Result<std::string> read() const;

    // Creates or replaces the entry's secret; `label` is what keyring browsers
    // show for it.
    Status write(std::string_view secret, std::string_view label) const;

    // Removes the entry; a missing entry is no error.
    Status remove() const;

private:
    SecretEntry(std::string service, std::string user) : service_(std::move(service)), user_(std::move(user)) {}

    std::string service_;
    std::string user_;
};

}  // namespace brenwick::platform
