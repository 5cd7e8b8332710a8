#pragma once

// The private machine PAM programs see in the test's mount namespace (see
// run-pam-namespace.sh): its users and their passwords, /etc/pam.d, sudoers,
// and a syslog socket the test reads.

#include <QTemporaryDir>

#include <string>
#include <vector>

namespace pamtest
{

struct TestUser {
    const char *name;
    unsigned uid; // also the gid of the user's own group
};

// Enrolled (their fingers listed and on the dongle): alice, bob, the locker
// and the outsider; carol has a file listing no name.
inline constexpr TestUser kAlice{"vfpalice", 4101};
inline constexpr TestUser kBob{"vfpbob", 4102};
inline constexpr TestUser kCarol{"vfpcarol", 4103};
// The bus daemon runs outside the namespace and looks a connecting uid up in
// the host's user database, so the users that connect to the bus
// unprivileged have uids the host knows: 65534 (nobody, in nogroup, the group
// the role tests admit) and 1 (daemon, in no such group).
inline constexpr TestUser kLocker{"vfplocker", 65534};
inline constexpr TestUser kOutsider{"vfpoutsider", 1};
inline constexpr const char *kLockerGroup = "nogroup";

// Every test user's password.
inline constexpr const char *kPassword = "finger-or-password";

class TestMachine
{
public:
    TestMachine(); // writes the files; valid() tells whether it worked
    ~TestMachine();
    TestMachine(const TestMachine &) = delete;
    TestMachine &operator=(const TestMachine &) = delete;

    bool valid() const { return m_valid; }

    std::string etcDir() const;                      // for run-pam-namespace.sh
    std::string logSocket() const;                   // bound by this object, readable by all
    std::string path(const std::string &name) const; // a scratch file

    // /etc/pam.d/<service> inside the namespace.
    bool writePamService(const std::string &service, const std::string &content);
    // Syslog lines received so far (this drains the socket).
    std::vector<std::string> logLines();

private:
    bool writeFile(const std::string &name, const std::string &content, int mode);
    bool bindLogSocket();

    QTemporaryDir m_dir;
    int m_logFd = -1;
    std::vector<std::string> m_log;
    bool m_valid = false;
};

} // namespace pamtest
