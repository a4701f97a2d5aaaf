#pragma once
// Where a push to a remote URL lands.
//
// First the URL is read the way git reads it (`read_push_url`, pure text
// work):
//
//   <transport>::<address>  only when the URL starts with a letter or digit,
//                           then letters, digits, '+', '-' or '.', then "::";
//                           git hands the address to git-remote-<transport>
//   <scheme>://...          only when the URL starts with such a scheme; for
//                           ssh://, git+ssh://, ssh+git:// and git:// git
//                           decodes %XX escapes and connects itself, every
//                           other scheme goes to a helper (curl for http,
//                           https, ftp), which is handed the URL as written
//   host:path               (scp form, over ssh) only when a ':' comes
//                           before any '/'
//   anything else           a path on this machine
//
// git's own connection takes a bracketed host where a '[' opens the
// address or follows an "@": "[u@127.0.0.1]:x", "ssh://[u@127.0.0.1]/x" and
// "u@[::1]:x" hand ssh "u@127.0.0.1" and "u@::1", and a port written inside
// the brackets ("[h:22]:x") or after them is taken off.
//
// A push to a repository on this machine runs the receiving git here, under
// that repository's own configuration and hooks, out of reach of the
// settings a hardened run passes. So a path, a file:// URL and a host that
// names this machine by its text (loopback and unspecified addresses in
// every numeric form the resolver accepts, "localhost" and "*.localhost",
// with or without a final dot) count as this machine; the ext:: transport
// runs its address as a command.
//
// Then every other host is found as the connection will find it
// (`locate_push_url`):
//   - over ssh, the destination git hands ssh may be an alias of the ssh
//     configuration: the host is the `hostname` line of `ssh -G <dest>`
//     (the part after the destination's last '@' when ssh is missing or
//     rejects it);
//   - the host is resolved through the system resolver for every address
//     family; it is this machine when any address is loopback, unspecified
//     or one of this machine's own interfaces.
// A name the resolver answers for with certainty that it has no address (no
// such name, no address record) counts as elsewhere: git asks the same
// resolver and cannot connect either. No answer by the deadline, and an
// answer that says nothing for certain (a temporary failure: the name server
// did not answer within the resolver's own time-out; a server failure), is
// `Undecided`, which callers refuse: a name server can delay its answer at
// will, and a delay counted as "elsewhere" would let any name that then
// resolves to this machine pass when git asks again.
// `ssh -G` running out of time is `Undecided` too.
//
// Best effort: the names are asked here, before git runs, and git, ssh or
// curl ask again; a name server may answer them differently (a record that
// changes in between). A GIT_SSH_COMMAND or GIT_SSH in the user's
// environment naming another ssh program, or a ProxyCommand or ProxyJump in
// the ssh configuration, can send the connection where this reading does not
// look. Hosts judged by text above never depend on a look-up.
//
// Thread-safety: no shared state; `locate_push_url` starts `ssh -G` (as a
// child it reaps) and resolver look-ups, each bounded by the wait's deadline.
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"

namespace brenwick::git {

enum class UrlReach {
    Elsewhere,    // a network peer on another machine
    ThisMachine,  // a path, file://, or a host that is this machine
    RunsCommand,  // ext::, whose address is a command line
    Undecided,    // a look-up gave no answer in time
};

// One host a connection for the URL is opened to, as the connecting program
// is handed it.
struct UrlHost {
    // Over ssh: the destination git hands ssh ("user@host", user optional).
    // git://: the host git connects to. Helpers: the host of the authority.
    std::string name;
    bool over_ssh = false;

    bool operator==(const UrlHost&) const = default;
};

struct UrlReading {
    UrlReach reach = UrlReach::Elsewhere;  // by the text alone, never Undecided
    // With Elsewhere: the hosts still to look up (each reading of the URL
    // that a connecting program may take, without repeats).
    std::vector<UrlHost> hosts;
};

UrlReading read_push_url(std::string_view url);

struct PushReach {
    UrlReach reach = UrlReach::Elsewhere;
    // ThisMachine or Undecided through a look-up: the host that decided it,
    // as the look-up was asked.
    std::string host;
    // Undecided: why ("no answer within the time limit", or the resolver's
    // text, e.g. "Temporary failure in name resolution").
    std::string why;
};

// `read_push_url`, then every host looked up as described above, within
// `wait` (its deadline also bounds each `ssh -G`).
PushReach locate_push_url(std::string_view url, const platform::WaitOptions& wait);

}  // namespace brenwick::git
