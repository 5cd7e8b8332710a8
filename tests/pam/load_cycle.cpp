// Loads the module, authenticates once and unloads it again, many times in
// one process (a pam_start/pam_end per round: libpam opens the module with
// dlopen and closes it with dlclose), and reports what the process holds
// after the warm-up rounds and at the end: descriptors, threads, heap in use,
// resident memory.
//
//   pam_load_cycle CONFDIR SERVICE ROUNDS WARMUP USER[,USER...]
//
// Round n authenticates the n-th user of the list, cyclically. Prints one
// line per measurement and the count of each PAM result.

#include <security/pam_appl.h>

#include <dirent.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace
{

int answer(int count, const pam_message **messages, pam_response **responses, void *)
{
    // Only information and errors are expected; nothing is asked.
    for (int i = 0; i < count; ++i) {
        if (messages[i]->msg_style == PAM_PROMPT_ECHO_OFF ||
            messages[i]->msg_style == PAM_PROMPT_ECHO_ON) {
            return PAM_CONV_ERR;
        }
    }
    *responses = nullptr;
    return PAM_SUCCESS;
}

int openDescriptors()
{
    int count = 0;
    if (DIR *dir = opendir("/proc/self/fd")) {
        while (const dirent *entry = readdir(dir)) {
            count += entry->d_name[0] != '.';
        }
        closedir(dir);
    }
    return count - 1; // the directory's own
}

long statusField(const char *name)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string key = std::string(name) + ":";
    while (std::getline(status, line)) {
        if (line.compare(0, key.size(), key) == 0) {
            return std::atol(line.c_str() + key.size());
        }
    }
    return -1;
}

void measure(const char *when, int round)
{
    const struct mallinfo2 heap = mallinfo2();
    std::printf("%s round=%d fds=%d threads=%ld heap=%zu rss_kib=%ld\n", when, round,
                openDescriptors(), statusField("Threads"), heap.uordblks, statusField("VmRSS"));
    std::fflush(stdout);
}

std::vector<std::string> split(const std::string &text)
{
    std::vector<std::string> out;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        out.push_back(item);
    }
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s CONFDIR SERVICE ROUNDS WARMUP USER[,USER...]\n", argv[0]);
        return 2;
    }
    const char *confdir = argv[1];
    const char *service = argv[2];
    const int rounds = std::atoi(argv[3]);
    const int warmup = std::atoi(argv[4]);
    const std::vector<std::string> users = split(argv[5]);
    const pam_conv conv{answer, nullptr};
    std::map<int, int> results;
    measure("start", 0); // stdout's buffer is allocated by the first line

    for (int round = 1; round <= rounds; ++round) {
        pam_handle_t *pamh = nullptr;
        const std::string &user = users[static_cast<size_t>(round - 1) % users.size()];
        int result = pam_start_confdir(service, user.c_str(), &conv, confdir, &pamh);
        if (result == PAM_SUCCESS) {
            result = pam_authenticate(pamh, 0);
            pam_end(pamh, result);
        }
        ++results[result];
        if (round == warmup) {
            measure("warm", round);
        }
    }
    measure("end", rounds);
    for (const auto &r : results) {
        std::printf("result %d: %d\n", r.first, r.second);
    }
    return 0;
}
