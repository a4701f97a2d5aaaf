#pragma once
// A desktop keyring of the test's own for runs of the binary in the suite's
// sandbox (support/run_brenwick.hpp): a private D-Bus session bus and, when
// asked, GNOME Keyring's secrets component unlocked with a test password,
// both started inside the sandbox before the binary and killed after it.
//
// Modes: `private_keyring_start` gives a `JailLimits::start` that starts the
// bus (and the keyring), runs the binary with DBUS_SESSION_BUS_ADDRESS naming
// that bus, then ends both. `KeyringService::BusOnly` gives a bus on which no
// keyring answers (the bus activates nothing: its configuration names no
// service folder, so the installed keyring can never be started behind the
// test's back). `private_keyring_problem` starts and ends the pair once and
// says why it could not, so a test skips with that reason.
//
// Ownership: everything lives in the sandbox's keyring/ folder. The keyring
// keeps its file in keyring/home, so the runs of one test see one keyring,
// each run unlocking it again with the same password; nothing reaches the
// developer's own bus, keyring or home.
//
// Thread-safety: no state but the files of the caller's sandbox.
#include <dlfcn.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/bash_sandbox.hpp"
#include "support/run_brenwick.hpp"

namespace brenwick::testing {

enum class KeyringService { Keyring, BusOnly };

// What a failed start exits with, so its reason is told from the binary's.
inline constexpr int kKeyringStartFailed = 97;
inline constexpr const char* kKeyringStartMarker = "private keyring: ";

inline std::filesystem::path keyring_folder(const Sandbox& box) { return box.root / "keyring"; }

// Writes the bus configuration and returns the start words.
inline std::string private_keyring_start(const Sandbox& box, KeyringService service) {
    const std::filesystem::path dir = keyring_folder(box);
    std::filesystem::create_directories(dir / "home");
    std::filesystem::create_directories(dir / "run");
    std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all);
    std::ofstream(dir / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n  <type>session</type>\n  <listen>unix:path="
        << (dir / "bus").string()
        << "</listen>\n  <policy context=\"default\">\n    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  </policy>\n</busconfig>\n";
    const std::string keyring =
        service == KeyringService::Keyring
            ? "printf %s 'test-keyring-password' | HOME=\"$k/home\" XDG_RUNTIME_DIR=\"$k/run\" "
              "gnome-keyring-daemon --foreground --unlock --components=secrets >\"$k/keyring.log\" 2>&1 & kr=$!\n"
              "  i=0; until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
              "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; do\n"
              "    i=$((i + 1)); if [ $i -gt 200 ]; then echo \"" +
                  std::string(kKeyringStartMarker) +
                  "the keyring did not answer: $(cat \"$k/keyring.log\")\" >&2; kill $kr $bus; return " +
                  std::to_string(kKeyringStartFailed) +
                  "; fi; sleep 0.05\n  done\n"
            : std::string();
    return "bw_keyring() {\n"
           "  k=\"$BOX/keyring\"; kr=\n"
           // The last run's address and socket would be taken for this one's.
           "  rm -f \"$k/addr\" \"$k/bus\"\n"
           "  dbus-daemon --config-file=\"$k/bus.conf\" --nofork --print-address=1 >\"$k/addr\" 2>\"$k/bus.log\" & bus=$!\n"
           "  i=0; until [ -s \"$k/addr\" ]; do\n"
           "    i=$((i + 1)); if [ $i -gt 200 ]; then echo \"" +
           std::string(kKeyringStartMarker) + "the session bus did not start: $(cat \"$k/bus.log\")\" >&2; kill $bus; return " +
           std::to_string(kKeyringStartFailed) +
           "; fi; sleep 0.05\n"
           "  done\n"
           "  export DBUS_SESSION_BUS_ADDRESS=\"$(head -n 1 \"$k/addr\")\"\n  " +
           keyring +
           "  \"$@\"; rc=$?\n"
           "  kill $kr $bus 2>/dev/null; wait\n"
           "  return $rc\n"
           "}\n"
           "bw_keyring";
}

// Empty when a bus and an unlocked keyring start in the sandbox and libsecret
// is there for the binary to load; else what is missing.
inline std::string private_keyring_problem() {
    static const std::string problem = [] {
        if (std::string why = sandbox_problem(); !why.empty()) return why;
        void* lib = ::dlopen("libsecret-1.so.0", RTLD_LAZY | RTLD_LOCAL);
        if (!lib) return std::string("libsecret-1.so.0 cannot be loaded (scripts/bootstrap --test installs it)");
        ::dlclose(lib);
        Sandbox box;
        JailLimits limits;
        limits.start = private_keyring_start(box, KeyringService::Keyring);
        auto r = run_brenwick_in_sandbox(box, {"--version"}, {}, std::nullopt, limits);
        if (r.exit_code == 0) return std::string();
        return "a private session bus with gnome-keyring did not start (scripts/bootstrap --test installs "
               "dbus-daemon, dbus-bin and gnome-keyring): " +
               r.stderr_text;
    }();
    return problem;
}

}  // namespace brenwick::testing
