#pragma once

// Cgroups named like logind's session scopes, for pam_in_login_session: a
// process in ".../<slice>/session-ID.scope" belongs to session ID as far as
// libsystemd can tell. They are made in the hierarchy libsystemd reads a
// process's session from on this machine (the unified one when there is
// one, as on this hybrid layout; otherwise name=systemd), under a slice of
// this test process's own, and removed again with whatever still runs in
// them.

#include <string>
#include <vector>

namespace pamtest
{

class SessionScopes
{
public:
    SessionScopes() = default;
    ~SessionScopes(); // kills what still runs in them and removes them
    SessionScopes(const SessionScopes &) = delete;
    SessionScopes &operator=(const SessionScopes &) = delete;

    // The directory of a new scope for session `id`; empty when it could not
    // be made.
    std::string create(const std::string &id);

    // Where libsystemd looks, by the same tests it makes.
    static std::string hierarchy();

private:
    std::vector<std::string> m_dirs; // removed in reverse order
};

} // namespace pamtest
