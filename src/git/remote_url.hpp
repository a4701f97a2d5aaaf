#pragma once
// Where a push to a remote URL lands, read the way git reads the URL:
//
//   <transport>::<address>  only when the URL starts with a letter or digit,
//                           then letters, digits, '+', '-' or '.', then "::";
//                           git hands the address to git-remote-<transport>
//   <scheme>://...          only when the URL starts with such a scheme
//   host:path               (scp form) only when a ':' comes before any '/'
//   anything else           a path on this machine
//
// A push to a repository on this machine runs the receiving git here, under
// that repository's own configuration and hooks, out of reach of the
// settings a hardened run passes. So a path, a file:// URL and a host that
// names this machine (loopback and unspecified addresses in every numeric
// form the resolver accepts, "localhost" and "*.localhost") count as this
// machine; the ext:: transport runs its address as a command. Pure text
// work: nothing is resolved or started. Thread-safe.
#include <string_view>

namespace brenwick::git {

enum class UrlReach {
    Elsewhere,    // a network peer on another machine
    ThisMachine,  // a path, file://, or a host that is this machine
    RunsCommand,  // ext::, whose address is a command line
};

UrlReach judge_push_url(std::string_view url);

}  // namespace brenwick::git
