// Slot preparation: inputs checked, slot created and cleaned, task files
// copied or linked, init_data.xml written.
#include "standins/client/slot.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "lib/durable_file.h"
#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/parse.h"

namespace {

// Copies `value` into a fixed-size text field, cut to fit.
template <size_t N>
void set_text(char (&field)[N], const std::string& value) {
    // snprintf keeps at most N - 1 characters and always terminates the field. The "%s" keeps
    // percent signs in the value from being read as a format.
    snprintf(field, N, "%s", value.c_str());
}

// Works on the text alone, so the path need not exist. If the working directory cannot be read,
// the path comes back unchanged and still relative.
std::string absolute_path(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) return path;
    return std::string(cwd) + "/" + path;
}

// Removes "." and ".." components and doubled slashes of an absolute path.
std::string normalise(const std::string& path) {
    // Purely textual: symbolic links are not resolved, and ".." above the root is dropped.
    // "/a/./b/../c//" becomes "/a/c". The result has no trailing slash unless it is the root
    // itself, and always begins with one, so the input has to be absolute already.
    std::vector<std::string> parts;
    std::stringstream ss(path);
    std::string part;
    while (std::getline(ss, part, '/')) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::string out;
    for (const std::string& p : parts) out += "/" + p;
    return out.empty() ? "/" : out;
}

// mkdir -p. 0 or ERR_MKDIR with errno kept.
int make_dirs(const std::string& path) {
    std::string partial;
    // Starting behind the leading slash avoids an empty first component. For "/a/b" the loop
    // creates "/a" and then "/a/b"; in the last round find() returns npos and substr() takes the
    // whole path.
    size_t start = 1;
    while (true) {
        size_t slash = path.find('/', start);
        partial = path.substr(0, slash);
        // An existing name is accepted here whatever it is; the stat() after the loop finds out
        // whether the final one is a directory.
        if (mkdir(partial.c_str(), 0775) != 0 && errno != EEXIST) return ERR_MKDIR;
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    // stat() follows links, so a symbolic link to a directory is accepted. When the name belongs
    // to something else, errno is set by hand because mkdir left EEXIST or nothing useful there
    // and callers print strerror(errno).
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return ERR_MKDIR;
    }
    return 0;
}

// A file created and removed again proves the directory takes new files,
// also for root, for whom access() always says yes.
bool directory_is_writable(const std::string& dir) {
    std::string probe = dir + "/.quern_client_probe";
    int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    ::close(fd);
    unlink(probe.c_str());
    return true;
}

bool starts_with(const char* s, const char* prefix) {
    return strncmp(s, prefix, strlen(prefix)) == 0;
}

// Leftovers of an earlier run that this run would misread: its markers,
// an uncollected trickle and upload requests and results.
int remove_stale_files(const std::string& dir, std::string& error) {
    // These names are fixed, so they are removed directly; the upload files carry a variable part
    // after their prefix and need the directory scan below.
    const char* fixed[] = {FINISH_MARKER, TEMPORARY_EXIT_MARKER, TRICKLE_UP_FILENAME};
    for (const char* name : fixed) {
        std::string path = dir + "/" + name;
        if (quern_delete_file(path.c_str())) {
            error = "cannot remove the old " + path;
            return ERR_UNLINK;
        }
    }
    DIR* d = opendir(dir.c_str());
    if (!d) {
        error = "cannot read the slot directory " + dir + ": " + strerror(errno);
        return ERR_OPENDIR;
    }
    // Names are collected first and deleted after closedir(), so the directory does not change
    // while readdir() walks it.
    std::vector<std::string> stale;
    while (dirent* e = readdir(d)) {
        if (starts_with(e->d_name, UPLOAD_REQUEST_PREFIX) || starts_with(e->d_name, UPLOAD_STATUS_PREFIX)) {
            stale.push_back(dir + "/" + e->d_name);
        }
    }
    closedir(d);
    for (const std::string& path : stale) {
        if (quern_delete_file(path.c_str())) {
            error = "cannot remove the old " + path;
            return ERR_UNLINK;
        }
    }
    return 0;
}

// The parser's own code is returned on failure, so a caller can tell an unreadable file
// (ERR_FOPEN) from a malformed one. The file is closed before the result is examined, on both
// paths.
int read_given_init_data(const std::string& path, APP_INIT_DATA& aid, std::string& error) {
    FILE* f = fopen(path.c_str(), "re");
    if (!f) {
        error = "cannot open the init data file " + path + ": " + strerror(errno);
        return ERR_FOPEN;
    }
    int rc = parse_init_data_file(f, aid);
    fclose(f);
    if (rc) {
        error = "cannot parse the init data file " + path + " (" + quernerror(rc) + ")";
        return rc;
    }
    return 0;
}

}  // namespace

// Takes the text instead of opening the file, so it can be tried with any sample. The key is
// "flags" on x86 and "Features" on ARM. The list repeats for each processor, and the first one is
// returned: "flags : fpu vme" gives "fpu vme". Without such a line the result is empty.
std::string cpu_features_from_cpuinfo(const std::string& cpuinfo) {
    std::istringstream in(cpuinfo);
    std::string line;
    while (std::getline(in, line)) {
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string key = line.substr(0, colon);
        strip_whitespace(key);
        if (key != "flags" && key != "Features") continue;
        std::string value = line.substr(colon + 1);
        strip_whitespace(value);
        return value;
    }
    return "";
}

// Drops the common leading components, climbs once for each one left in `from` and then descends
// into `to`. From "/c/slots/0" to "/c/projects/x/app" this gives "../../projects/x/app"; equal
// paths give ".". Components are compared as text, so both paths should be absolute and
// normalised.
std::string relative_path(const std::string& from, const std::string& to) {
    std::vector<std::string> a, b;
    std::string part;
    std::stringstream sa(from), sb(to);
    while (std::getline(sa, part, '/'))
        if (!part.empty()) a.push_back(part);
    while (std::getline(sb, part, '/'))
        if (!part.empty()) b.push_back(part);
    size_t common = 0;
    while (common < a.size() && common < b.size() && a[common] == b[common]) common++;
    std::string out;
    for (size_t i = common; i < a.size(); i++) out += "../";
    for (size_t i = common; i < b.size(); i++) out += b[i] + (i + 1 < b.size() ? "/" : "");
    if (out.empty()) out = ".";
    return out;
}

// Returns the pid of the process whose lock is in the way, 0 when there is none or no file, and -1
// when it cannot be told. Not to be used on a file this process has locked itself: closing any
// descriptor of a file drops the process's own fcntl locks on it.
int lock_holder(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? 0 : -1;
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    // F_GETLK takes no lock. It asks whether a write lock would be granted: l_type turns into
    // F_UNLCK if so, otherwise the structure describes the conflicting lock. Asking for a write
    // lock makes both shared and exclusive holders show up.
    int rc = fcntl(fd, F_GETLK, &fl);
    ::close(fd);
    if (rc != 0) return -1;
    return fl.l_type == F_UNLCK ? 0 : static_cast<int>(fl.l_pid);
}

void fill_init_data(const CLIENT_OPTIONS& opt, const std::string& project_dir, const std::string& client_dir,
                    int own_pid, APP_INIT_DATA& aid) {
    // Cleared first, so a field that is not assigned below keeps the record's default and nothing
    // from an earlier use.
    aid.clear();
    aid.major_version = opt.major_version;
    aid.minor_version = opt.minor_version;
    aid.release = opt.release;
    set_text(aid.app_name, opt.app_name);
    aid.userid = opt.userid;
    aid.hostid = opt.hostid;
    set_text(aid.user_name, opt.user_name);
    set_text(aid.team_name, opt.team_name);
    set_text(aid.project_dir, project_dir);
    set_text(aid.quern_dir, client_dir);
    set_text(aid.wu_name, opt.wu_name);
    set_text(aid.result_name, opt.result_name);
    set_text(aid.authenticator, opt.authenticator);
    aid.slot = opt.slot;
    // The pid is passed in by the caller, so the function does not ask the system for it; an
    // explicit client_pid from the options is used only when client_pid_self is off.
    aid.client_pid = opt.client_pid_self ? own_pid : opt.client_pid;
    aid.user_total_credit = opt.user_total_credit;
    aid.user_expavg_credit = opt.user_expavg_credit;
    aid.host_total_credit = opt.host_total_credit;
    aid.host_expavg_credit = opt.host_expavg_credit;
    set_text(aid.host_info.domain_name, opt.host_name);
    std::string features = opt.p_features;
    // A separate flag is tested instead of an empty string, so that an empty feature list can be
    // given on purpose. Only without one is this machine's list read; if /proc/cpuinfo cannot be
    // opened, the field ends up empty.
    if (!opt.p_features_given) {
        std::ifstream in("/proc/cpuinfo");
        std::stringstream text;
        text << in.rdbuf();
        features = cpu_features_from_cpuinfo(text.str());
    }
    set_text(aid.host_info.p_features, features);
    aid.using_sandbox = opt.using_sandbox;
    aid.vm_extensions_disabled = opt.vm_extensions_disabled;
    aid.fraction_done_start = 0;
    aid.fraction_done_end = 1;
    aid.ncpus = opt.ncpus;
    aid.vbox_window = opt.vbox_window;
    aid.checkpoint_period = opt.checkpoint_period;
    aid.shm_key = opt.shm_key;
    aid.global_prefs.cpu_usage_limit = opt.cpu_usage_limit;
    aid.global_prefs.max_bytes_sec_down = opt.max_bytes_sec_down;
    aid.global_prefs.max_bytes_sec_up = opt.max_bytes_sec_up;
    aid.global_prefs.daily_xfer_limit_mb = opt.daily_xfer_limit_mb;
}

// Changes are applied in order, so the last of two with the same name wins, and a name not listed
// here has no effect. Only the record in memory changes; write_slot_init_data() has to follow
// before the application can read the new values.
void apply_init_data_changes(APP_INIT_DATA& aid, const std::vector<INIT_DATA_CHANGE>& changes) {
    for (const INIT_DATA_CHANGE& c : changes) {
        if (c.name == "cpu_usage_limit")
            aid.global_prefs.cpu_usage_limit = c.value;
        else if (c.name == "max_bytes_sec_down")
            aid.global_prefs.max_bytes_sec_down = c.value;
        else if (c.name == "max_bytes_sec_up")
            aid.global_prefs.max_bytes_sec_up = c.value;
        else if (c.name == "daily_xfer_limit_mb")
            aid.global_prefs.daily_xfer_limit_mb = c.value;
        else if (c.name == "ncpus")
            aid.ncpus = c.value;
        else if (c.name == "checkpoint_period")
            aid.checkpoint_period = c.value;
    }
}

int write_slot_init_data(SLOT& slot, std::string& error) {
    std::string path = slot.dir + "/" + INIT_DATA_FILENAME;
    // The runtime's writer takes a stream; the text is gathered in memory
    // and then replaces the file durably.
    char* buf = nullptr;
    size_t len = 0;
    // The stream allocates and grows the buffer itself. buf and len are dependable only after a
    // flush or close, and the buffer has to be released with free().
    FILE* f = open_memstream(&buf, &len);
    if (!f) {
        error = std::string("cannot write the task description: ") + strerror(errno);
        return ERR_MALLOC;
    }
    write_init_data_file(f, slot.aid);
    // Write errors are collected here, before fclose() makes the stream unusable; if there were
    // any, the existing file is not replaced by a partial text.
    bool ok = fflush(f) == 0 && !ferror(f);
    fclose(f);
    std::string text(buf ? buf : "", len);
    free(buf);
    int rc = ok ? write_file_durably(path.c_str(), text) : ERR_FWRITE;
    if (rc) error = "cannot write " + path + " (" + quernerror(rc) + ")";
    return rc;
}

// Stops at the first failure with `error` set and undoes nothing, so a failed call can leave a
// partly filled slot. The order carries the guarantees: inputs are checked before the slot is
// touched, and the lock is checked before old files are deleted.
int prepare_slot(const CLIENT_OPTIONS& opt, SLOT& slot, std::string& error) {
    // 1. Inputs, before anything is created.
    std::string project_dir;
    if (!opt.project_dir.empty()) {
        project_dir = normalise(absolute_path(opt.project_dir));
        if (!is_dir_follow_symlinks(project_dir.c_str())) {
            error = "project directory " + opt.project_dir + " does not exist";
            return ERR_FILE_MISSING;
        }
    }
    // All sources are checked before the first one is copied, so a missing file is reported while
    // the slot is still as it was.
    for (const SLOT_FILE& f : opt.files) {
        std::string src = project_dir + "/" + f.source;
        if (!is_file_follow_symlinks(src.c_str()) || access(src.c_str(), R_OK) != 0) {
            error = "project file " + src + " is missing or unreadable";
            return ERR_FILE_MISSING;
        }
    }
    if (!opt.init_data_file.empty()) {
        // With a given file the record comes entirely from it, and the task fields in the options
        // are not merged in. The parsed record is kept for later changes.
        int rc = read_given_init_data(opt.init_data_file, slot.aid, error);
        if (rc) return rc;
        slot.init_data_generated = false;
    } else {
        char cwd[4096];
        std::string client_dir = getcwd(cwd, sizeof cwd) ? cwd : "";
        fill_init_data(opt, project_dir, client_dir, static_cast<int>(getpid()), slot.aid);
        slot.init_data_generated = true;
    }

    // 2. The slot itself.
    slot.dir = normalise(absolute_path(opt.slot_dir));
    if (make_dirs(slot.dir)) {
        error = "cannot create the slot directory " + opt.slot_dir + ": " + strerror(errno);
        return ERR_MKDIR;
    }
    if (!directory_is_writable(slot.dir)) {
        error = "slot directory " + opt.slot_dir + " is not writable";
        return ERR_FOPEN;
    }
    // Has to come before remove_stale_files(), which would otherwise delete the markers and upload
    // requests of a task still running in this slot.
    int holder = lock_holder(slot.dir + "/" + LOCKFILE_NAME);
    if (holder > 0) {
        error =
            "slot directory " + opt.slot_dir + " is in use: process " + std::to_string(holder) + " holds its lock file";
        return ERR_ALREADY_RUNNING;
    }
    int rc = remove_stale_files(slot.dir, error);
    if (rc) return rc;

    // 3. Task files.
    for (const SLOT_FILE& f : opt.files) {
        std::string src = project_dir + "/" + f.source;
        std::string dst = slot.dir + "/" + f.logical;
        // A symbolic link left at the destination would make the write
        // below go into the project, so it goes first.
        if (is_symlink(dst.c_str())) unlink(dst.c_str());
        if (f.link) {
            // The target is relative to the slot directory. For slot "/c/slots/0" and source
            // "/c/projects/x/app" the file holds "../../projects/x/app" between the tags, which
            // stays right if "/c" as a whole is moved.
            std::string target = relative_path(slot.dir, normalise(src));
            std::string text = "<soft_link>" + target + "</soft_link>\n";
            rc = write_file_durably(dst.c_str(), text);
            if (rc) {
                error = "cannot write the soft-link file " + dst + " (" + quernerror(rc) + ")";
                return rc;
            }
        } else {
            rc = quern_copy(src.c_str(), dst.c_str());
            if (rc) {
                error = "cannot copy " + src + " to " + dst + " (" + quernerror(rc) + ")";
                return rc;
            }
        }
        // Recorded only after the file is in place, so the list names exactly what was put into
        // the slot, even if a later file fails.
        slot.prepared.push_back(f.logical);
    }

    // 4. The task description and the trickle folder. A given file is
    // copied as it is, elements this tree does not know included; it is
    // written from the record only when a reread changes it.
    if (slot.init_data_generated) {
        rc = write_slot_init_data(slot, error);
    } else {
        std::string dst = slot.dir + "/" + INIT_DATA_FILENAME;
        rc = quern_copy(opt.init_data_file.c_str(), dst.c_str());
        if (rc) error = "cannot copy " + opt.init_data_file + " to " + dst + " (" + quernerror(rc) + ")";
    }
    if (rc) return rc;
    // Without an option the folder lies inside the slot. make_dirs() accepts one that already
    // exists, and its contents are left as they are.
    slot.trickle_dir = opt.trickle_dir.empty() ? slot.dir + "/collected" : normalise(absolute_path(opt.trickle_dir));
    if (make_dirs(slot.trickle_dir)) {
        error = "cannot create the trickle folder " + slot.trickle_dir + ": " + strerror(errno);
        return ERR_MKDIR;
    }
    return 0;
}
