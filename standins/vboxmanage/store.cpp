// The stand-in's state files; see store.h for the layout.
#include "standins/vboxmanage/store.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "lib/durable_file.h"
#include "standins/vboxmanage/version.h"

namespace vbox {

double now_seconds() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return tv.tv_sec + tv.tv_usec / 1e6;
}

// Writes 16 bytes as a version 4 UUID.
static std::string uuid_text(unsigned char b[16]) {
    // Only the top four bits change: 0xff becomes 0x4f, so the third group of the text starts with
    // 4. The caller's array is altered in place.
    b[6] = (b[6] & 0x0f) | 0x40;  // version 4
    b[8] = (b[8] & 0x3f) | 0x80;  // RFC 4122 variant
    return format("%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2], b[3], b[4],
                  b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

std::string make_uuid() {
    unsigned char b[16];
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    ssize_t n = fd >= 0 ? read(fd, b, sizeof b) : -1;
    if (fd >= 0) close(fd);
    // A short read counts as a failure too, since the rest of b would be uninitialised.
    if (n != static_cast<ssize_t>(sizeof b)) {
        // No random device: time and pid still make names unique per host.
        unsigned long long seed = static_cast<unsigned long long>(now_seconds() * 1e6) ^ getpid();
        // The top byte of each step is used because the low bits of a generator modulo 2^64 repeat
        // after short periods.
        for (unsigned char& c : b) {
            seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
            c = static_cast<unsigned char>(seed >> 56);
        }
    }
    return uuid_text(b);
}

// The 36 characters are 32 hex digits of either case and four dashes. Braces are not accepted, and
// the version and variant digits are not checked.
bool is_uuid(const std::string& s) {
    if (s.size() != 36) return false;
    for (size_t i = 0; i < s.size(); i++) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? s[i] != '-' : !isxdigit(static_cast<unsigned char>(s[i]))) return false;
    }
    return true;
}

// The UUID is computed from the file's metadata, not stored or random: asking again gives the same
// one as long as device, inode and change time stay the same. A write or chmod moves the change
// time and so gives a new UUID. Symbolic links are followed, and a path that cannot be examined
// gives an empty string.
std::string image_uuid(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return "";
    // Two rounds of a 64-bit FNV-1a hash over what identifies the file.
    unsigned long long id[] = {static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino),
                               static_cast<unsigned long long>(st.st_ctim.tv_sec),
                               static_cast<unsigned long long>(st.st_ctim.tv_nsec)};
    unsigned char b[16];
    for (int half = 0; half < 2; half++) {
        // Mixing the half's number into the starting value makes the two halves differ; without it
        // both would hash the same input to the same eight bytes.
        unsigned long long h = 14695981039346656037ULL ^ static_cast<unsigned long long>(half);
        for (unsigned long long v : id) {
            for (int k = 0; k < 8; k++) {
                // Bytes are taken by shifting, lowest first, so the result does not depend on the
                // host's byte order.
                h ^= (v >> (8 * k)) & 0xff;
                h *= 1099511628211ULL;
            }
        }
        for (int k = 0; k < 8; k++) b[8 * half + k] = static_cast<unsigned char>(h >> (8 * k));
    }
    return uuid_text(b);
}

// UTC time `t` to the second, and its fraction in `digits` decimals
// (at most 6; the rest of nine written as zeros when `nanoseconds`).
static std::string utc_time(double t, int digits, bool nanoseconds) {
    time_t secs = static_cast<time_t>(t);
    struct tm tm;
    gmtime_r(&secs, &tm);
    char buf[64];
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    long scale = 1;
    for (int i = 0; i < digits; i++) scale *= 10;
    // The fraction is cut, not rounded, so it cannot carry into the seconds already formatted:
    // with 3 digits, 1.0625 gives 62.5, then 62, written "062". The temporary string of zeros
    // lives until the call to format() has returned, so its c_str() stays valid.
    return format("%s.%0*ld%sZ", buf, digits, static_cast<long>((t - secs) * scale),
                  nanoseconds ? std::string(9 - digits, '0').c_str() : "");
}

std::string iso_time(double t) {
    return utc_time(t, 3, false);
}

// A double holding a present-day time resolves only about a quarter of a microsecond, so the last
// three of the nine decimals are written as zeros.
std::string precise_time(double t) {
    return utc_time(t, 6, true);
}

std::string lower(std::string s) {
    // The cast to unsigned char matters: tolower() is undefined for the negative values a plain
    // char can hold.
    for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

bool starts_with(const std::string& s, const std::string& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

// "a/b" gives "a", "/b" gives "/" and "b" gives ".". The results "/" and "." map to themselves,
// which is where the recursion in make_dirs stops.
std::string dirname_of(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool file_exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool dir_exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool make_dirs(const std::string& path) {
    if (path.empty() || dir_exists(path)) return true;
    std::string parent = dirname_of(path);
    if (parent != path && !make_dirs(parent)) return false;
    // The second dir_exists accepts a directory that another process created after the first
    // check.
    return mkdir(path.c_str(), 0755) == 0 || dir_exists(path);
}

// False when opening or reading fails; text is emptied first in either case, and after a read
// error it keeps what had arrived.
bool read_whole_file(const std::string& path, std::string& text, size_t max) {
    text.clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
        text.append(buf, n);
        // max is a point to stop at, not a hard limit: the text keeps the whole last block, so it
        // can exceed max by almost one buffer. Stopping here still returns true.
        if (text.size() >= max) break;
    }
    close(fd);
    return n >= 0;
}

bool write_file_atomic(const std::string& path, const std::string& text) {
    return write_file_durably(path.c_str(), text) == 0;
}

bool append_file(const std::string& path, const std::string& text) {
    // With O_APPEND the kernel puts each write at the current end of the file, so processes that
    // share a log do not overwrite each other's lines. The text goes out in one write, and a short
    // write is reported as failure.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

void remove_tree(const std::string& path) {
    struct stat st;
    // lstat keeps a symbolic link from being followed: the link itself is unlinked and its target
    // stays. Directories are emptied before rmdir, which refuses one that still has entries.
    // Errors are ignored, so part of the tree may remain.
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        if (DIR* d = opendir(path.c_str())) {
            while (struct dirent* e = readdir(d)) {
                if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
                remove_tree(path + "/" + e->d_name);
            }
            closedir(d);
        }
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

std::string format(const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0) return std::string();
    // vsnprintf returns the length the whole text needs. 1023 characters still fit with the
    // terminator; from 1024 on the text is formatted again into a buffer of the exact size.
    if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, n);
    std::string big(n + 1, '\0');
    // The first pass used up the argument list, so it has to be started again.
    va_start(ap, fmt);
    vsnprintf(&big[0], big.size(), fmt, ap);
    va_end(ap);
    big.resize(n);
    return big;
}

static std::string log_timestamp_us(long long us) {
    if (us < 0) us = 0;
    long long s = us / 1000000;
    // 3725000042 microseconds give "01:02:05.000042". Hours are not wrapped at 24, so a long run
    // simply shows a larger number.
    return format("%02lld:%02lld:%02lld.%06lld", s / 3600, (s / 60) % 60, s % 60, us % 1000000);
}

std::string log_timestamp(double seconds) {
    return log_timestamp_us(static_cast<long long>(seconds * 1e6));
}

// Gives the start time in clock ticks since boot, or -1 when there is no such process. A zombie
// counts as gone as well, although it keeps its /proc entry until its parent collects it.
long long process_start_ticks(int pid) {
    if (pid <= 0) return -1;
    std::string text;
    if (!read_whole_file(format("/proc/%d/stat", pid), text, 4096)) return -1;
    // The command name (field 2) may hold blanks and parentheses; the fields
    // after the last ')' are plain numbers: state is field 3, start time 22.
    size_t close_paren = text.rfind(')');
    if (close_paren == std::string::npos) return -1;
    // Skipping the parenthesis and the blank makes fields[0] field 3 of the line, so the start
    // time, field 22, is at index 22 - 3 = 19.
    std::vector<std::string> fields = split(text.substr(close_paren + 2), ' ');
    if (fields.size() < 20 || fields[0] == "Z" || fields[0] == "X") return -1;
    return atoll(fields[19].c_str());
}

// The pid alone is not enough, because the system reuses pids: if the record says start tick 7000
// and the process with that pid now started at 9000, the recorded one has ended.
bool process_gone(int pid, long long start) {
    return pid <= 0 || process_start_ticks(pid) != start;
}

// ---- key=value files ------------------------------------------------------

static std::string escape_value(const std::string& v) {
    // A raw line feed would end the entry when KV_FILE::parse reads it back. The backslash is
    // escaped too, so that a value holding a backslash followed by n does not return as a line
    // feed.
    std::string out;
    for (char c : v) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\t')
            out += "\\t";
        else
            out += c;
    }
    return out;
}

std::string unescape_text(const std::string& v) {
    std::string out;
    for (size_t i = 0; i < v.size(); i++) {
        // The character after a backslash is consumed with it, so an escaped backslash followed by
        // n yields backslash and n, not a line feed. An unknown escape gives the character itself,
        // and a lone backslash at the end is kept.
        if (v[i] == '\\' && i + 1 < v.size()) {
            char n = v[++i];
            out += n == 'n' ? '\n' : n == 't' ? '\t' : n;
        } else {
            out += v[i];
        }
    }
    return out;
}

void KV_FILE::add(const std::string& key, double value) {
    // 17 significant digits are enough for atof to give back exactly the same double.
    add(key, format("%.17g", value));
}

// The first entry of a repeated key wins. A key present with an empty value returns that empty
// value, not def.
std::string KV_FILE::get(const std::string& key, const std::string& def) const {
    for (const auto& kv : items) {
        if (kv.first == key) return kv.second;
    }
    return def;
}

std::vector<std::string> KV_FILE::all(const std::string& key) const {
    std::vector<std::string> out;
    for (const auto& kv : items) {
        if (kv.first == key) out.push_back(kv.second);
    }
    return out;
}

std::string KV_FILE::text() const {
    std::string out;
    // Only values are escaped. A key must not contain '=' or a line feed or start with '#', or
    // parse() would read the line differently or skip it.
    for (const auto& kv : items) out += kv.first + "=" + escape_value(kv.second) + "\n";
    return out;
}

void KV_FILE::parse(const std::string& text) {
    items.clear();
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        // The first '=' separates, so values may contain more of them: "set=memory=1024" becomes
        // key "set" with value "memory=1024".
        size_t eq = line.find('=');
        if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
        items.emplace_back(line.substr(0, eq), unescape_text(line.substr(eq + 1)));
    }
}

// Empty fields are kept, so n separators always give n + 1 fields: "a||b" gives three, and an
// empty string gives one empty field. The size checks of the loaders rely on this.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    size_t pos = 0;
    for (;;) {
        size_t next = s.find(sep, pos);
        out.push_back(s.substr(pos, next == std::string::npos ? std::string::npos : next - pos));
        if (next == std::string::npos) break;
        pos = next + 1;
    }
    return out;
}

// ---- machines -------------------------------------------------------------

std::string MACHINE::setting(const std::string& key) const {
    auto it = settings.find(key);
    return it == settings.end() ? std::string() : it->second;
}

int STORAGE_CONTROLLER::max_ports() const {
    if (bus == "ide") return 2;
    if (bus == "floppy") return 1;
    if (bus == "sata") return 30;
    if (bus == "scsi") return 16;
    if (bus == "usb") return 8;
    // Any other bus name, including one in capitals, ends here.
    return 255;
}

const ATTACHMENT* MACHINE::find_attachment(const std::string& controller, int port, int device) const {
    for (const ATTACHMENT& a : attachments) {
        if (a.controller == controller && a.port == port && a.device == device) return &a;
    }
    return nullptr;
}

// The pointer leads into the controllers vector and is valid only until that vector is changed;
// the same holds for the other find functions and their lists.
STORAGE_CONTROLLER* MACHINE::find_controller(const std::string& n) {
    for (STORAGE_CONTROLLER& c : controllers) {
        if (c.name == n) return &c;
    }
    return nullptr;
}

BANDWIDTH_GROUP* MACHINE::find_bwgroup(const std::string& n) {
    for (BANDWIDTH_GROUP& g : bwgroups) {
        if (g.name == n) return &g;
    }
    return nullptr;
}

// All UUIDs are tried before any name, so a snapshot named like another's UUID cannot hide that
// one. Of several snapshots with the same name, the first stored is returned.
const SNAPSHOT* MACHINE::find_snapshot(const std::string& key) const {
    for (const SNAPSHOT& s : snapshots) {
        if (s.uuid == key) return &s;
    }
    for (const SNAPSHOT& s : snapshots) {
        if (s.name == key) return &s;
    }
    return nullptr;
}

SNAPSHOT* MACHINE::find_snapshot(const std::string& key) {
    return const_cast<SNAPSHOT*>(static_cast<const MACHINE*>(this)->find_snapshot(key));
}

// Field separator inside one value of a list entry. Names and paths with a
// '|' are refused by the commands that store them.
static const char SEP = '|';

static std::string guest_text(const GUEST_PROGRESS& g) {
    // These five fields also sit inside a snapshot entry, where parse_snapshot takes them as f[5]
    // to f[9]. Another field here would shift the description and needs a change there and in
    // parse_guest.
    return format("%.17g|%zu|%d|%.17g|%.17g", g.time, g.script_pos, g.cpu_percent, g.tx_rate, g.rx_rate);
}

static GUEST_PROGRESS parse_guest(const std::string& text) {
    GUEST_PROGRESS g;
    std::vector<std::string> f = split(text, SEP);
    // A missing or short text leaves the defaults of GUEST_PROGRESS.
    if (f.size() >= 5) {
        g.time = atof(f[0].c_str());
        g.script_pos = strtoull(f[1].c_str(), nullptr, 10);
        g.cpu_percent = atoi(f[2].c_str());
        g.tx_rate = atof(f[3].c_str());
        g.rx_rate = atof(f[4].c_str());
    }
    return g;
}

// A snapshot entry: uuid|name|parent|taken_at|online|guest (five fields)|
// description. False for a short line.
static bool parse_snapshot(const std::string& entry, SNAPSHOT& snap) {
    std::vector<std::string> f = split(entry, SEP);
    // Five fields of its own, five of the guest and the description make 11. An empty description
    // still counts, because its separator is written.
    if (f.size() < 11) return false;
    snap.uuid = f[0];
    snap.name = f[1];
    snap.parent = f[2];
    snap.taken_at = atof(f[3].c_str());
    snap.online = f[4] == "1";
    snap.guest = parse_guest(f[5] + "|" + f[6] + "|" + f[7] + "|" + f[8] + "|" + f[9]);
    snap.description = f[10];
    // A description may itself contain '|': "a|b" arrives as f[10] "a" and f[11] "b" and is joined
    // again here.
    for (size_t i = 11; i < f.size(); i++) snap.description += "|" + f[i];
    return true;
}

// The repeated keys: settings, NAT rules, controllers, attachments,
// bandwidth groups, shared folders and snapshots. Short lines (a file edited
// by hand) are dropped: commands index the fields.
static void load_lists(const KV_FILE& kv, MACHINE& m) {
    for (const std::string& s : kv.all("set")) {
        size_t eq = s.find('=');
        // The second split of the line: "memory=1024" becomes the setting "memory" with value
        // "1024". When a key is repeated, the last line wins.
        if (eq != std::string::npos) m.settings[s.substr(0, eq)] = s.substr(eq + 1);
    }
    // Rules with other than six fields are dropped as well.
    for (const std::string& r : kv.all("natpf")) {
        if (split(r, ',').size() == 6) m.natpf.push_back(r);
    }
    for (const std::string& s : kv.all("controller")) {
        std::vector<std::string> f = split(s, SEP);
        if (f.size() < 5) continue;
        m.controllers.push_back({f[0], f[1], f[2], atoi(f[3].c_str()), f[4] == "on"});
    }
    for (const std::string& s : kv.all("attach")) {
        std::vector<std::string> f = split(s, SEP);
        if (f.size() < 6) continue;
        m.attachments.push_back({f[0], atoi(f[1].c_str()), atoi(f[2].c_str()), f[3], f[4], f[5]});
    }
    for (const std::string& s : kv.all("bwgroup")) {
        std::vector<std::string> f = split(s, SEP);
        if (f.size() < 4) continue;
        m.bwgroups.push_back({f[0], f[1], f[2], atof(f[3].c_str())});
    }
    for (const std::string& s : kv.all("sharedfolder")) {
        std::vector<std::string> f = split(s, SEP);
        if (f.size() < 4) continue;
        // The fifth field is optional; an entry with four is read as a permanent folder.
        m.sharedfolders.push_back({f[0], f[1], f[2] == "1", f[3] == "1", f.size() > 4 && f[4] == "1"});
    }
    for (const std::string& s : kv.all("snapshot")) {
        SNAPSHOT snap;
        if (parse_snapshot(s, snap)) m.snapshots.push_back(snap);
    }
}

bool load_machine(const std::string& cfg_path, MACHINE& m) {
    std::string text;
    if (!read_whole_file(cfg_path, text)) return false;
    KV_FILE kv;
    kv.parse(text);
    // Starting from a fresh MACHINE keeps the lists of an earlier load from being added to. When
    // the file cannot be read, m is untouched; when the UUID or name is missing, it is left partly
    // filled.
    m = MACHINE();
    m.cfg_path = cfg_path;
    m.uuid = kv.get("uuid");
    m.name = kv.get("name");
    if (m.uuid.empty() || m.name.empty()) return false;  // not a settings file of ours
    m.ostype = kv.get("ostype");
    // An unknown or missing state text leaves the default state of a new MACHINE. Missing numbers
    // below become 0, as atof and atoi give 0 for an empty text.
    parse_state(kv.get("state"), m.state);
    m.state_since = atof(kv.get("state_since").c_str());
    m.pid = atoi(kv.get("pid").c_str());
    m.pid_start = atoll(kv.get("pid_start").c_str());
    m.started_at = atof(kv.get("started_at").c_str());
    m.stopping_seconds = atof(kv.get("stopping_seconds").c_str());
    m.guest = parse_guest(kv.get("guest"));
    m.tx_bytes = atof(kv.get("tx_bytes").c_str());
    m.rx_bytes = atof(kv.get("rx_bytes").c_str());
    m.current_snapshot = kv.get("current_snapshot");
    load_lists(kv, m);
    return true;
}

// Writes what load_machine and load_lists read, so a new field needs a line in both directions.
// The path is not stored: it is the one the machine was loaded from or given.
bool save_machine(const MACHINE& m) {
    KV_FILE kv;
    kv.add("uuid", m.uuid);
    kv.add("name", m.name);
    kv.add("ostype", m.ostype);
    kv.add("state", state_text(m.state));
    kv.add("state_since", m.state_since);
    kv.add("pid", format("%d", m.pid));
    kv.add("pid_start", format("%lld", m.pid_start));
    kv.add("started_at", m.started_at);
    kv.add("stopping_seconds", m.stopping_seconds);
    kv.add("guest", guest_text(m.guest));
    kv.add("tx_bytes", m.tx_bytes);
    kv.add("rx_bytes", m.rx_bytes);
    kv.add("current_snapshot", m.current_snapshot);
    for (const auto& s : m.settings) kv.add("set", s.first + "=" + s.second);
    for (const std::string& r : m.natpf) kv.add("natpf", r);
    for (const STORAGE_CONTROLLER& c : m.controllers) {
        kv.add("controller", c.name + SEP + c.bus + SEP + c.chipset + SEP + format("%d", c.ports) + SEP +
                                 (c.hostiocache ? "on" : "off"));
    }
    for (const ATTACHMENT& a : m.attachments) {
        kv.add("attach", a.controller + SEP + format("%d|%d", a.port, a.device) + SEP + a.type + SEP + a.medium_uuid +
                             SEP + a.path);
    }
    for (const BANDWIDTH_GROUP& g : m.bwgroups) {
        kv.add("bwgroup", g.name + SEP + g.type + SEP + g.limit + SEP + format("%.17g", g.bytes_per_second));
    }
    for (const SHARED_FOLDER& f : m.sharedfolders) {
        kv.add("sharedfolder", f.name + SEP + f.hostpath + SEP + (f.readonly ? "1" : "0") + SEP +
                                   (f.automount ? "1" : "0") + SEP + (f.transient ? "1" : "0"));
    }
    for (const SNAPSHOT& s : m.snapshots) {
        kv.add("snapshot", s.uuid + SEP + s.name + SEP + s.parent + SEP + format("%.17g", s.taken_at) + SEP +
                               (s.online ? "1" : "0") + SEP + guest_text(s.guest) + SEP + s.description);
    }
    return write_file_atomic(m.cfg_path, kv.text());
}

MACHINE_STATE effective_state(const MACHINE& m) {
    MACHINE_STATE lost;
    // The table is asked first, so /proc is read only for states that can lose their process. m is
    // not changed; settle() makes the change.
    if (next_state(m.state, EVENT_PROCESS_LOST, lost) && process_gone(m.pid, m.pid_start)) return lost;
    return m.state;
}

// False, with m untouched, when the state does not accept the event.
bool move_state(MACHINE& m, STATE_EVENT event) {
    MACHINE_STATE from = m.state, to;
    if (!next_state(from, event, to)) return false;
    // An accepted event that keeps the state neither restarts state_since nor logs anything.
    if (from != to) {
        m.state = to;
        m.state_since = now_seconds();
        // The VM process writes its own moves; a start is written by the
        // new process into its new log, and a process that is gone writes
        // nothing. The console names the end of a run (off, saved) only
        // once the VM is destroyed, as vboxlog_poweroff_6.1.16_ubuntu.log
        // shows: the process writes that line last (write_log_end).
        if (state_has_process(from) && event != EVENT_PROCESS_LOST) {
            // A pause logs the VM steps and the console line, a completed power-off only the
            // steps. A failed start also ends without a process but still gets its console line
            // here.
            bool run_ends = !state_has_process(to) && event != EVENT_START_FAILED;
            vm_log(m, vm_state_lines(vm_state_path(from, to)) +
                          (run_ends ? "" : "Console: Machine state changed to '" + std::string(console_state(to)) +
                                               "'\n"));
        }
    }
    // A machine without a process must not keep a pid, which the system may give to another
    // process later. Transient shared folders last only as long as the run and go with it.
    if (!state_has_process(to)) {
        m.pid = 0;
        m.pid_start = 0;
        m.sharedfolders.erase(std::remove_if(m.sharedfolders.begin(), m.sharedfolders.end(),
                                             [](const SHARED_FOLDER& f) { return f.transient; }),
                              m.sharedfolders.end());
    }
    return true;
}

// True means that m has changed in memory and has to be saved by the caller.
bool settle(MACHINE& m) {
    if (effective_state(m) == m.state) return false;
    // This line has to come before move_state: effective_state still needs the old state and pid
    // to name the outcome, and move_state itself logs nothing for a lost process.
    vm_log(m, "ERROR: the VM process has ended unexpectedly; the machine is " +
                  std::string(state_text(effective_state(m))) + "\n");
    move_state(m, EVENT_PROCESS_LOST);
    return true;
}

// ---- registry -------------------------------------------------------------

REGISTERED_MACHINE* REGISTRY::find_machine(const std::string& key) {
    std::string bare = key;
    // Braces are removed only for the UUID comparison; names are compared with the key as given,
    // so a machine whose name has braces is still found. Names go before UUIDs here, the reverse
    // of find_snapshot.
    if (bare.size() > 2 && bare.front() == '{' && bare.back() == '}') {
        bare = bare.substr(1, bare.size() - 2);
    }
    for (REGISTERED_MACHINE& m : machines) {
        if (m.name == key) return &m;
    }
    for (REGISTERED_MACHINE& m : machines) {
        if (m.uuid == bare) return &m;
    }
    return nullptr;
}

REGISTERED_MEDIUM* REGISTRY::find_medium(const std::string& key) {
    for (REGISTERED_MEDIUM& m : media) {
        if (m.path == key || m.uuid == key) return &m;
    }
    return nullptr;
}

// Skips entries that match the key but have another type, where the form without a type would
// return the first match.
REGISTERED_MEDIUM* REGISTRY::find_medium(const std::string& key, const std::string& type) {
    for (REGISTERED_MEDIUM& m : media) {
        if ((m.path == key || m.uuid == key) && m.type == type) return &m;
    }
    return nullptr;
}

// The uuid passed must not be a reference into machines, because remove_if moves entries while it
// still compares with it. Pointers from find_machine are invalid afterwards. An unknown UUID
// removes nothing.
void REGISTRY::remove_machine(const std::string& uuid) {
    machines.erase(
        std::remove_if(machines.begin(), machines.end(), [&](const REGISTERED_MACHINE& m) { return m.uuid == uuid; }),
        machines.end());
}

void REGISTRY::remove_medium(const std::string& uuid) {
    media.erase(std::remove_if(media.begin(), media.end(), [&](const REGISTERED_MEDIUM& m) { return m.uuid == uuid; }),
                media.end());
}

// False both for an unregistered key and for a settings file that cannot be loaded.
bool load_registered(REGISTRY& reg, const std::string& key, MACHINE& m) {
    REGISTERED_MACHINE* rm = reg.find_machine(key);
    return rm && load_machine(rm->cfg, m);
}

std::string user_home() {
    const char* home = getenv("VBOX_USER_HOME");
    // A variable that is set but empty counts as unset. VBOX_USER_HOME is used as it is, while
    // HOME gets "/.VirtualBox" appended: "/home/u" gives "/home/u/.VirtualBox".
    if (home && *home) return home;
    home = getenv("HOME");
    return std::string(home && *home ? home : "/tmp") + "/.VirtualBox";
}

std::string state_dir(const std::string& home) {
    return home + "/standin";
}

REGISTRY load_registry(const std::string& home) {
    REGISTRY reg;
    std::string text;
    // No readable registry file means an empty registry, which is the normal case on first use.
    if (!read_whole_file(state_dir(home) + "/registry", text)) return reg;
    KV_FILE kv;
    kv.parse(text);
    reg.service_started = atof(kv.get("service_started").c_str());
    for (const std::string& s : kv.all("machine")) {
        std::vector<std::string> f = split(s, SEP);
        if (f.size() >= 3) reg.machines.push_back({f[0], f[1], f[2]});
    }
    for (const std::string& s : kv.all("medium")) {
        std::vector<std::string> f = split(s, SEP);
        if (f.size() >= 4) reg.media.push_back({f[0], f[1], f[2], f[3]});
    }
    return reg;
}

bool save_registry(const std::string& home, const REGISTRY& reg) {
    KV_FILE kv;
    kv.add("service_started", reg.service_started);
    for (const REGISTERED_MACHINE& m : reg.machines) kv.add("machine", m.uuid + SEP + m.name + SEP + m.cfg);
    for (const REGISTERED_MEDIUM& m : reg.media) {
        kv.add("medium", m.uuid + SEP + m.type + SEP + m.path + SEP + m.owner);
    }
    make_dirs(state_dir(home));
    return write_file_atomic(state_dir(home) + "/registry", kv.text());
}

// Waits without a time limit until the current holder lets go. If the lock cannot be had, a
// warning is printed and the command goes on without it.
STATE_LOCK::STATE_LOCK(const std::string& home) : fd(-1) {
    make_dirs(state_dir(home));
    fd = open((state_dir(home) + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        while (flock(fd, LOCK_EX) != 0) {
            // A signal can interrupt the wait, which is then simply resumed; any other error gives
            // up.
            if (errno != EINTR) {
                close(fd);
                fd = -1;
                break;
            }
        }
    }
    if (fd < 0) fprintf(stderr, "VBoxManage: warning: cannot lock the state in %s\n", home.c_str());
}

STATE_LOCK::~STATE_LOCK() {
    unlock();
}

// May be called before the destructor to let go early; fd is then -1 and the second call does
// nothing. A forked child shares the lock through its copy of the descriptor until it closes it or
// calls exec.
void STATE_LOCK::unlock() {
    if (fd >= 0) close(fd);  // closing releases the flock
    fd = -1;
}

// ---- logs -----------------------------------------------------------------

void vm_log(const MACHINE& m, const std::string& text) {
    // The stamp of the line this process wrote last, microseconds.
    static long long last_stamp = -1;
    make_dirs(m.log_dir());
    // Stamps count from the start of the machine; without a recorded start the base is the
    // present, so they begin near zero.
    double base = m.started_at > 0 ? m.started_at : now_seconds();
    long long now = static_cast<long long>((now_seconds() - base) * 1e6);
    std::string out;
    for (const std::string& line : split(text, '\n')) {
        // The line feed that ends the text leaves an empty last piece after split(), which must
        // not become a line.
        if (line.empty()) continue;
        // Each line gets a later stamp than the one before: three lines written at 500
        // microseconds get 500, 501 and 502. It also keeps stamps rising when the clock is set
        // back.
        last_stamp = std::max(now, last_stamp + 1);
        out += log_timestamp_us(last_stamp) + " " + line + "\n";
    }
    append_file(m.log_path(), out);
}

std::string vm_state_lines(const std::vector<const char*>& path) {
    // Releases before 5.0 end these lines with a full stop.
    const char* stop = standin_release().at_least(V5_0) ? "" : ".";
    std::string out;
    // Begins at the second state, as each line needs a pair: RUNNING, SUSPENDING, SUSPENDED gives
    // two lines, and an empty path or a single state gives none.
    for (size_t i = 1; i < path.size(); i++) {
        out += format("Changing the VM state from '%s' to '%s'%s\n", path[i - 1], path[i], stop);
    }
    return out;
}

void svc_log(const std::string& home, const REGISTRY& reg, const std::string& text) {
    double base = reg.service_started > 0 ? reg.service_started : now_seconds();
    make_dirs(home);
    append_file(home + "/VBoxSVC.log", log_timestamp(now_seconds() - base) + " main     " + text + "\n");
}

// Call it after the move, with the state from before it in `from`, since the new state is read
// from m.
void svc_log_state_change(const std::string& home, const REGISTRY& reg, const MACHINE& m, MACHINE_STATE from) {
    if (from == m.state) return;
    svc_log(home, reg,
            format("Machine '%s' {%s}: state '%s' -> '%s'", m.name.c_str(), m.uuid.c_str(), state_text(from),
                   state_text(m.state)));
}

}  // namespace vbox
