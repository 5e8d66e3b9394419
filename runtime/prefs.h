// The volunteer's global preferences (<global_preferences>).
//
// GLOBAL_PREFS holds every preference with its default; the parser clamps
// values to their accepted ranges and picks the preferences of the host's
// venue (location). GLOBAL_PREFS_MASK records which preferences a parse
// actually accepted. TIME_SPAN, WEEK_PREFS and TIME_PREFS describe the daily
// windows in which computing or network use is allowed.
//
// The application reads cpu_usage_limit, max_bytes_sec_down,
// max_bytes_sec_up and daily_xfer_limit_mb; the rest is parsed so the file
// is read correctly and kept so it can be written back.
//
// Plain value records without heap memory; one thread at a time.
#ifndef QUERN_RUNTIME_PREFS_H
#define QUERN_RUNTIME_PREFS_H

class MIOFILE;
class XML_PARSER;

// Results of TIME_SPAN::mode().
constexpr int TIME_SPAN_ALWAYS = 7000;  // no restriction
constexpr int TIME_SPAN_NEVER = 7001;   // 24 to 0: never allowed
constexpr int TIME_SPAN_WINDOW = 7002;  // allowed inside a window

// An allowed window of the local day, in hours 0 to 24. A window with
// start_hour > end_hour runs across midnight.
struct TIME_SPAN {
    bool present;  // for the per-day entries of WEEK_PREFS
    double start_hour;
    double end_hour;

    TIME_SPAN() : present(false), start_hour(0), end_hour(0) {}
    TIME_SPAN(double start, double end) : present(false), start_hour(start), end_hour(end) {}
    // Whether activity is suspended at `hour` (0 to 24, fractional).
    bool suspended(double hour) const;
    // TIME_SPAN_ALWAYS, TIME_SPAN_NEVER or TIME_SPAN_WINDOW.
    int mode() const;
};

// Per-day exceptions; index 0 is Sunday through 6 Saturday (tm_wday).
struct WEEK_PREFS {
    TIME_SPAN days[7];

    void clear();
    // Mark `day` present with those hours; a day outside 0..6 is ignored.
    void set(int day, double start, double end);
    void set(int day, TIME_SPAN* span);
    void unset(int day);
};

// The window for every day (start_hour, end_hour) plus per-day exceptions.
struct TIME_PREFS {
    bool present;
    double start_hour;
    double end_hour;
    WEEK_PREFS week;

    TIME_PREFS() : present(false), start_hour(0), end_hour(0) {}
    // Zeroes the hours and the week; `present` is left.
    void clear();
    // Whether activity is suspended at `t` (seconds since the epoch), in
    // local time, using the day's exception when one is present.
    bool suspended(double t) const;
};

// One flag per preference, set when a parse accepted its element.
struct GLOBAL_PREFS_MASK {
    bool battery_charge_min_pct;
    bool battery_max_temperature;
    bool confirm_before_connecting;
    bool cpu_scheduling_period_minutes;
    bool cpu_usage_limit;
    bool daily_xfer_limit_mb;
    bool daily_xfer_period_days;
    bool disk_interval;
    bool disk_max_used_gb;
    bool disk_max_used_pct;
    bool disk_min_free_gb;
    bool dont_verify_images;
    bool end_hour;
    bool hangup_if_dialed;
    bool idle_time_to_run;
    bool leave_apps_in_memory;
    bool max_bytes_sec_down;
    bool max_bytes_sec_up;
    bool max_cpus;
    bool max_ncpus_pct;
    bool net_end_hour;
    bool net_start_hour;
    bool network_wifi_only;
    bool ram_max_used_busy_pct;
    bool ram_max_used_idle_pct;
    bool run_if_user_active;
    bool run_gpu_if_user_active;
    bool run_on_batteries;
    bool start_hour;
    bool suspend_cpu_usage;
    bool suspend_if_no_recent_input;
    bool vm_max_used_pct;
    bool work_buf_additional_days;
    bool work_buf_min_days;

    GLOBAL_PREFS_MASK() : GLOBAL_PREFS_MASK(false) {}
    // Every flag to `value`.
    explicit GLOBAL_PREFS_MASK(bool value);
    void clear();
    bool are_prefs_set() const;
    // Any of the preferences a simple settings dialog offers.
    bool are_simple_prefs_set() const;
    // Every flag except suspend_cpu_usage.
    void set_all();
};

struct GLOBAL_PREFS {
    double mod_time;  // seconds since the epoch
    double battery_charge_min_pct;
    double battery_max_temperature;
    bool confirm_before_connecting;
    double cpu_scheduling_period_minutes;
    TIME_PREFS cpu_times;
    double cpu_usage_limit;  // percent
    double daily_xfer_limit_mb;
    int daily_xfer_period_days;
    double disk_interval;  // seconds
    double disk_max_used_gb;
    double disk_max_used_pct;
    double disk_min_free_gb;
    bool dont_verify_images;
    bool hangup_if_dialed;
    double idle_time_to_run;  // minutes
    bool leave_apps_in_memory;
    double max_bytes_sec_down;
    double max_bytes_sec_up;
    int max_cpus;
    double max_ncpus_pct;
    TIME_PREFS net_times;
    bool network_wifi_only;
    double ram_max_used_busy_pct;  // fraction (element value / 100)
    double ram_max_used_idle_pct;  // fraction
    bool run_gpu_if_user_active;
    bool run_if_user_active;
    bool run_on_batteries;
    double suspend_cpu_usage;           // percent
    double suspend_if_no_recent_input;  // minutes
    double vm_max_used_pct;             // fraction
    double work_buf_additional_days;
    double work_buf_min_days;
    char source_project[256];
    char source_scheduler[256];
    bool host_specific;
    bool override_file_present;  // written, never parsed

    // Clears both time windows, then init().
    GLOBAL_PREFS();
    // Every preference to its default; mod_time, the texts and
    // host_specific are not touched.
    void defaults();
    // defaults(), then empty texts, mod_time 0, host_specific false.
    void init();
    // The reset a parse applies before reading: the booleans that an
    // element turns on start false (network_wifi_only starts true).
    void clear_bools();

    // Called after the <global_preferences> start tag (or before it; the
    // start tag is passed over). init(), clear_bools(), parse_override().
    int parse(XML_PARSER& xp, const char* host_venue, bool& found_venue, GLOBAL_PREFS_MASK& mask);
    // Reads preferences over the current values; the venue named
    // `host_venue` replaces everything read before it and ends the parse.
    // 0, or ERR_XML_PARSE at end of input or for a bad <day_prefs>.
    int parse_override(XML_PARSER& xp, const char* host_venue, bool& found_venue, GLOBAL_PREFS_MASK& mask);
    // Called after <day_prefs>; reads through </day_prefs>.
    int parse_day(XML_PARSER& xp);
    // Opens `path`, parse(); ERR_FOPEN when it cannot be opened.
    int parse_file(const char* path, const char* host_venue, bool& found_venue);

    int write(MIOFILE& f) const;
    void write_day_prefs(MIOFILE& f) const;
    // Only the preferences whose mask flag is set; nothing at all when
    // none is. Returns 0.
    int write_subset(MIOFILE& f, GLOBAL_PREFS_MASK& mask) const;
};

#endif
