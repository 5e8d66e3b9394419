// The stand-in's persistent state: the registry of machines and media in the
// user home, the per-machine settings files, the state lock and the logs.
//
// Layout under the user home ($VBOX_USER_HOME, else $HOME/.VirtualBox):
//   standin/registry       registered machines and media (one line each)
//   standin/lock           flock()ed exclusively around every change
//   standin/fault-counts   how often each counted fault rule has fired
//   VBoxSVC.log            the service log
//   VBoxManage.calls       one line per invocation (see record_call in main.cpp)
//   VBoxManage.faults      fault rules written by tests or the user
// Each machine's settings and run state live in its own file
// {folder}/{name}.vbox; its logs in {folder}/Logs/.
//
// Every file is replaced by writing a temporary file and renaming it, so a
// reader never needs the lock: it sees the old or the new file, never half.
// Writers hold STATE_LOCK from their first read to their last write (the
// commands through a REGISTRY_EDIT or MACHINE_EDIT).
#ifndef STANDINS_VBOXMANAGE_STORE_H
#define STANDINS_VBOXMANAGE_STORE_H

#include <map>
#include <string>
#include <vector>

#include "standins/vboxmanage/machine_state.h"

namespace vbox {

// ---- small helpers --------------------------------------------------------

double now_seconds();  // wall clock, seconds since the epoch
std::string make_uuid();
std::string iso_time(double t);  // 2026-12-22T12:00:00.123Z
// The form VirtualBox writes times in: 2026-12-22T12:00:00.123456000Z.
std::string precise_time(double t);
std::string lower(std::string s);
bool starts_with(const std::string& s, const std::string& prefix);
std::string dirname_of(const std::string& path);
bool file_exists(const std::string& path);
bool dir_exists(const std::string& path);
bool make_dirs(const std::string& path);  // mkdir -p; true if it exists after
bool read_whole_file(const std::string& path, std::string& text, size_t max = 16u << 20);
// Writes `text` to a temporary name beside `path` and renames it into place.
bool write_file_atomic(const std::string& path, const std::string& text);
bool append_file(const std::string& path, const std::string& text);  // one O_APPEND write
void remove_tree(const std::string& path);
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// "HH:MM:SS.uuuuuu" for a duration in seconds (the log time-stamp form).
std::string log_timestamp(double seconds);

// Start time of a process in clock ticks since boot (/proc/<pid>/stat field
// 22), or -1 when no such process exists or it is a zombie. Together with the
// pid it identifies a process across pid reuse.
long long process_start_ticks(int pid);
// The process `pid` started at `start` ticks has ended (or never was).
bool process_gone(int pid, long long start);

// True for a UUID in its text form, 8-4-4-4-12 hexadecimal digits.
bool is_uuid(const std::string& s);
// The UUID an image file carries, as VirtualBox reads it from the image's
// header: the same while the file is (device, inode and change time), a
// different one for a copy. "" when the file cannot be read.
std::string image_uuid(const std::string& path);

// Undoes the \\, \n and \t escapes of stored values and guest scripts.
std::string unescape_text(const std::string& s);

// ---- key=value files ------------------------------------------------------

// An ordered list of "key=value" lines; keys repeat for lists. Values are
// escaped (\\, \n, \t) so any text fits on one line.
struct KV_FILE {
    std::vector<std::pair<std::string, std::string>> items;

    void add(const std::string& key, const std::string& value) { items.emplace_back(key, value); }
    void add(const std::string& key, double value);
    std::string get(const std::string& key, const std::string& def = "") const;
    std::vector<std::string> all(const std::string& key) const;
    std::string text() const;
    void parse(const std::string& text);
};
// Splits on `sep`; fields are not escaped, so `sep` must not occur in them.
std::vector<std::string> split(const std::string& s, char sep);

// ---- machines -------------------------------------------------------------

struct STORAGE_CONTROLLER {
    std::string name;     // "Hard Disk Controller"
    std::string bus;      // ide, sata, scsi, sas, floppy, usb, pcie, virtio
    std::string chipset;  // PIIX4, IntelAhci, I82078, ...
    int ports = 2;
    bool hostiocache = true;

    // The slots media can go in: ports 0 .. port_slots() - 1, each with
    // devices 0 .. device_slots() - 1.
    int port_slots() const { return bus == "ide" ? 2 : bus == "floppy" ? 1 : ports; }
    int device_slots() const { return bus == "ide" || bus == "floppy" ? 2 : 1; }
    // The most ports a controller of this bus can have.
    int max_ports() const;
};

struct ATTACHMENT {
    std::string controller;
    int port = 0;
    int device = 0;
    std::string type;         // hdd, dvddrive, fdd
    std::string medium_uuid;  // empty for an empty drive
    std::string path;
};

struct BANDWIDTH_GROUP {
    std::string name;
    std::string type;   // network or disk
    std::string limit;  // as given, e.g. "1024G"
    double bytes_per_second = 0;
};

struct SHARED_FOLDER {
    std::string name;
    std::string hostpath;
    bool readonly = false;
    bool automount = false;
    bool transient = false;  // added to a running machine; gone when its VM process ends
};

// What the guest has done so far; snapshots keep a copy, so a restored
// machine neither repeats nor skips guest work.
struct GUEST_PROGRESS {
    double time = 0;        // guest seconds; advances only while running
    size_t script_pos = 0;  // next script action to run
    int cpu_percent = 0;    // share of one CPU the guest burns
    double tx_rate = 0;     // traffic the guest wants to send, bytes/s
    double rx_rate = 0;     // and to receive
};

struct SNAPSHOT {
    std::string uuid;
    std::string name;
    std::string parent;  // uuid, empty for the first
    std::string description;
    double taken_at = 0;
    bool online = false;  // taken of a running or paused machine
    GUEST_PROGRESS guest;
};

struct MACHINE {
    std::string uuid;
    std::string name;
    std::string ostype;
    std::string cfg_path;                         // {folder}/{name}.vbox; not stored in the file
    std::map<std::string, std::string> settings;  // modifyvm option -> value
    std::vector<std::string> natpf;               // NAT rules of adapter 1
    std::vector<STORAGE_CONTROLLER> controllers;
    std::vector<ATTACHMENT> attachments;
    std::vector<BANDWIDTH_GROUP> bwgroups;
    std::vector<SHARED_FOLDER> sharedfolders;
    std::vector<SNAPSHOT> snapshots;
    std::string current_snapshot;  // uuid
    MACHINE_STATE state = STATE_POWEROFF;
    double state_since = 0;
    int pid = 0;              // VM process while one runs
    long long pid_start = 0;  // its process_start_ticks
    double started_at = 0;    // wall time the VM process started (log time 0)
    double stopping_seconds = 0;  // how long a power-off shows "stopping" before the VM process ends it
    GUEST_PROGRESS guest;
    double tx_bytes = 0;  // traffic counters of the current run
    double rx_bytes = 0;

    std::string folder() const { return dirname_of(cfg_path); }
    std::string log_dir() const { return folder() + "/Logs"; }
    std::string log_path() const { return log_dir() + "/VBox.log"; }
    std::string setting(const std::string& key) const;
    STORAGE_CONTROLLER* find_controller(const std::string& name);
    BANDWIDTH_GROUP* find_bwgroup(const std::string& name);
    // By UUID, else by name. Names may repeat, as VirtualBox allows: a name
    // finds the first snapshot of that name in the order they were taken.
    SNAPSHOT* find_snapshot(const std::string& name_or_uuid);
    const SNAPSHOT* find_snapshot(const std::string& name_or_uuid) const;
    const ATTACHMENT* find_attachment(const std::string& controller, int port, int device) const;
};

// False when the file is missing or not a settings file. A state the file
// names that is not known reads as STATE_POWEROFF, as a missing one does.
bool load_machine(const std::string& cfg_path, MACHINE& m);
bool save_machine(const MACHINE& m);
// The state a reader should see: a running-like state whose VM process has
// gone (killed, crashed) reads as STATE_ABORTED.
MACHINE_STATE effective_state(const MACHINE& m);
// Writers call this after loading: a dead VM process makes the machine
// STATE_ABORTED (or STATE_ABORTED_SAVED), noted in its log. True when the
// state changed, so that the caller stores it and the note is written once.
bool settle(MACHINE& m);
// Applies `event` by the transition table: the new state, its time, and no
// VM process (nor transient shared folders) in a state without one. A move
// from a state with a VM process is written into VBox.log as that process's
// state changes. False, and `m` unchanged, when the machine's state does
// not accept the event.
bool move_state(MACHINE& m, STATE_EVENT event);

// ---- registry -------------------------------------------------------------

struct REGISTERED_MACHINE {
    std::string uuid;
    std::string name;
    std::string cfg;
};

struct REGISTERED_MEDIUM {
    std::string uuid;
    std::string type;  // disk, dvd, floppy
    std::string path;
    std::string owner;  // uuid of the machine it is attached to, or empty
};

struct REGISTRY {
    std::vector<REGISTERED_MACHINE> machines;
    std::vector<REGISTERED_MEDIUM> media;
    double service_started = 0;  // time 0 of VBoxSVC.log

    REGISTERED_MACHINE* find_machine(const std::string& name_or_uuid);
    REGISTERED_MEDIUM* find_medium(const std::string& path_or_uuid);
    REGISTERED_MEDIUM* find_medium(const std::string& path_or_uuid, const std::string& type);
    void remove_machine(const std::string& uuid);
    void remove_medium(const std::string& uuid);
};

// Loads the registered machine `name_or_uuid`. False when it is not
// registered or its settings file cannot be read (folder deleted, file
// corrupt): such a machine is inaccessible.
bool load_registered(REGISTRY& reg, const std::string& name_or_uuid, MACHINE& m);

// The user home: $VBOX_USER_HOME, else $HOME/.VirtualBox.
std::string user_home();
std::string state_dir(const std::string& home);
REGISTRY load_registry(const std::string& home);
bool save_registry(const std::string& home, const REGISTRY& reg);

// Exclusive lock on the state for the lifetime of the object.
class STATE_LOCK {
public:
    explicit STATE_LOCK(const std::string& home);
    ~STATE_LOCK();
    STATE_LOCK(const STATE_LOCK&) = delete;
    STATE_LOCK& operator=(const STATE_LOCK&) = delete;
    bool held() const { return fd >= 0; }
    void unlock();  // releases early; the destructor then does nothing

private:
    int fd;
};

// ---- logs -----------------------------------------------------------------

// Appends lines (each ending in \n) to the machine's VBox.log with time
// stamps relative to the start of its VM process. Within one process each
// line's stamp is later than the one before, so a reader that orders lines
// by their stamps (guest log lines) sees every line.
void vm_log(const MACHINE& m, const std::string& text);
// The VM process's "Changing the VM state from 'A' to 'B'" lines for the
// steps of `path` (vm_state_path), in the form of the configured release.
std::string vm_state_lines(const std::vector<const char*>& path);
// Appends one line to {home}/VBoxSVC.log.
void svc_log(const std::string& home, const REGISTRY& reg, const std::string& text);
// "Machine 'N' {U}: state 'from' -> 'now'" in VBoxSVC.log; nothing when the
// state did not change.
void svc_log_state_change(const std::string& home, const REGISTRY& reg, const MACHINE& m, MACHINE_STATE from);

}  // namespace vbox

#endif
