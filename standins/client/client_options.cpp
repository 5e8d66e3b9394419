// Command-line parsing for quern-client: one table of options, each bound
// to a field of CLIENT_OPTIONS and read by its kind.
#include "standins/client/client_options.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "lib/version.h"

// The version defaults to that of this build; --client-version replaces all three numbers at once,
// so the two sources never mix.
CLIENT_OPTIONS::CLIENT_OPTIONS()
    : major_version(QUERN_MAJOR_VERSION), minor_version(QUERN_MINOR_VERSION), release(QUERN_RELEASE) {}

namespace {

// The kind decides whether the parser expects a value (all but OPT_FLAG do), which type set_option
// casts the field pointer to, and which checks the value gets. OPT_SPECIAL leaves storing and
// checking to parse_special.
enum OPTION_KIND { OPT_FLAG, OPT_STRING, OPT_INT, OPT_DOUBLE, OPT_SPECIAL };

// `field` returns an untyped address that set_option casts by `kind`: bool for OPT_FLAG,
// std::string for OPT_STRING, int for OPT_INT, double for OPT_DOUBLE. A row whose kind does not
// fit its member still compiles and then writes through the wrong type, so check both when adding
// one. `field` is null for OPT_SPECIAL and must not be called there.
struct OPTION_DEF {
    const char* name;  // without the leading "--"
    OPTION_KIND kind;
    // Offsets would hide the types; a small accessor per option keeps them.
    void* (*field)(CLIENT_OPTIONS&);
    // Read only for OPT_INT and OPT_DOUBLE; rows of the other kinds carry 0, 0.
    double min;  // numeric bounds, inclusive
    double max;
};

// The lambda captures nothing, so it converts to the plain function pointer that OPTION_DEF holds.
#define FIELD(member) [](CLIENT_OPTIONS& o) -> void* { return &o.member; }

// Upper bound for numbers without a practical limit. It is also a marker: set_option words its
// error as "not below MIN" for rows with this maximum and as a range for smaller ones.
constexpr double NO_LIMIT = 1e300;

// A plain option needs a row here and a line in client_usage(). An OPT_SPECIAL row needs a branch
// in parse_special as well, or using the option ends in the "internal: unhandled option" error.
// Names must be unique, since find_option stops at the first match.
const OPTION_DEF option_table[] = {
    {"slot-dir", OPT_STRING, FIELD(slot_dir), 0, 0},
    {"project-dir", OPT_STRING, FIELD(project_dir), 0, 0},
    {"init-data", OPT_STRING, FIELD(init_data_file), 0, 0},
    {"trickle-dir", OPT_STRING, FIELD(trickle_dir), 0, 0},
    {"slot", OPT_INT, FIELD(slot), 0, INT_MAX},
    {"result-name", OPT_STRING, FIELD(result_name), 0, 0},
    {"wu-name", OPT_STRING, FIELD(wu_name), 0, 0},
    {"app-name", OPT_STRING, FIELD(app_name), 0, 0},
    {"ncpus", OPT_DOUBLE, FIELD(ncpus), 0, 4096},
    {"checkpoint-period", OPT_DOUBLE, FIELD(checkpoint_period), 0, NO_LIMIT},
    {"vm-extensions-disabled", OPT_FLAG, FIELD(vm_extensions_disabled), 0, 0},
    {"using-sandbox", OPT_FLAG, FIELD(using_sandbox), 0, 0},
    {"vbox-window", OPT_FLAG, FIELD(vbox_window), 0, 0},
    {"user-name", OPT_STRING, FIELD(user_name), 0, 0},
    {"team-name", OPT_STRING, FIELD(team_name), 0, 0},
    {"user-id", OPT_INT, FIELD(userid), 0, INT_MAX},
    {"host-id", OPT_INT, FIELD(hostid), 0, INT_MAX},
    {"host-name", OPT_STRING, FIELD(host_name), 0, 0},
    {"authenticator", OPT_STRING, FIELD(authenticator), 0, 0},
    {"user-total-credit", OPT_DOUBLE, FIELD(user_total_credit), 0, NO_LIMIT},
    {"user-expavg-credit", OPT_DOUBLE, FIELD(user_expavg_credit), 0, NO_LIMIT},
    {"host-total-credit", OPT_DOUBLE, FIELD(host_total_credit), 0, NO_LIMIT},
    {"host-expavg-credit", OPT_DOUBLE, FIELD(host_expavg_credit), 0, NO_LIMIT},
    {"cpu-usage-limit", OPT_DOUBLE, FIELD(cpu_usage_limit), 0, 100},
    {"max-bytes-sec-down", OPT_DOUBLE, FIELD(max_bytes_sec_down), 0, NO_LIMIT},
    {"max-bytes-sec-up", OPT_DOUBLE, FIELD(max_bytes_sec_up), 0, NO_LIMIT},
    {"daily-xfer-limit-mb", OPT_DOUBLE, FIELD(daily_xfer_limit_mb), 0, NO_LIMIT},
    {"restarts", OPT_INT, FIELD(restarts), 0, 1000},
    {"checkpoint-offset", OPT_INT, FIELD(checkpoint_offset), 0, 599},
    {"restart-delay", OPT_DOUBLE, FIELD(restart_delay), 0, 86400},
    {"events", OPT_STRING, FIELD(events_file), 0, 0},
    {"report", OPT_STRING, FIELD(report_file), 0, 0},
    {"timeout", OPT_DOUBLE, FIELD(timeout), 0, NO_LIMIT},
    {"quiet", OPT_FLAG, FIELD(quiet), 0, 0},
    {"help", OPT_FLAG, FIELD(help), 0, 0},
    {"version", OPT_FLAG, FIELD(version), 0, 0},
    // Options whose values need more than a type check.
    {"file", OPT_SPECIAL, nullptr, 0, 0},
    {"link", OPT_SPECIAL, nullptr, 0, 0},
    {"client-version", OPT_SPECIAL, nullptr, 0, 0},
    {"client-pid", OPT_SPECIAL, nullptr, 0, 0},
    {"p-features", OPT_SPECIAL, nullptr, 0, 0},
    {"shm-key", OPT_SPECIAL, nullptr, 0, 0},
    {"at", OPT_SPECIAL, nullptr, 0, 0},
    {"upload-status", OPT_SPECIAL, nullptr, 0, 0},
};

#undef FIELD

// Matches the whole name, so an abbreviation such as --proj is unknown. The pointer refers to the
// static table and stays valid; null means no such option.
const OPTION_DEF* find_option(const std::string& name) {
    for (const OPTION_DEF& def : option_table) {
        if (name == def.name) return &def;
    }
    return nullptr;
}

// Succeeds only when the entire text is one finite number; `out` is untouched otherwise.
bool to_double(const std::string& text, double& out) {
    // For empty text strtod leaves `end` at the terminating zero, which the test below would
    // accept as the number 0.
    if (text.empty()) return false;
    // strtod sets errno on a range error but never clears it, so a value left by an earlier call
    // would look like a failure.
    errno = 0;
    char* end = nullptr;
    double v = strtod(text.c_str(), &end);
    // Three separate cases: errno catches overflow such as "1e999", *end catches trailing text as
    // in "5s", and isfinite catches "inf" and "nan", which strtod itself accepts.
    if (errno || *end || !std::isfinite(v)) return false;
    out = v;
    return true;
}

// Integers in decimal or with a "0x" prefix.
bool to_long(const std::string& text, long& out) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    // Base 0 lets the prefix choose the radix: "0x10" gives 16, "10" gives 10 and "010" gives 8.
    long v = strtol(text.c_str(), &end, 0);
    if (errno || *end) return false;
    out = v;
    return true;
}

// A name in the slot directory: one path component, not "." or "..".
bool is_plain_name(const std::string& name) {
    // Without a slash the file lands directly in the slot; "." and ".." have none but name
    // directories.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// A path below the project directory: relative, without ".." components.
bool is_path_below(const std::string& path) {
    if (path.empty() || path[0] == '/') return false;
    size_t start = 0;
    // With a trailing slash `start` reaches path.size() and one last empty component is compared,
    // which is valid and harmless. Without one `start` ends one past the size and the loop stops.
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        // Compares whole components, so "a/../b" is refused at its second one while "a/..b"
        // passes. The test looks at the text only and does not resolve symbolic links.
        if (path.compare(start, slash - start, "..") == 0 && slash - start == 2) return false;
        start = slash + 1;
    }
    return true;
}

// "SOURCE[=LOGICAL]" for --file and --link.
bool parse_slot_file(const std::string& value, bool link, SLOT_FILE& out, std::string& error) {
    // The first '=' separates the two names: "disks/a.vdi=vm_image.vdi" gives source "disks/a.vdi"
    // and logical "vm_image.vdi". A source name therefore cannot contain '='.
    size_t eq = value.find('=');
    out.source = value.substr(0, eq);
    out.link = link;
    if (eq == std::string::npos) {
        // Without '=' the logical name is the last component of the source, "disks/a.vdi" becoming
        // "a.vdi". A source ending in a slash leaves it empty, which is_plain_name refuses below.
        size_t slash = out.source.rfind('/');
        out.logical = slash == std::string::npos ? out.source : out.source.substr(slash + 1);
    } else {
        out.logical = value.substr(eq + 1);
    }
    if (!is_path_below(out.source)) {
        error = "'" + out.source + "' must be a relative path inside the project directory";
        return false;
    }
    if (!is_plain_name(out.logical)) {
        error = "'" + out.logical + "' is not a plain file name for the slot directory";
        return false;
    }
    return true;
}

// The application named by `program` is guestrun.
bool is_guestrun(const std::string& program) {
    // Only the last path component counts: "../bin/guestrun" matches, "guestrun.sh" does not.
    size_t slash = program.rfind('/');
    return program.substr(slash == std::string::npos ? 0 : slash + 1) == "guestrun";
}

// Each branch checks its value completely before it stores anything in `opt`, and on failure
// returns false with `error` set. Repeated --file, --link and --at options accumulate; for the
// others the last occurrence wins.
bool parse_special(const std::string& name, const std::string& value, CLIENT_OPTIONS& opt, std::string& error) {
    if (name == "file" || name == "link") {
        SLOT_FILE f;
        if (!parse_slot_file(value, name == "link", f, error)) return false;
        // Judged by the name in the slot, not by the source, so "--link a.vdi=vm_image.vdi" is
        // refused while "--link a.vdi" gets through here and is left to task_file_warnings. The
        // application is not known yet at this point, so the rule holds for any program.
        if (f.link && is_guestrun_image_name(f.logical)) {
            // A soft-link file in place of the image would be attached as
            // the disk itself, and the guest would idle until the timeout.
            error = "--link " + value + ": guestrun attaches " + f.logical +
                    " as it is and does not follow soft links; copy the image with --file " + f.source + "=" +
                    f.logical + " (guestrun deletes its copy at the end)";
            return false;
        }
        opt.files.push_back(f);
        return true;
    }
    if (name == "client-version") {
        int major, minor, rel;
        char tail;
        // The %c is there to fail: "8.0.2" converts three items, while "8.0.2x" converts four and
        // "8.0" two, so both are refused. The sign tests come after the count because the numbers
        // are set only when all three were read. %d accepts a minus sign, hence those tests.
        if (sscanf(value.c_str(), "%d.%d.%d%c", &major, &minor, &rel, &tail) != 3 || major < 0 || minor < 0 ||
            rel < 0) {
            error = "--client-version wants MAJOR.MINOR.RELEASE, not '" + value + "'";
            return false;
        }
        opt.major_version = major;
        opt.minor_version = minor;
        opt.release = rel;
        return true;
    }
    if (name == "client-pid") {
        long pid;
        if (value == "self") {
            opt.client_pid_self = true;
            return true;
        }
        if (!to_long(value, pid) || pid < 0 || pid > INT_MAX) {
            error = "--client-pid wants 'self', 0 or a process id, not '" + value + "'";
            return false;
        }
        // Undoes an earlier "self", so that the last --client-pid on the command line decides.
        opt.client_pid_self = false;
        opt.client_pid = static_cast<int>(pid);
        return true;
    }
    if (name == "p-features") {
        opt.p_features = value;
        // Records that the option was used, since the text itself may be empty and could not show
        // that.
        opt.p_features_given = true;
        return true;
    }
    if (name == "shm-key") {
        long key;
        // Key 0 is IPC_PRIVATE in System V shared memory: every request with it makes a new
        // segment, so another process could not find this one by key. Keys must fit an int, so a
        // hexadecimal key above 0x7fffffff is refused, not wrapped to a negative one.
        if (!to_long(value, key) || key < INT_MIN || key > INT_MAX || key == 0) {
            error = "--shm-key wants -1 or a non-zero System V key, not '" + value + "'";
            return false;
        }
        opt.shm_key = static_cast<int>(key);
        return true;
    }
    if (name == "at") {
        SCRIPTED_ACTION a;
        if (!parse_scripted_action(value, a, error)) return false;
        opt.actions.push_back(a);
        return true;
    }
    if (name == "upload-status") {
        long status;
        if (!to_long(value, status) || status < INT_MIN || status > INT_MAX) {
            error = "--upload-status wants an integer, not '" + value + "'";
            return false;
        }
        opt.upload_status = static_cast<int>(status);
        // 0 is a valid status, so a separate flag has to tell a given 0 from the default
        // behaviour.
        opt.upload_status_given = true;
        return true;
    }
    // Reached only when option_table has an OPT_SPECIAL row without a branch above.
    error = "internal: unhandled option --" + name;
    return false;
}

// Checks `value` by the kind of the option and stores it in the field. True means success here and
// in the parse helpers, whereas parse_client_args returns 0 for it.
bool set_option(const OPTION_DEF& def, const std::string& value, CLIENT_OPTIONS& opt, std::string& error) {
    std::string name = def.name;
    switch (def.kind) {
        case OPT_FLAG:
            *static_cast<bool*>(def.field(opt)) = true;
            return true;
        case OPT_STRING:
            // An empty value can arrive as "--user-name=" or as an empty quoted argument.
            if (value.empty()) {
                error = "--" + name + " wants a non-empty value";
                return false;
            }
            *static_cast<std::string*>(def.field(opt)) = value;
            return true;
        case OPT_INT: {
            long v;
            // The bounds are doubles, which hold every int exactly, so comparing with INT_MAX
            // loses nothing. The cast to int below relies on each OPT_INT row keeping its bounds
            // within the range of int.
            if (!to_long(value, v) || v < def.min || v > def.max) {
                error = "--" + name + " wants an integer from " + std::to_string(long(def.min)) + " to " +
                        std::to_string(long(def.max)) + ", not '" + value + "'";
                return false;
            }
            *static_cast<int*>(def.field(opt)) = static_cast<int>(v);
            return true;
        }
        case OPT_DOUBLE: {
            double v;
            if (!to_double(value, v) || v < def.min || v > def.max) {
                error = "--" + name + " wants a number";
                // Showing 1e300 as a limit would not help the user, so unlimited options name only
                // their minimum.
                if (def.max < NO_LIMIT) {
                    char range[64];
                    snprintf(range, sizeof range, " from %g to %g", def.min, def.max);
                    error += range;
                } else {
                    error += " not below " + std::to_string(long(def.min));
                }
                error += ", not '" + value + "'";
                return false;
            }
            *static_cast<double*>(def.field(opt)) = v;
            return true;
        }
        case OPT_SPECIAL:
            return parse_special(name, value, opt, error);
    }
    return false;
}

struct ACTION_NAME {
    const char* name;
    CLIENT_ACTION_KIND kind;
};

// Read in both directions: parse_scripted_action turns a name into a kind, action_name a kind into
// a name. A new action also has to be added to the "unknown action" message and to client_usage(),
// which list the names by hand.
const ACTION_NAME action_names[] = {
    {"suspend", ACTION_SUSPEND},
    {"resume", ACTION_RESUME},
    {"quit", ACTION_QUIT},
    {"abort", ACTION_ABORT},
    {"reread", ACTION_REREAD},
    {"network-off", ACTION_NETWORK_OFF},
    {"network-on", ACTION_NETWORK_ON},
    {"stop-heartbeat", ACTION_STOP_HEARTBEAT},
};

// The settings a reread action may change. The names are repeated in the error text of
// parse_scripted_action and in client_usage(), so keep the three in step.
const char* const rereadable[] = {
    "cpu_usage_limit", "max_bytes_sec_down", "max_bytes_sec_up", "daily_xfer_limit_mb", "ncpus", "checkpoint_period",
};

}  // namespace

// Two callers depend on this: parse_special refuses to soft-link such a name, and
// task_file_warnings reports disk files that lack one.
bool is_guestrun_image_name(const std::string& logical) {
    static const char* const fixed[] = {"vm_image.vdi", "vm_cache.vdi", "vm_isocontext.iso"};
    for (const char* name : fixed) {
        if (logical == name) return true;
    }
    // vm_image_N.vdi, selected by --vmimage N.
    const std::string head = "vm_image_", tail = ".vdi";
    // Demands at least one character between head and tail, which also keeps the subtractions
    // below from wrapping. "vm_image_.vdi" has 13 characters, exactly head plus tail, and is
    // refused; "vm_image_12.vdi" has 15 and leaves n = "12".
    if (logical.size() <= head.size() + tail.size()) return false;
    if (logical.compare(0, head.size(), head) != 0) return false;
    if (logical.compare(logical.size() - tail.size(), tail.size(), tail) != 0) return false;
    std::string n = logical.substr(head.size(), logical.size() - head.size() - tail.size());
    // Digits only, so "vm_image_a.vdi" and "vm_image_-1.vdi" are not image names.
    return n.find_first_not_of("0123456789") == std::string::npos;
}

// Builds the name from its arguments alone, without reading the clock or the process id, so equal
// arguments give equal names.
std::string default_result_name(int slot, double now, int pid, unsigned random) {
    // Rounds to milliseconds before splitting, so that a carry reaches the seconds: 5.9996 becomes
    // 6000 ms, hence second 6 and 000. Rounding the fraction by itself could give 1000, which does
    // not fit three digits.
    long long ms = std::llround(now * 1000);
    time_t seconds = static_cast<time_t>(ms / 1000);
    int millis = static_cast<int>(ms % 1000);
    struct tm utc;
    gmtime_r(&seconds, &utc);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &utc);
    char name[128];
    // For slot 0, time 86400.25, pid 42 and random 255 the name is
    // test_result_0_19700102T000000.250Z_42_000000ff. The time is in UTC.
    snprintf(name, sizeof name, "test_result_%d_%s.%03dZ_%d_%08x", slot, stamp, millis, pid, random);
    return name;
}

// These are warnings and not errors: main prints them and goes on with the run. Programs other
// than guestrun get none, as the file names matter only to it.
std::vector<std::string> task_file_warnings(const CLIENT_OPTIONS& opt) {
    std::vector<std::string> warnings;
    if (opt.app_argv.empty()) return warnings;
    if (!is_guestrun(opt.app_argv[0])) return warnings;
    for (const SLOT_FILE& f : opt.files) {
        size_t dot = f.logical.rfind('.');
        std::string ext = dot == std::string::npos ? "" : f.logical.substr(dot);
        // Only files ending in .vdi or .iso, in lower case, are taken for disks; "disk.vdi" is
        // reported, while "vm_image_2.vdi" and "input.txt" pass in silence.
        if ((ext != ".vdi" && ext != ".iso") || is_guestrun_image_name(f.logical)) continue;
        warnings.push_back("guestrun opens its disk only as vm_image.vdi (vm_image_N.vdi with --vmimage N), so '" +
                           f.logical + "' will not be attached; name it with --file " + f.source + "=vm_image.vdi");
    }
    return warnings;
}

bool is_rereadable_setting(const std::string& name) {
    for (const char* r : rereadable) {
        if (name == r) return true;
    }
    return false;
}

const char* action_name(CLIENT_ACTION_KIND kind) {
    for (const ACTION_NAME& a : action_names) {
        if (a.kind == kind) return a.name;
    }
    // A kind without a row in action_names still yields printable text, never null.
    return "?";
}

// Reads "SECONDS:ACTION" with optional settings. For "5:reread:ncpus=2,checkpoint_period=30" the
// first colon gives at = 5, the second ends the name "reread", and the rest becomes two changes in
// the order written. On failure `out` may be partly filled; parse_special then drops it.
bool parse_scripted_action(const std::string& text, SCRIPTED_ACTION& out, std::string& error) {
    size_t colon = text.find(':');
    if (colon == std::string::npos) {
        error = "--at wants SECONDS:ACTION, not '" + text + "'";
        return false;
    }
    double at;
    // Empty text is not a number, so ":quit" fails here too.
    if (!to_double(text.substr(0, colon), at) || at < 0) {
        error = "--at: '" + text.substr(0, colon) + "' is not a time in seconds";
        return false;
    }
    std::string rest = text.substr(colon + 1);
    size_t colon2 = rest.find(':');
    // Without a second colon colon2 is npos, and substr then takes all of `rest` as the name.
    std::string name = rest.substr(0, colon2);
    const ACTION_NAME* found = nullptr;
    for (const ACTION_NAME& a : action_names) {
        if (name == a.name) found = &a;
    }
    if (!found) {
        error = "--at: unknown action '" + name +
                "' (suspend, resume, quit, abort, reread, network-off, network-on, stop-heartbeat)";
        return false;
    }
    out.at = at;
    out.kind = found->kind;
    // Clears what an earlier use of `out` may have left, so the changes appended below are the
    // only ones.
    out.changes.clear();
    out.done = false;
    // A bare "reread" is valid and carries no changes.
    if (colon2 == std::string::npos) return true;
    // The colon alone is enough to be refused here: "5:quit:" fails although no setting follows.
    if (found->kind != ACTION_REREAD) {
        error = "--at: only reread takes settings, not '" + name + "'";
        return false;
    }
    // NAME=VALUE[,NAME=VALUE...]
    std::string list = rest.substr(colon2 + 1);
    size_t start = 0;
    // Running while start <= size gives an empty item for "5:reread:" and after a trailing comma;
    // having no '=', it is refused below instead of being ignored.
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        std::string item = list.substr(start, comma - start);
        size_t eq = item.find('=');
        INIT_DATA_CHANGE c;
        c.name = item.substr(0, eq);
        // The test for a missing '=' has to come first: npos + 1 wraps to 0, so the substr after
        // it would read the whole item as the value.
        if (eq == std::string::npos || !is_rereadable_setting(c.name) || !to_double(item.substr(eq + 1), c.value) ||
            c.value < 0) {
            error = "--at reread: '" + item +
                    "' is not NAME=VALUE with NAME one of cpu_usage_limit, max_bytes_sec_down, "
                    "max_bytes_sec_up, daily_xfer_limit_mb, ncpus, checkpoint_period";
            return false;
        }
        out.changes.push_back(c);
        start = comma + 1;
    }
    return true;
}

// Returns 0 on success and -1 with `error` set otherwise. Options are stored as they are read, so
// after a failure `opt` holds those that came before the bad one. Rules that involve several
// options wait until all have been read, which makes their order on the command line irrelevant.
int parse_client_args(int argc, const char* const* argv, CLIENT_OPTIONS& opt, std::string& error) {
    int i = 1;
    for (; i < argc; i++) {
        std::string arg = argv[i];
        // The first "--" in option position ends the options; what follows belongs to the
        // application, even if it looks like an option of this program.
        if (arg == "--") {
            i++;
            break;
        }
        if (arg == "-h") {
            opt.help = true;
            continue;
        }
        if (arg.compare(0, 2, "--") != 0 || arg.size() == 2) {
            error = "unexpected argument '" + arg + "' (the application goes after '--')";
            return -1;
        }
        std::string name = arg.substr(2);
        std::string value;
        bool inline_value = false;
        // Splits at the first '=' only, so "--file=a.vdi=vm_image.vdi" gives name "file" and value
        // "a.vdi=vm_image.vdi", leaving the second '=' to parse_slot_file.
        size_t eq = name.find('=');
        if (eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            inline_value = true;
        }
        const OPTION_DEF* def = find_option(name);
        if (!def) {
            error = "unknown option --" + name + " (see --help)";
            return -1;
        }
        if (def->kind == OPT_FLAG) {
            // Without this "--quiet=0" would switch quiet on, because set_option ignores the value
            // of a flag.
            if (inline_value) {
                error = "--" + name + " takes no value";
                return -1;
            }
        } else if (!inline_value) {
            if (i + 1 >= argc) {
                error = "--" + name + " needs a value";
                return -1;
            }
            // Takes the next argument whatever it looks like, which is what lets "--shm-key -1"
            // work. The increment keeps the loop from reading it again as an option.
            value = argv[++i];
        }
        if (!set_option(*def, value, opt, error)) return -1;
    }
    for (; i < argc; i++) opt.app_argv.push_back(argv[i]);

    // Help and version need no application, so the checks below are skipped. A bad option still
    // fails above, even next to --help.
    if (opt.help || opt.version) return 0;
    if (opt.app_argv.empty()) {
        error = "no application given: put the program and its arguments after '--'";
        return -1;
    }
    if (!opt.files.empty() && opt.project_dir.empty()) {
        error = "--file and --link need --project-dir";
        return -1;
    }
    // Compares every pair by the name in the slot, since "--file a/x" and "--link b/x" would both
    // become "x" there.
    for (size_t a = 0; a < opt.files.size(); a++) {
        for (size_t b = a + 1; b < opt.files.size(); b++) {
            if (opt.files[a].logical == opt.files[b].logical) {
                error = "two task files named '" + opt.files[a].logical + "' in the slot";
                return -1;
            }
        }
    }
    // option_table admits only 0 to 599, so a negative value means that the option was not given.
    if (opt.checkpoint_offset >= 0) {
        if (!is_guestrun(opt.app_argv[0])) {
            error = "--checkpoint-offset is an option of guestrun, and the application is " + opt.app_argv[0];
            return -1;
        }
        // Goes right after the program and before the user's own arguments: "guestrun --foo" with
        // offset 30 becomes "guestrun --checkpoint-offset 30 --foo". The empty-application check
        // above guarantees that begin() + 1 is a valid position.
        opt.app_argv.insert(opt.app_argv.begin() + 1, {"--checkpoint-offset", std::to_string(opt.checkpoint_offset)});
    }
    // Sorted by time so that the actions can be taken from front to back. The sort is stable, so
    // two actions for the same second, such as 10:suspend and 10:resume, keep their order from the
    // command line.
    std::stable_sort(opt.actions.begin(), opt.actions.end(),
                     [](const SCRIPTED_ACTION& x, const SCRIPTED_ACTION& y) { return x.at < y.at; });
    return 0;
}

// Defaults, ranges and names are written out by hand and must follow option_table, action_names
// and the exit codes when those change. main prints the text with fputs, so a percent sign needs
// no doubling. QUERN_DOC_DIR is joined in at compile time and has to be a string literal.
const char* client_usage() {
    return "usage: quern-client [OPTIONS] -- PROGRAM [ARGS...]\n"
           "\n"
           "Runs PROGRAM in a slot directory as the QUERN client would: prepares the\n"
           "slot, writes init_data.xml, creates the shared memory, sends heartbeats and\n"
           "control messages, shows what the application reports and checks how it ends.\n"
           "\n"
           "Slot:\n"
           "  --slot-dir DIR            slot directory, created if missing (default: slot)\n"
           "  --project-dir DIR         where task files are taken from\n"
           "  --file NAME[=LOGICAL]     copy DIR/NAME into the slot (as LOGICAL)\n"
           "  --link NAME[=LOGICAL]     write a soft-link file pointing at DIR/NAME\n"
           "                            (not for disk images: guestrun attaches\n"
           "                            vm_image.vdi as it is; use --file disk.vdi=vm_image.vdi)\n"
           "  --init-data FILE          use this init_data.xml instead of writing one\n"
           "  --trickle-dir DIR         where trickle-up files are collected\n"
           "                            (default: SLOT/collected)\n"
           "\n"
           "Task description (init_data.xml):\n"
           "  --slot N  --wu-name NAME  --app-name NAME\n"
           "  --result-name NAME        (default test_result_SLOT_TIME_PID_RANDOM, new for\n"
           "                            every try; guestrun names its VM after it)\n"
           "  --ncpus N                 (default 1)\n"
           "  --checkpoint-period SEC   (default 60)\n"
           "  --client-version M.m.r    (default this tree's version)\n"
           "  --vm-extensions-disabled  --using-sandbox  --vbox-window\n"
           "  --client-pid self|PID     (default 0: the application watches heartbeats)\n"
           "  --user-name NAME  --team-name NAME  --user-id N  --host-id N\n"
           "  --host-name NAME  --authenticator TEXT\n"
           "  --user-total-credit X  --user-expavg-credit X\n"
           "  --host-total-credit X  --host-expavg-credit X\n"
           "  --p-features TEXT         CPU flags (default: from /proc/cpuinfo)\n"
           "  --cpu-usage-limit PCT  --max-bytes-sec-down B  --max-bytes-sec-up B\n"
           "  --daily-xfer-limit-mb MB\n"
           "  --shm-key KEY             System V key; -1 (default) uses SLOT/quern_mmap_file\n"
           "\n"
           "Run:\n"
           "  --at SEC:ACTION           send a request SEC seconds after the first start;\n"
           "                            ACTION: suspend resume quit abort network-off\n"
           "                            network-on stop-heartbeat reread[:NAME=VALUE,...]\n"
           "                            (reread NAMEs: cpu_usage_limit max_bytes_sec_down\n"
           "                            max_bytes_sec_up daily_xfer_limit_mb ncpus\n"
           "                            checkpoint_period)\n"
           "  --restarts N              restart after a temporary exit up to N times\n"
           "  --restart-delay SEC       wait this long instead of the requested delay\n"
           "  --checkpoint-offset SEC   have guestrun take its first snapshot SEC (0-599)\n"
           "                            after the interval, not a random delay in that range\n"
           "  --upload-status N         status reported for upload requests (default 0,\n"
           "                            or -163 when the file is missing)\n"
           "  --events FILE             write every event as one JSON object per line\n"
           "  --report FILE             draw the task's timeline into FILE (SVG) at the end\n"
           "  --timeout SEC             stop the application after SEC seconds in all\n"
           "  --quiet                   no event lines on standard output\n"
           "  -h, --help  --version\n"
           "\n"
           "Keys on a terminal: s suspend, r resume, q quit, a abort, n network on/off,\n"
           "h stop heartbeats, R reread.\n"
           "\n"
           "A task that does not finish is explained under the summary: the exit status\n"
           "decoded (a refused VirtualBox command by the command and its answer), and\n"
           "the error, warning and note lines of SLOT/stderr.txt that tell the cause.\n"
           "\n"
           "Exit status: 0 finished, 1 bad command line, 2 setup failed, 3 task failed,\n"
           "4 temporary exit without restarts left, 5 exit 0 without finish marker,\n"
           "6 application killed by a signal, 7 interrupted, 8 timeout.\n"
           "\n"
           "More in 'man quern-client' and " QUERN_DOC_DIR "/quern-client.md.\n";
}
