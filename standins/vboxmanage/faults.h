// Fault rules: failures the stand-in injects on request, read from
// {user home}/VBoxManage.faults on every invocation (one rule a line; the
// format is described in README.md).
//
// A rule with "times=N" fires N times and then stays quiet; the count of
// each rule is kept in standin/fault-counts under the state lock, so it holds
// across invocations and concurrent ones. A rule without "times=" always
// fires. Rules are matched in file order; the first that applies wins.
#ifndef STANDINS_VBOXMANAGE_FAULTS_H
#define STANDINS_VBOXMANAGE_FAULTS_H

#include <map>
#include <string>
#include <vector>

namespace vbox {

struct FAULT_RULE {
    std::string kind;                         // fail, hang, session-locked, start-error, ...
    std::string target;                       // command pattern: "startvm", "controlvm/pause", "*"
    std::map<std::string, std::string> opts;  // key=value words; text= takes the rest
    int times = -1;                           // -1: always
    std::string key;                          // the rule's text, naming its counter
    int line = 0;

    std::string opt(const std::string& k, const std::string& def = "") const;
};

// A result code as a rule gives it: "0x" and one to eight hexadecimal
// digits, not zero (a failure with code 0 would be a success).
bool parse_result_code(const std::string& text, unsigned& code);

// A line whose values are not of their form (code=junk, times=two) is
// reported in `problems` and ignored, like a line that cannot be read.
struct FAULT_RULES {
    std::vector<FAULT_RULE> rules;
    std::vector<std::string> problems;  // lines that could not be read

    void load(const std::string& home);
    // First rule of `kind`; counted rules are not consumed (for the
    // settings-like kinds: version, hostinfo, no-extpack, ...).
    const FAULT_RULE* find(const std::string& kind) const;
    // First rule of `kind` whose target matches `command` ("controlvm") or
    // `command/verb` ("controlvm/pause"), and that has firings left; one
    // firing is consumed. Nullptr when none applies.
    const FAULT_RULE* fire(const std::string& home, const std::string& kind, const std::string& command,
                           const std::string& verb);
};

// Seconds a transient state (starting, restoring, saving, a snapshot being
// written) lasts: `usual`, or the slow-transient rule's, at most a minute.
double transient_seconds(const FAULT_RULES& faults, double usual);

}  // namespace vbox

#endif
