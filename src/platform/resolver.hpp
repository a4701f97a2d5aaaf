#pragma once
// Host names to addresses through the system resolver (getaddrinfo, so the
// hosts file, DNS and every other source the system is configured for, in
// its order), and the addresses of this machine's own interfaces
// (getifaddrs).
//
// A look-up cannot be cancelled once started: it runs on a thread of its
// own and `lookup_host` stops waiting at the deadline or the stop token; the
// thread finishes on its own (the resolver's own time-outs bound it) and
// drops its answer. It never runs on the caller's thread: where no thread
// can be started (a process limit), the answer is `Failed`, so a caller's
// deadline always holds. Every address family is asked for, IPv4 and IPv6, with
// no filter on the families this machine has configured: a caller asking
// where a connection may go must see every address it could be opened to.
// Thread-safe; no state is kept between calls.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/process.hpp"
#include "util/error.hpp"

namespace brenwick::platform {

// 4 bytes for IPv4, 16 for IPv6, in network order.
using IpAddress = std::variant<std::array<std::uint8_t, 4>, std::array<std::uint8_t, 16>>;

struct HostLookup {
    enum class Outcome {
        Found,      // at least one address
        NoAddress,  // the resolver answered for certain: no such name, or no address for it
        Failed,     // no answer to rely on (`reason`): a temporary failure (the name server did not answer
                    // within the resolver's own time-out), a server failure, no thread to ask on
        TimedOut,   // no answer by the deadline
        Cancelled,  // the stop token stopped the wait
    };
    Outcome outcome = Outcome::NoAddress;
    std::vector<IpAddress> addresses;
    std::string reason;  // NoAddress, Failed: the resolver's text
};

// The addresses `name` resolves to (a numeric address is its own answer).
// A name holding a NUL byte resolves to nothing.
HostLookup lookup_host(std::string_view name, const WaitOptions& wait = {});

// The address of every interface of this machine that has one, loopback
// included.
Result<std::vector<IpAddress>> interface_addresses();

}  // namespace brenwick::platform
