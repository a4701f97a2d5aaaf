#include "platform/resolver.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace brenwick::platform {
namespace {

// The address a socket address holds, when it is IPv4 or IPv6.
std::optional<IpAddress> address_of(const sockaddr* sa) {
    if (sa == nullptr) return std::nullopt;
    if (sa->sa_family == AF_INET) {
        std::array<std::uint8_t, 4> a{};
        std::memcpy(a.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, a.size());
        return a;
    }
    if (sa->sa_family == AF_INET6) {
        std::array<std::uint8_t, 16> a{};
        std::memcpy(a.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, a.size());
        return a;
    }
    return std::nullopt;
}

// Only these say the name has no address; every other failure (EAI_AGAIN
// above all: the name server did not answer in time) leaves it unknown.
bool is_definite_absence(int rc) {
#ifdef EAI_NODATA
    if (rc == EAI_NODATA) return true;
#endif
    return rc == EAI_NONAME;
}

HostLookup lookup_now(const std::string& name) {
    HostLookup out;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // One entry per address rather than one per socket type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
    if (rc != 0) {
        out.reason = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
        if (!is_definite_absence(rc)) out.outcome = HostLookup::Outcome::Failed;
        return out;
    }
    for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next)
        if (auto a = address_of(ai->ai_addr)) out.addresses.push_back(*a);
    ::freeaddrinfo(found);
    out.outcome = out.addresses.empty() ? HostLookup::Outcome::NoAddress : HostLookup::Outcome::Found;
    if (out.addresses.empty()) out.reason = "no IPv4 or IPv6 address";
    return out;
}

// Shared by the waiter and the look-up thread, which may outlive the wait.
struct Pending {
    std::mutex mu;
    std::condition_variable_any cv;
    bool done = false;
    HostLookup answer;
};

}  // namespace

HostLookup lookup_host(std::string_view name, const WaitOptions& wait) {
    HostLookup out;
    if (name.find('\0') != std::string_view::npos) {
        out.reason = "a NUL byte in the name";
        return out;
    }
    auto pending = std::make_shared<Pending>();
    try {
        std::thread([pending, host = std::string(name)] {
            HostLookup answer = lookup_now(host);
            std::lock_guard lock(pending->mu);
            pending->answer = std::move(answer);
            pending->done = true;
            pending->cv.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        // Asking here could hold the caller past its deadline for as long
        // as a name server likes.
        out.outcome = HostLookup::Outcome::Failed;
        out.reason = "no thread could be started for the look-up";
        return out;
    }
    std::unique_lock lock(pending->mu);
    std::stop_token stop = wait.stop;
    const auto is_done = [&] { return pending->done; };
    const bool done = wait.deadline ? pending->cv.wait_until(lock, stop, *wait.deadline, is_done)
                                    : pending->cv.wait(lock, stop, is_done);
    if (done) return std::move(pending->answer);
    out.outcome = stop.stop_requested() ? HostLookup::Outcome::Cancelled : HostLookup::Outcome::TimedOut;
    return out;
}

Result<std::vector<IpAddress>> interface_addresses() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return fail(os_error("Failed to list this machine's network interfaces", errno));
    std::vector<IpAddress> out;
    for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next)
        if (auto a = address_of(i->ifa_addr)) out.push_back(*a);
    ::freeifaddrs(list);
    return out;
}

}  // namespace brenwick::platform
