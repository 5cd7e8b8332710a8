/*
 * Turns one whitespace-separated script line into a single call on the simulated dongle, checking
 * the word count and each integer argument before anything acts, so a malformed line changes
 * nothing and returns Invalid. Only "templates" and "mark" write to `out`, and each flushes it so
 * a reader sees the line at once. The same integer check backs the FID:NAME parsing of --template,
 * and instruction bytes get short names for the verbose trace.
 */
#include "control_line.h"

#include <sstream>
#include <vector>

namespace dongle_sim_run
{

namespace
{

// Succeeds only when the whole text is one integer: "12" and "-1" pass, "1x" fails because the
// stream stops before its end.
bool parseInt(const std::string &text, int &value)
{
    std::istringstream in(text);
    return static_cast<bool>(in >> value) && in.eof();
}

} // namespace

LineResult applyControlLine(sim::SimulatedDongle &dongle, const std::string &line,
                            std::ostream &out)
{
    std::istringstream in(line);
    std::vector<std::string> words;
    // Reading word by word collapses runs of blanks, so "  templates " is the single word
    // "templates"; a blank line gives no words and is Done.
    for (std::string w; in >> w;)
        words.push_back(w);
    if (words.empty())
        return LineResult::Done;
    const std::string &cmd = words[0];
    const size_t args = words.size() - 1;
    // The optional name is the third word; without it an empty name is passed, e.g. "tap 3" calls
    // tap(3, "").
    const std::string name = args >= 2 ? words[2] : std::string();
    int n = 0;
    if (cmd == "tap" && (args == 1 || args == 2) && parseInt(words[1], n)) {
        dongle.tap(n, name);
    } else if (cmd == "put" && args <= 1) {
        dongle.putFinger(args == 1 ? words[1] : std::string());
    } else if (cmd == "lift" && args == 0) {
        dongle.liftFinger();
    } else if (cmd == "fail-matches" && args == 1 && parseInt(words[1], n)) {
        dongle.failMatches(n);
    } else if (cmd == "touches" && args == 1 && parseInt(words[1], n)) {
        dongle.setTouchesPerEnroll(n);
    } else if (cmd == "template" && args == 2 && parseInt(words[1], n)) {
        dongle.addTemplate(n, name);
    } else if (cmd == "templates" && args == 0) {
        for (const sim::Template &t : dongle.templates())
            out << "template " << t.fid << ' ' << t.name << '\n';
        out.flush();
    } else if (cmd == "unplug" && args == 0) {
        dongle.unplug();
    } else if (cmd == "replug" && args == 0) {
        dongle.replug();
    } else if (cmd == "mark" && args == 1) {
        out << "mark " << words[1] << '\n';
        out.flush();
    } else if (cmd == "quit" && args == 0) {
        return LineResult::Quit;
    } else {
        return LineResult::Invalid;
    }
    return LineResult::Done;
}

// Splits at the first colon, so "3:a:b" adds fid 3 named "a:b"; no colon or a non-integer fid
// returns false and adds nothing.
bool addTemplateArg(sim::SimulatedDongle &dongle, const std::string &arg)
{
    const size_t colon = arg.find(':');
    int fid = 0;
    if (colon == std::string::npos || !parseInt(arg.substr(0, colon), fid))
        return false;
    dongle.addTemplate(fid, arg.substr(colon + 1));
    return true;
}

const char *instructionName(uint8_t ins)
{
    switch (ins) {
    case 0x70:
        return "enroll";
    case 0x71:
        return "match";
    case 0x72:
        return "delete";
    case 0x73:
        return "sensor-info";
    case 0x74:
        return "enroll-ids";
    case 0x75:
        return "is-touched";
    case 0x78:
        return "reset";
    case 0x79:
        return "cancel-enroll";
    // Any byte not listed maps to "unknown".
    default:
        return "unknown";
    }
}

} // namespace dongle_sim_run
