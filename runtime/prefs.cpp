// Global preferences: defaults, parse rules with venues and clamping, and
// the write formats.
#include "runtime/prefs.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/miofile.h"
#include "lib/parse.h"
#include "lib/xml_parser.h"
#include "runtime/field_table.h"

namespace {

// Must equal the length of WEEK_PREFS::days, which the header declares with a literal 7;
// valid_day() and the loop in write_day_prefs() both index that array by this bound.
constexpr int DAYS_PER_WEEK = 7;
constexpr double DEFAULT_CPU_SCHEDULING_PERIOD = 60;  // minutes
// The floor only decides whether a parsed period is believed. A smaller value is replaced by the
// 60-minute default, not raised to this floor.
constexpr double MIN_CPU_SCHEDULING_PERIOD = 0.0001;  // minutes
// Far below the range of a 64-bit time_t, so a value that passes this bound in
// TIME_PREFS::suspended() can be converted to such a time_t without overflow.
constexpr double MAX_SANE_TIME = 1e15;                // seconds from the epoch

// Guards every index into WEEK_PREFS::days that comes from a caller or from a parsed element. The
// -1 that parse_day() starts with fails here, so a missing day_of_week is caught by the same test.
bool valid_day(int day) {
    return day >= 0 && day < DAYS_PER_WEEK;
}

// A percentage element stored as a fraction; 0 means no limit (100 %).
double pct_to_fraction(double pct, bool zero_is_full) {
    // Only an exact 0 is widened: with zero_is_full, 0 becomes 100 and is stored as 1.0, while 50
    // gives 0.5 either way. Nothing is capped here, so 150 gives 1.5. The write functions multiply
    // by 100 again, so an element read as 0 is written back as 100.
    if (zero_is_full && pct == 0) pct = 100;
    return pct / 100;
}

double not_negative(double x) {
    return x < 0 ? 0 : x;
}

// What a preference element writes: the record and the accepted-flag mask.
struct PREFS_CONTEXT {
    // References, so a table entry writes straight into the record being parsed and into the
    // caller's mask. A context must not outlive either; parse_override() builds one on its stack
    // for each call.
    GLOBAL_PREFS& prefs;
    GLOBAL_PREFS_MASK& mask;
};
using PREF = PREFS_CONTEXT;

// A preference taken as it is, with its mask flag.
#define PREF_PLAIN(kind, f)                                \
    {                                                      \
#f, [](XML_PARSER& xp, PREF& c) {                        \
         if (!xp.kind(#f, c.prefs.f)) return false;           \
         c.mask.f = true;                                     \
         return true;                                         \
     } \
    }
// A double element stored as clamp(value), with its mask flag.
#define PREF_CLAMPED(f, clamp)                             \
    {                                                      \
#f, [](XML_PARSER& xp, PREF& c) {                        \
         double d;                                            \
         if (!xp.parse_double(#f, d)) return false;           \
         c.prefs.f = clamp(d);                                \
         c.mask.f = true;                                     \
         return true;                                         \
     } \
    }
// An hour of a time window, flagged under the element's name.
#define PREF_HOUR(f, times, hour)                          \
    {                                                      \
#f, [](XML_PARSER& xp, PREF& c) {                        \
         if (!xp.parse_double(#f, c.prefs.times.hour)) return false; \
         c.mask.f = true;                                     \
         return true;                                         \
     } \
    }

// Out-of-range values move to the nearer end: -5 is stored as 0 and 130 as 100. PREF_CLAMPED sets
// the mask flag in both cases, so the adjusted value counts as accepted.
double max_ncpus_clamp(double d) {
    return d < 0 ? 0 : (d > 100 ? 100 : d);
}
// A period of 0 or below 0.0001 becomes 60 minutes, while 0.5 is kept as half a minute. The value
// itself has no upper bound.
double scheduling_period_clamp(double d) {
    return d < MIN_CPU_SCHEDULING_PERIOD ? DEFAULT_CPU_SCHEDULING_PERIOD : d;
}
// One-argument form for PREF_CLAMPED, which calls its clamp with the parsed value alone. A 0 stays
// 0 here, unlike in fraction_zero_is_full().
double fraction(double pct) {
    return pct_to_fraction(pct, /*zero_is_full=*/false);
}
double fraction_zero_is_full(double pct) {
    return pct_to_fraction(pct, /*zero_is_full=*/true);
}

// The preference elements other than the venues and day_prefs.
const FIELD_TABLE<PREF>& pref_table() {
    // Built once, on the first call, and shared by every later parse. The entries are lambdas
    // without captures and keep no state of their own; the record and the mask reach them only
    // through the PREF argument. An entry returns false when the element was not consumed, and
    // true once it was, even if its value is then dropped.
    static const FIELD_TABLE<PREF> table = {
        {"source_project",
         [](XML_PARSER& xp, PREF& c) { return parse_field(xp, "source_project", c.prefs.source_project); }},
        {"source_scheduler",
         [](XML_PARSER& xp, PREF& c) { return parse_field(xp, "source_scheduler", c.prefs.source_scheduler); }},
        {"mod_time",
         [](XML_PARSER& xp, PREF& c) {
             double d;
             if (!xp.parse_double("mod_time", d)) return false;
             // A clock that ran ahead on the other side must not keep these
             // preferences newer than any later edit.
             double now = static_cast<double>(time(nullptr));
             // With the clock at 1000, a parsed 5000 is stored as 1000 and a parsed 900 stays 900.
             // There is no mask flag for this field, so reading it alone does not make
             // are_prefs_set() true.
             c.prefs.mod_time = d > now ? now : d;
             return true;
         }},
        PREF_PLAIN(parse_double, battery_charge_min_pct),
        PREF_PLAIN(parse_double, battery_max_temperature),
        PREF_PLAIN(parse_bool, run_on_batteries),
        PREF_PLAIN(parse_bool, run_if_user_active),
        PREF_PLAIN(parse_bool, run_gpu_if_user_active),
        PREF_PLAIN(parse_double, idle_time_to_run),
        PREF_PLAIN(parse_double, suspend_if_no_recent_input),
        PREF_PLAIN(parse_double, suspend_cpu_usage),
        PREF_HOUR(start_hour, cpu_times, start_hour),
        PREF_HOUR(end_hour, cpu_times, end_hour),
        PREF_HOUR(net_start_hour, net_times, start_hour),
        PREF_HOUR(net_end_hour, net_times, end_hour),
        PREF_PLAIN(parse_bool, leave_apps_in_memory),
        PREF_PLAIN(parse_bool, confirm_before_connecting),
        PREF_PLAIN(parse_bool, hangup_if_dialed),
        PREF_PLAIN(parse_bool, dont_verify_images),
        PREF_CLAMPED(work_buf_min_days, not_negative),
        PREF_CLAMPED(work_buf_additional_days, not_negative),
        PREF_CLAMPED(max_ncpus_pct, max_ncpus_clamp),
        {"max_cpus",
         [](XML_PARSER& xp, PREF& c) {
             int n;
             if (!xp.parse_int("max_cpus", n)) return false;
             // A negative count is stored as 0 and still flagged: -3 gives max_cpus 0 with
             // mask.max_cpus set, and write_subset() then writes that 0.
             c.prefs.max_cpus = n < 0 ? 0 : n;
             c.mask.max_cpus = true;
             return true;
         }},
        PREF_CLAMPED(disk_interval, not_negative),
        PREF_CLAMPED(cpu_scheduling_period_minutes, scheduling_period_clamp),
        PREF_PLAIN(parse_double, disk_max_used_gb),
        PREF_PLAIN(parse_double, disk_max_used_pct),
        PREF_PLAIN(parse_double, disk_min_free_gb),
        PREF_CLAMPED(vm_max_used_pct, fraction),
        PREF_CLAMPED(ram_max_used_busy_pct, fraction_zero_is_full),
        PREF_CLAMPED(ram_max_used_idle_pct, fraction_zero_is_full),
        PREF_CLAMPED(max_bytes_sec_up, not_negative),
        PREF_CLAMPED(max_bytes_sec_down, not_negative),
        // Values out of range are dropped: the previous value and the
        // clear mask flag stay.
        {"cpu_usage_limit",
         [](XML_PARSER& xp, PREF& c) {
             double d;
             if (!xp.parse_double("cpu_usage_limit", d)) return false;
             // Zero is outside the accepted range, so an element of 0 leaves the limit as it was:
             // 100 after defaults(). The upper end is included, and a NaN fails both comparisons
             // and is dropped too.
             if (d > 0 && d <= 100) {
                 c.prefs.cpu_usage_limit = d;
                 c.mask.cpu_usage_limit = true;
             }
             // True although the value may have been dropped, because the element itself has been
             // consumed. Returning false would make parse_override() treat it as an unknown
             // element.
             return true;
         }},
        {"daily_xfer_limit_mb",
         [](XML_PARSER& xp, PREF& c) {
             double d;
             if (!xp.parse_double("daily_xfer_limit_mb", d)) return false;
             // Zero is accepted here, unlike for cpu_usage_limit, so an element can set the limit
             // back to its default of 0.
             if (d >= 0) {
                 c.prefs.daily_xfer_limit_mb = d;
                 c.mask.daily_xfer_limit_mb = true;
             }
             return true;
         }},
        {"daily_xfer_period_days",
         [](XML_PARSER& xp, PREF& c) {
             int n;
             if (!xp.parse_int("daily_xfer_period_days", n)) return false;
             if (n >= 0) {
                 c.prefs.daily_xfer_period_days = n;
                 c.mask.daily_xfer_period_days = true;
             }
             return true;
         }},
        {"network_wifi_only",
         [](XML_PARSER& xp, PREF& c) { return xp.parse_bool("network_wifi_only", c.prefs.network_wifi_only); }},
        {"host_specific",
         [](XML_PARSER& xp, PREF& c) { return xp.parse_bool("host_specific", c.prefs.host_specific); }},
    };
    return table;
}

#undef PREF_PLAIN
#undef PREF_CLAMPED
#undef PREF_HOUR

}  // namespace

// ---- TIME_SPAN, WEEK_PREFS, TIME_PREFS

bool TIME_SPAN::suspended(double hour) const {
    // The order of the tests matters. Equal hours, including the 0 and 0 of a cleared window, mean
    // no restriction, and 24 to 0 has to be caught before the midnight case below, which would
    // otherwise let hour 24 through.
    if (start_hour == end_hour) return false;
    if (start_hour == 0 && end_hour == 24) return false;
    if (start_hour == 24 && end_hour == 0) return true;
    // Both ends are allowed. For 9 to 17, hour 8.99 is suspended, 9 and 17.0 are not, and 17.01 is
    // suspended again.
    if (start_hour < end_hour) return hour < start_hour || hour > end_hour;
    // Window across midnight: allowed from start_hour to 24 and 0 to end_hour.
    return hour >= end_hour && hour < start_hour;
}

// Makes the same special-case tests as suspended(), so the two agree: ALWAYS means suspended() is
// false for every hour, NEVER that it is true for every hour. Change the conditions in both
// together.
int TIME_SPAN::mode() const {
    if (start_hour == end_hour || (start_hour == 0 && end_hour == 24)) {
        return TIME_SPAN_ALWAYS;
    }
    if (start_hour == 24 && end_hour == 0) return TIME_SPAN_NEVER;
    return TIME_SPAN_WINDOW;
}

void WEEK_PREFS::clear() {
    // A fresh TIME_SPAN has present false and both hours 0, so no exception survives and every day
    // falls back to the everyday window.
    for (auto& d : days) d = TIME_SPAN();
}

void WEEK_PREFS::set(int day, double start, double end) {
    if (!valid_day(day)) return;
    // Marking the day present makes its hours replace the everyday window entirely. Equal hours
    // therefore lift the restriction for that day rather than remove the exception; unset() does
    // the latter.
    days[day].present = true;
    days[day].start_hour = start;
    days[day].end_hour = end;
}

void WEEK_PREFS::set(int day, TIME_SPAN* span) {
    // A null span leaves the day unchanged. Only the hours are taken from the span: its own
    // present flag is not looked at, and the day becomes present regardless.
    if (!span) return;
    set(day, span->start_hour, span->end_hour);
}

void WEEK_PREFS::unset(int day) {
    if (!valid_day(day)) return;
    // The hours stay in the entry but no longer count, since both TIME_PREFS::suspended() and
    // write_day_prefs() look at present first.
    days[day].present = false;
}

void TIME_PREFS::clear() {
    // Start and end both 0 is the unrestricted window, so a cleared record suspends nothing.
    start_hour = 0;
    end_hour = 0;
    week.clear();
}

bool TIME_PREFS::suspended(double t) const {
    // Not a time (NaN, or beyond any calendar): nothing to suspend for.
    if (!(t > -MAX_SANE_TIME && t < MAX_SANE_TIME)) return false;
    // The range test has to come first, because converting a NaN or an out-of-range double to an
    // integer type is undefined. The conversion drops the fraction of a second.
    time_t secs = static_cast<time_t>(t);
    struct tm local;
    // The reentrant call fills a local struct rather than the static buffer localtime() shares
    // between callers. If the time cannot be converted, the answer is "not suspended".
    if (!localtime_r(&secs, &local)) return false;
    // Local time of day as fractional hours: 13:30:36 is (46800 + 1800 + 36) / 3600 = 13.51.
    double hour = (local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec) / 3600.0;
    const TIME_SPAN& day = week.days[local.tm_wday];
    // The entry is chosen by the current calendar day, not by the day a window began. A Friday
    // exception of 22 to 6 allows Friday before 6 and from 22 on; at 02:00 on Saturday, Saturday's
    // entry or the everyday window decides instead.
    if (day.present) return day.suspended(hour);
    return TIME_SPAN(start_hour, end_hour).suspended(hour);
}

// ---- GLOBAL_PREFS_MASK

void GLOBAL_PREFS_MASK::clear() {
    *this = GLOBAL_PREFS_MASK(false);
}

// Every flag has to be listed, since a bool left out would hold an indeterminate value; clear(),
// set_all() and the default constructor all depend on this one. A new masked preference also needs
// its place in are_prefs_set(), the parse table, write() and write_subset().
GLOBAL_PREFS_MASK::GLOBAL_PREFS_MASK(bool v)
    : battery_charge_min_pct(v),
      battery_max_temperature(v),
      confirm_before_connecting(v),
      cpu_scheduling_period_minutes(v),
      cpu_usage_limit(v),
      daily_xfer_limit_mb(v),
      daily_xfer_period_days(v),
      disk_interval(v),
      disk_max_used_gb(v),
      disk_max_used_pct(v),
      disk_min_free_gb(v),
      dont_verify_images(v),
      end_hour(v),
      hangup_if_dialed(v),
      idle_time_to_run(v),
      leave_apps_in_memory(v),
      max_bytes_sec_down(v),
      max_bytes_sec_up(v),
      max_cpus(v),
      max_ncpus_pct(v),
      net_end_hour(v),
      net_start_hour(v),
      network_wifi_only(v),
      ram_max_used_busy_pct(v),
      ram_max_used_idle_pct(v),
      run_if_user_active(v),
      run_gpu_if_user_active(v),
      run_on_batteries(v),
      start_hour(v),
      suspend_cpu_usage(v),
      suspend_if_no_recent_input(v),
      vm_max_used_pct(v),
      work_buf_additional_days(v),
      work_buf_min_days(v) {}

// True when at least one flag is set. write_subset() uses it to decide whether to write anything,
// so a flag missing from this list could be set and still produce no output when it is the only
// one.
bool GLOBAL_PREFS_MASK::are_prefs_set() const {
    return battery_charge_min_pct || battery_max_temperature || confirm_before_connecting ||
           cpu_scheduling_period_minutes || cpu_usage_limit || daily_xfer_limit_mb || daily_xfer_period_days ||
           disk_interval || disk_max_used_gb || disk_max_used_pct || disk_min_free_gb || dont_verify_images ||
           end_hour || hangup_if_dialed || idle_time_to_run || leave_apps_in_memory || max_bytes_sec_down ||
           max_bytes_sec_up || max_cpus || max_ncpus_pct || net_end_hour || net_start_hour || network_wifi_only ||
           ram_max_used_busy_pct || ram_max_used_idle_pct || run_if_user_active || run_gpu_if_user_active ||
           run_on_batteries || start_hour || suspend_cpu_usage || suspend_if_no_recent_input || vm_max_used_pct ||
           work_buf_additional_days || work_buf_min_days;
}

// Looks at a subset of the flags: if max_cpus is the only one set, are_prefs_set() is true and
// this is false.
bool GLOBAL_PREFS_MASK::are_simple_prefs_set() const {
    return cpu_usage_limit || disk_max_used_gb || end_hour || idle_time_to_run || net_end_hour || net_start_hour ||
           run_if_user_active || run_on_batteries || start_hour;
}

void GLOBAL_PREFS_MASK::set_all() {
    *this = GLOBAL_PREFS_MASK(true);
    // Has to follow the assignment, which turns this flag on with the rest. With the mask as left
    // here, write_subset() omits the suspend_cpu_usage element.
    suspend_cpu_usage = false;
}

// ---- GLOBAL_PREFS: defaults

GLOBAL_PREFS::GLOBAL_PREFS() {
    cpu_times.clear();
    net_times.clear();
    init();
}

// Also serves as the reset when parse_override() reaches the host's venue, which is why it leaves
// alone the fields that say where the preferences came from. Both time windows are cleared with
// their per-day exceptions.
void GLOBAL_PREFS::defaults() {
    battery_charge_min_pct = 90;
    battery_max_temperature = 40;
    confirm_before_connecting = true;
    cpu_scheduling_period_minutes = DEFAULT_CPU_SCHEDULING_PERIOD;
    cpu_times.clear();
    cpu_usage_limit = 100;
    daily_xfer_limit_mb = 0;
    daily_xfer_period_days = 0;
    disk_interval = 60;
    disk_max_used_gb = 0;
    // Kept as a percentage, as the element is. The RAM and virtual memory limits below are
    // fractions despite the same _pct ending, so 0.5 there means 50 %.
    disk_max_used_pct = 90;
    disk_min_free_gb = 0.1;
    dont_verify_images = false;
    hangup_if_dialed = false;
    idle_time_to_run = 3;
    leave_apps_in_memory = false;
    max_bytes_sec_down = 0;
    max_bytes_sec_up = 0;
    max_cpus = 0;
    max_ncpus_pct = 0;
    net_times.clear();
    network_wifi_only = false;
    ram_max_used_busy_pct = 0.5;
    ram_max_used_idle_pct = 0.9;
    run_gpu_if_user_active = false;
    run_if_user_active = true;
    run_on_batteries = false;
    suspend_cpu_usage = 25;
    suspend_if_no_recent_input = 0;
    vm_max_used_pct = 0.75;
    work_buf_additional_days = 0.5;
    work_buf_min_days = 0.1;
    override_file_present = false;
}

void GLOBAL_PREFS::init() {
    defaults();
    source_project[0] = 0;
    source_scheduler[0] = 0;
    mod_time = 0;
    host_specific = false;
}

// Differs from defaults() on purpose-relevant values: run_if_user_active and
// confirm_before_connecting go from true to false, and network_wifi_only from false to true. It
// has to run after defaults(), which would undo it. run_gpu_if_user_active is not reset here and
// keeps the false that defaults() gave it.
void GLOBAL_PREFS::clear_bools() {
    run_on_batteries = false;
    run_if_user_active = false;
    leave_apps_in_memory = false;
    confirm_before_connecting = false;
    hangup_if_dialed = false;
    dont_verify_images = false;
    network_wifi_only = true;
}

// ---- GLOBAL_PREFS: parsing

int GLOBAL_PREFS::parse(XML_PARSER& xp, const char* host_venue, bool& found_venue, GLOBAL_PREFS_MASK& mask) {
    // This reset is what separates parse() from parse_override(), which keeps the current value of
    // any element that is absent. After parse(), an absent run_if_user_active reads as false
    // although its default is true.
    init();
    clear_bools();
    return parse_override(xp, host_venue, found_venue, mask);
}

int GLOBAL_PREFS::parse_day(XML_PARSER& xp) {
    // Values are collected first and stored only at the closing tag, so the elements may come in
    // any order and day_of_week may be last. A repeated element replaces the earlier value.
    int day_of_week = -1;
    bool has_cpu = false, has_net = false;
    double start = 0, end = 0, net_start = 0, net_end = 0;
    while (!xp.next_item()) {
        if (!xp.current_is_tag) continue;
        if (xp.tag_is("/day_prefs")) {
            if (!valid_day(day_of_week)) return ERR_XML_PARSE;
            // One of the two hours is enough to create the exception, and the other stays 0: an
            // end_hour of 8 alone gives a window of 0 to 8. A day with only network hours leaves
            // the computing window untouched, and the other way round.
            if (has_cpu) cpu_times.week.set(day_of_week, start, end);
            if (has_net) net_times.week.set(day_of_week, net_start, net_end);
            return 0;
        }
        if (xp.parse_int("day_of_week", day_of_week)) continue;
        if (xp.parse_double("start_hour", start)) {
            has_cpu = true;
            continue;
        }
        if (xp.parse_double("end_hour", end)) {
            has_cpu = true;
            continue;
        }
        if (xp.parse_double("net_start_hour", net_start)) {
            has_net = true;
            continue;
        }
        if (xp.parse_double("net_end_hour", net_end)) {
            has_net = true;
            continue;
        }
        xp.skip_unexpected(xp.current_tag, /*verbose=*/true, "GLOBAL_PREFS::parse_day");
    }
    // The input ended before the closing tag. The hours read so far are discarded, because nothing
    // is stored until that tag is seen.
    return ERR_XML_PARSE;
}

// Reads one item at a time in one of three states: outside any venue, inside a venue of another
// name, whose elements are passed over, or inside the host's venue. Outside and in the host's
// venue, elements go to parse_day() or the table. On an error, what was already stored stays in
// the record.
int GLOBAL_PREFS::parse_override(XML_PARSER& xp, const char* host_venue, bool& found_venue, GLOBAL_PREFS_MASK& mask) {
    char attrs[256];
    char venue_name[256];
    bool in_venue = false;
    bool venue_matched = false;
    PREFS_CONTEXT ctx{*this, mask};

    found_venue = false;
    // The caller may pass a mask that was used before; clearing it makes the flags describe this
    // parse alone.
    mask.clear();
    for (;;) {
        if (xp.next_item(attrs, sizeof(attrs))) return ERR_XML_PARSE;
        if (!xp.current_is_tag) continue;
        // Passing over the start tag lets a caller begin either before or after it.
        if (xp.tag_is("global_preferences")) continue;
        if (xp.tag_is("/global_preferences")) return 0;
        if (in_venue) {
            if (xp.tag_is("/venue")) {
                // The host's own venue is the last word.
                if (venue_matched) return 0;
                in_venue = false;
                continue;
            }
            // An element of another venue must not reach the table, or it would overwrite the
            // general preferences. Only the closing venue tag, handled above, or the end of the
            // preferences gets out of this state.
            if (!venue_matched) continue;
        } else if (strstr(xp.current_tag, "venue")) {
            parse_attr(attrs, "name", venue_name, sizeof(venue_name));
            if (!strcmp(venue_name, host_venue)) {
                // The general preferences read so far are dropped together with their flags, so
                // the venue starts from defaults and not from the general section. mod_time, the
                // source texts and host_specific survive, because defaults() does not touch them.
                defaults();
                clear_bools();
                mask.clear();
                found_venue = true;
                venue_matched = true;
            }
            in_venue = true;
            continue;
        }

        // Handled before the table because it has nested elements. parse_day() consumes the inner
        // start_hour and end_hour, which the table would otherwise store as the everyday window.
        if (xp.tag_is("day_prefs")) {
            int rc = parse_day(xp);
            // A bad day ends the whole parse rather than just being skipped.
            if (rc) return rc;
            continue;
        }
        if (pref_table().parse(xp, ctx)) continue;
        xp.skip_unexpected(xp.current_tag, /*verbose=*/false, "GLOBAL_PREFS::parse_override");
    }
}

int GLOBAL_PREFS::parse_file(const char* path, const char* host_venue, bool& found_venue) {
    FILE* f = quern_fopen(path, "r");
    // Returns before anything is reset, so when the file cannot be opened the record and
    // found_venue keep their previous values.
    if (!f) return ERR_FOPEN;
    MIOFILE mf;
    mf.init_file(f);
    XML_PARSER xp(&mf);
    // Needed only to satisfy parse(); the flags are discarded on return, so a caller that wants
    // them has to call parse() itself.
    GLOBAL_PREFS_MASK mask;
    int rc = parse(xp, host_venue, found_venue, mask);
    fclose(f);
    return rc;
}

// ---- GLOBAL_PREFS: writing

int GLOBAL_PREFS::write(MIOFILE& f) const {
    // The arguments must stay in the same order as the format's conversions, with %d for the bools
    // and ints and %f for the doubles. The three memory limits are multiplied by 100 to turn the
    // stored fractions back into percentages: 0.75 is written as 75.000000.
    f.printf(
        "<global_preferences>\n"
        "   <source_project>%s</source_project>\n"
        "   <mod_time>%f</mod_time>\n"
        "   <battery_charge_min_pct>%f</battery_charge_min_pct>\n"
        "   <battery_max_temperature>%f</battery_max_temperature>\n"
        "   <run_on_batteries>%d</run_on_batteries>\n"
        "   <run_if_user_active>%d</run_if_user_active>\n"
        "   <run_gpu_if_user_active>%d</run_gpu_if_user_active>\n"
        "   <suspend_if_no_recent_input>%f</suspend_if_no_recent_input>\n"
        "   <suspend_cpu_usage>%f</suspend_cpu_usage>\n"
        "   <start_hour>%f</start_hour>\n"
        "   <end_hour>%f</end_hour>\n"
        "   <net_start_hour>%f</net_start_hour>\n"
        "   <net_end_hour>%f</net_end_hour>\n"
        "   <leave_apps_in_memory>%d</leave_apps_in_memory>\n"
        "   <confirm_before_connecting>%d</confirm_before_connecting>\n"
        "   <hangup_if_dialed>%d</hangup_if_dialed>\n"
        "   <dont_verify_images>%d</dont_verify_images>\n"
        "   <work_buf_min_days>%f</work_buf_min_days>\n"
        "   <work_buf_additional_days>%f</work_buf_additional_days>\n"
        "   <max_ncpus_pct>%f</max_ncpus_pct>\n"
        "   <cpu_scheduling_period_minutes>%f</cpu_scheduling_period_minutes>\n"
        "   <disk_interval>%f</disk_interval>\n"
        "   <disk_max_used_gb>%f</disk_max_used_gb>\n"
        "   <disk_max_used_pct>%f</disk_max_used_pct>\n"
        "   <disk_min_free_gb>%f</disk_min_free_gb>\n"
        "   <vm_max_used_pct>%f</vm_max_used_pct>\n"
        "   <ram_max_used_busy_pct>%f</ram_max_used_busy_pct>\n"
        "   <ram_max_used_idle_pct>%f</ram_max_used_idle_pct>\n"
        "   <idle_time_to_run>%f</idle_time_to_run>\n"
        "   <max_bytes_sec_up>%f</max_bytes_sec_up>\n"
        "   <max_bytes_sec_down>%f</max_bytes_sec_down>\n"
        "   <cpu_usage_limit>%f</cpu_usage_limit>\n"
        "   <daily_xfer_limit_mb>%f</daily_xfer_limit_mb>\n"
        "   <daily_xfer_period_days>%d</daily_xfer_period_days>\n"
        "   <override_file_present>%d</override_file_present>\n"
        "   <network_wifi_only>%d</network_wifi_only>\n",
        source_project, mod_time, battery_charge_min_pct, battery_max_temperature, run_on_batteries, run_if_user_active,
        run_gpu_if_user_active, suspend_if_no_recent_input, suspend_cpu_usage, cpu_times.start_hour, cpu_times.end_hour,
        net_times.start_hour, net_times.end_hour, leave_apps_in_memory, confirm_before_connecting, hangup_if_dialed,
        dont_verify_images, work_buf_min_days, work_buf_additional_days, max_ncpus_pct, cpu_scheduling_period_minutes,
        disk_interval, disk_max_used_gb, disk_max_used_pct, disk_min_free_gb, vm_max_used_pct * 100,
        ram_max_used_busy_pct * 100, ram_max_used_idle_pct * 100, idle_time_to_run, max_bytes_sec_up,
        max_bytes_sec_down, cpu_usage_limit, daily_xfer_limit_mb, daily_xfer_period_days, override_file_present,
        network_wifi_only);
    // Left out when 0. parse() starts from a max_cpus of 0, so reading the result back with it
    // gives the same value.
    if (max_cpus) f.printf("   <max_cpus>%d</max_cpus>\n", max_cpus);
    write_day_prefs(f);
    f.printf("</global_preferences>\n");
    return 0;
}

void GLOBAL_PREFS::write_day_prefs(MIOFILE& f) const {
    for (int i = 0; i < DAYS_PER_WEEK; i++) {
        const TIME_SPAN& cpu = cpu_times.week.days[i];
        const TIME_SPAN& net = net_times.week.days[i];
        // A day with neither exception gets no element and so follows the everyday window when
        // read back.
        if (!cpu.present && !net.present) continue;
        f.printf("   <day_prefs>\n      <day_of_week>%d</day_of_week>\n", i);
        // Each pair is written only if its own exception is present. Writing zeros for the missing
        // pair would make parse_day() create an unrestricted exception for it.
        if (cpu.present) {
            // Two decimals, against six for the everyday hours, so 8.3333 is written as 8.33.
            f.printf("      <start_hour>%.02f</start_hour>\n      <end_hour>%.02f</end_hour>\n", cpu.start_hour,
                     cpu.end_hour);
        }
        if (net.present) {
            f.printf(
                "      <net_start_hour>%.02f</net_start_hour>\n"
                "      <net_end_hour>%.02f</net_end_hour>\n",
                net.start_hour, net.end_hour);
        }
        f.printf("   </day_prefs>\n");
    }
}

int GLOBAL_PREFS::write_subset(MIOFILE& f, GLOBAL_PREFS_MASK& mask) const {
    if (!mask.are_prefs_set()) return 0;
    f.printf("<global_preferences>\n");
    if (mask.run_on_batteries) {
        f.printf("   <run_on_batteries>%d</run_on_batteries>\n", run_on_batteries);
    }
    if (mask.run_if_user_active) {
        f.printf("   <run_if_user_active>%d</run_if_user_active>\n", run_if_user_active);
    }
    if (mask.run_gpu_if_user_active) {
        f.printf("   <run_gpu_if_user_active>%d</run_gpu_if_user_active>\n", run_gpu_if_user_active);
    }
    if (mask.idle_time_to_run) {
        f.printf("   <idle_time_to_run>%f</idle_time_to_run>\n", idle_time_to_run);
    }
    if (mask.suspend_if_no_recent_input) {
        f.printf("   <suspend_if_no_recent_input>%f</suspend_if_no_recent_input>\n", suspend_if_no_recent_input);
    }
    if (mask.suspend_cpu_usage) {
        f.printf("   <suspend_cpu_usage>%f</suspend_cpu_usage>\n", suspend_cpu_usage);
    }
    // The four hour flags cover the everyday windows only; the hours come from cpu_times and
    // net_times, not from the week entries.
    if (mask.start_hour) f.printf("   <start_hour>%f</start_hour>\n", cpu_times.start_hour);
    if (mask.end_hour) f.printf("   <end_hour>%f</end_hour>\n", cpu_times.end_hour);
    if (mask.net_start_hour) {
        f.printf("   <net_start_hour>%f</net_start_hour>\n", net_times.start_hour);
    }
    if (mask.net_end_hour) f.printf("   <net_end_hour>%f</net_end_hour>\n", net_times.end_hour);
    if (mask.leave_apps_in_memory) {
        f.printf("   <leave_apps_in_memory>%d</leave_apps_in_memory>\n", leave_apps_in_memory);
    }
    if (mask.battery_charge_min_pct) {
        f.printf("   <battery_charge_min_pct>%f</battery_charge_min_pct>\n", battery_charge_min_pct);
    }
    if (mask.battery_max_temperature) {
        f.printf("   <battery_max_temperature>%f</battery_max_temperature>\n", battery_max_temperature);
    }
    if (mask.confirm_before_connecting) {
        f.printf("   <confirm_before_connecting>%d</confirm_before_connecting>\n", confirm_before_connecting);
    }
    if (mask.hangup_if_dialed) {
        f.printf("   <hangup_if_dialed>%d</hangup_if_dialed>\n", hangup_if_dialed);
    }
    if (mask.dont_verify_images) {
        f.printf("   <dont_verify_images>%d</dont_verify_images>\n", dont_verify_images);
    }
    if (mask.work_buf_min_days) {
        f.printf("   <work_buf_min_days>%f</work_buf_min_days>\n", work_buf_min_days);
    }
    if (mask.work_buf_additional_days) {
        f.printf("   <work_buf_additional_days>%f</work_buf_additional_days>\n", work_buf_additional_days);
    }
    if (mask.max_ncpus_pct) f.printf("   <max_ncpus_pct>%f</max_ncpus_pct>\n", max_ncpus_pct);
    // Depends on the flag and not on the value, so an accepted 0 is written here, while write()
    // would leave it out. Read with parse_override(), that 0 replaces an earlier count.
    if (mask.max_cpus) f.printf("   <max_cpus>%d</max_cpus>\n", max_cpus);
    if (mask.cpu_scheduling_period_minutes) {
        f.printf("   <cpu_scheduling_period_minutes>%f</cpu_scheduling_period_minutes>\n",
                 cpu_scheduling_period_minutes);
    }
    if (mask.disk_interval) f.printf("   <disk_interval>%f</disk_interval>\n", disk_interval);
    if (mask.disk_max_used_gb) {
        f.printf("   <disk_max_used_gb>%f</disk_max_used_gb>\n", disk_max_used_gb);
    }
    if (mask.disk_max_used_pct) {
        f.printf("   <disk_max_used_pct>%f</disk_max_used_pct>\n", disk_max_used_pct);
    }
    if (mask.disk_min_free_gb) {
        f.printf("   <disk_min_free_gb>%f</disk_min_free_gb>\n", disk_min_free_gb);
    }
    if (mask.vm_max_used_pct) {
        // Stored as a fraction and written as a percentage, like the two RAM limits below; without
        // the factor, 0.75 would be read back as 0.0075.
        f.printf("   <vm_max_used_pct>%f</vm_max_used_pct>\n", vm_max_used_pct * 100);
    }
    if (mask.ram_max_used_busy_pct) {
        f.printf("   <ram_max_used_busy_pct>%f</ram_max_used_busy_pct>\n", ram_max_used_busy_pct * 100);
    }
    if (mask.ram_max_used_idle_pct) {
        f.printf("   <ram_max_used_idle_pct>%f</ram_max_used_idle_pct>\n", ram_max_used_idle_pct * 100);
    }
    if (mask.max_bytes_sec_up) {
        f.printf("   <max_bytes_sec_up>%f</max_bytes_sec_up>\n", max_bytes_sec_up);
    }
    if (mask.max_bytes_sec_down) {
        f.printf("   <max_bytes_sec_down>%f</max_bytes_sec_down>\n", max_bytes_sec_down);
    }
    if (mask.cpu_usage_limit) {
        f.printf("   <cpu_usage_limit>%f</cpu_usage_limit>\n", cpu_usage_limit);
    }
    if (mask.daily_xfer_limit_mb) {
        f.printf("   <daily_xfer_limit_mb>%f</daily_xfer_limit_mb>\n", daily_xfer_limit_mb);
    }
    if (mask.daily_xfer_period_days) {
        f.printf("   <daily_xfer_period_days>%d</daily_xfer_period_days>\n", daily_xfer_period_days);
    }
    if (mask.network_wifi_only) {
        f.printf("   <network_wifi_only>%d</network_wifi_only>\n", network_wifi_only);
    }
    // The per-day exceptions have no mask flags, so all of them are written once any flag has let
    // the function get this far.
    write_day_prefs(f);
    f.printf("</global_preferences>\n");
    return 0;
}
