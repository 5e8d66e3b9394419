// The init data record: clear, deep copy, parser and writer.
#include "runtime/app_init_data.h"

#include <stdio_ext.h>

#include <cstdlib>
#include <cstring>

#include "lib/error_numbers.h"
#include "lib/miofile.h"
#include "lib/parse.h"
#include "lib/xml_parser.h"
#include "runtime/field_table.h"

namespace {

// Room for an escaped 255-byte text (at most six bytes per byte).
constexpr int ESCAPED_NAME_SIZE = 2048;

// Both arrays must have the same size N, or the call does not compile, so no length check is
// needed. All N bytes are copied, those behind the NUL included.
template <size_t N>
void copy_text(char (&dst)[N], const char (&src)[N]) {
    memcpy(dst, src, N);
}

// The names are decoded once more after parse_str: the client's files carry
// them escaped twice.
template <size_t N>
bool parse_name(XML_PARSER& xp, const char* name, char (&field)[N]) {
    if (!parse_field(xp, name, field)) return false;
    // A name stored as "A&amp;amp;B" leaves parse_field as "A&amp;B" and becomes "A&B" here.
    xml_unescape(field);
    return true;
}

// The scalar elements, by kind, in the record's declared order.
bool parse_scalar(XML_PARSER& xp, APP_INIT_DATA& ai) {
    using A = APP_INIT_DATA;
    // Built once, on the first call, and shared by later ones. A row ties an element name to the
    // field that takes its value; the two names need a lambda because of the second decoding in
    // parse_name. A new scalar field needs a row here and its lines in clear(), copy() and
    // write_init_data_file.
    static const FIELD_TABLE<A> table = {
        FIELD_INT(A, major_version),
        FIELD_INT(A, minor_version),
        FIELD_INT(A, release),
        FIELD_INT(A, app_version),
        FIELD_TEXT(A, app_name),
        FIELD_TEXT(A, symstore),
        FIELD_TEXT(A, acct_mgr_url),
        FIELD_INT(A, userid),
        FIELD_INT(A, teamid),
        FIELD_INT(A, hostid),
        {"user_name", [](XML_PARSER& xp, A& a) { return parse_name(xp, "user_name", a.user_name); }},
        {"team_name", [](XML_PARSER& xp, A& a) { return parse_name(xp, "team_name", a.team_name); }},
        FIELD_TEXT(A, project_dir),
        FIELD_TEXT(A, quern_dir),
        FIELD_TEXT(A, wu_name),
        FIELD_TEXT(A, result_name),
        FIELD_TEXT(A, authenticator),
        FIELD_INT(A, slot),
        FIELD_INT(A, client_pid),
        FIELD_DOUBLE(A, user_total_credit),
        FIELD_DOUBLE(A, user_expavg_credit),
        FIELD_DOUBLE(A, host_total_credit),
        FIELD_DOUBLE(A, host_expavg_credit),
        FIELD_DOUBLE(A, resource_share_fraction),
        FIELD_DOUBLE(A, starting_elapsed_time),
        FIELD_BOOL(A, using_sandbox),
        FIELD_BOOL(A, vm_extensions_disabled),
        FIELD_DOUBLE(A, rsc_fpops_est),
        FIELD_DOUBLE(A, rsc_fpops_bound),
        FIELD_DOUBLE(A, rsc_memory_bound),
        FIELD_DOUBLE(A, rsc_disk_bound),
        FIELD_DOUBLE(A, computation_deadline),
        FIELD_DOUBLE(A, fraction_done_start),
        FIELD_DOUBLE(A, fraction_done_end),
        FIELD_TEXT(A, gpu_type),
        FIELD_INT(A, gpu_device_num),
        FIELD_INT(A, gpu_opencl_dev_index),
        FIELD_DOUBLE(A, gpu_usage),
        FIELD_DOUBLE(A, ncpus),
        FIELD_BOOL(A, vbox_window),
        FIELD_DOUBLE(A, checkpoint_period),
        FIELD_INT(A, shm_key),
        FIELD_DOUBLE(A, wu_cpu_time),
    };
    // True tells the caller that the element is dealt with; false makes it pass the element to
    // skip_unexpected.
    return table.parse(xp, ai);
}

// Turns off stdio's internal locking of a stream for a scope, restoring
// the previous mode afterwards.
class STREAM_LOCKING_BY_CALLER {
public:
    // __fsetlocking sets the new mode and returns the one in force before, so a single call both
    // switches and saves.
    explicit STREAM_LOCKING_BY_CALLER(FILE* f) : f_(f), old_(__fsetlocking(f, FSETLOCKING_BYCALLER)) {}
    // Runs on every way out of the scope, early returns included, so the stream must still be open
    // at that point.
    ~STREAM_LOCKING_BY_CALLER() {
        // A stream that was already in by-caller mode when the scope began stays in it, so nested
        // scopes do not turn locking back on too early.
        if (old_ == FSETLOCKING_INTERNAL) __fsetlocking(f_, FSETLOCKING_INTERNAL);
    }
    // A copy would restore locking at the end of its own life, while the first object's scope
    // still counts on it being off.
    STREAM_LOCKING_BY_CALLER(const STREAM_LOCKING_BY_CALLER&) = delete;
    STREAM_LOCKING_BY_CALLER& operator=(const STREAM_LOCKING_BY_CALLER&) = delete;

private:
    FILE* f_;
    int old_;
};

// One "<tag>value</tag>" line, nothing for an empty value. The value is
// escaped: the reader decodes entities, so a raw "<" would end the value
// early and cost the whole file, and a raw entity text would come back
// decoded. Ordinary values (no "&", "<", control or non-ASCII bytes) are
// written as they are.
void write_text(MIOFILE& mf, const char* tag, const char* value) {
    // Leaving the element out loses nothing: the reader clears the record first, so a missing text
    // reads back as "".
    if (!value[0]) return;
    char buf[ESCAPED_NAME_SIZE];
    xml_escape(value, buf, sizeof(buf));
    mf.printf("<%s>%s</%s>\n", tag, buf, tag);
}

// The line break belongs to both constants, so an element counts as whole only when a break
// directly follows each of the two tags.
constexpr char PREFS_START_LINE[] = "<project_preferences>\n";
constexpr char PREFS_END_LINE[] = "</project_preferences>\n";

// The parser stores the whole element (start tag line, body, closing tag
// line); producers may instead hold only the body. A whole element is
// written with its body behind the start tag on the same line: the parser
// takes the rest of that line as the first body line, so the text it stores
// is exactly the one written. A body is wrapped in the element, on a line
// of its own: the parser keeps nothing of the line holding the closing tag.
void write_project_preferences(MIOFILE& mf, const char* prefs) {
    const size_t start_len = sizeof(PREFS_START_LINE) - 1;
    const size_t end_len = sizeof(PREFS_END_LINE) - 1;
    const size_t len = strlen(prefs);
    // The length test has to come first. Below 45 bytes the two lines could not both fit, and
    // prefs + len - end_len could point before the text.
    bool whole = len >= start_len + end_len && !strncmp(prefs, PREFS_START_LINE, start_len) &&
                 !strcmp(prefs + len - end_len, PREFS_END_LINE);
    if (whole) {
        // Skipping start_len drops the start tag together with its line break. Of the 54 bytes in
        // "<project_preferences>\n<a>1</a>\n</project_preferences>\n", output resumes at offset
        // 22, so "<a>1</a>" directly follows the tag. Writing the break too would give the stored
        // text an extra blank first line after each round trip.
        mf.printf("<project_preferences>%s", prefs + start_len);
    } else {
        // Reads the last byte, so prefs must not be empty; write_init_data_file checks that before
        // the call. "<a>1</a>" gets a line break added, while "<a>1</a>\n" already has one and
        // gets no second.
        const char* nl = prefs[len - 1] == '\n' ? "" : "\n";
        mf.printf("<project_preferences>\n%s%s</project_preferences>\n", prefs, nl);
    }
}

}  // namespace

APP_INIT_DATA::APP_INIT_DATA() : project_preferences(nullptr) {
    clear();
}

// copy() frees the pointer it finds, so the pointer must be null before the call rather than
// indeterminate.
APP_INIT_DATA::APP_INIT_DATA(const APP_INIT_DATA& other) : project_preferences(nullptr) {
    copy(other);
}

APP_INIT_DATA& APP_INIT_DATA::operator=(const APP_INIT_DATA& other) {
    if (this != &other) copy(other);
    return *this;
}

// The record owns this string alone. Whatever is stored in project_preferences must therefore come
// from malloc, strdup or the like, and must not be shared with another record.
APP_INIT_DATA::~APP_INIT_DATA() {
    free(project_preferences);
}

// Sets start values without looking at the old ones, which lets the constructor call it on
// indeterminate fields.
void APP_INIT_DATA::clear() {
    major_version = 0;
    minor_version = 0;
    release = 0;
    app_version = 0;
    app_name[0] = 0;
    symstore[0] = 0;
    acct_mgr_url[0] = 0;
    // Only forgets the string, because clear() does not free it. A caller whose record may hold
    // one frees it first, as parse_init_data_file does.
    project_preferences = nullptr;
    userid = 0;
    teamid = 0;
    hostid = 0;
    user_name[0] = 0;
    team_name[0] = 0;
    project_dir[0] = 0;
    quern_dir[0] = 0;
    wu_name[0] = 0;
    result_name[0] = 0;
    authenticator[0] = 0;
    slot = 0;
    client_pid = 0;
    user_total_credit = 0;
    user_expavg_credit = 0;
    host_total_credit = 0;
    host_expavg_credit = 0;
    resource_share_fraction = 0;
    host_info.clear_host_info();
    proxy_info.clear();
    global_prefs.defaults();
    starting_elapsed_time = 0;
    using_sandbox = false;
    vm_extensions_disabled = false;
    rsc_fpops_est = 0;
    rsc_fpops_bound = 0;
    rsc_memory_bound = 0;
    rsc_disk_bound = 0;
    computation_deadline = 0;
    fraction_done_start = 0;
    fraction_done_end = 0;
    gpu_type[0] = 0;
    // Both indexes start at -1 rather than 0, so a file without these elements does not read as
    // naming device 0.
    gpu_device_num = -1;
    gpu_opencl_dev_index = -1;
    gpu_usage = 0;
    ncpus = 0;
    vbox_window = false;
    checkpoint_period = 0;
    shm_key = 0;
    wu_cpu_time = 0;
}

// Makes this record equal to `a` with its own copy of the preferences. Fields are listed by hand:
// one left out would keep its old value after an assignment and be indeterminate in a
// copy-constructed record.
void APP_INIT_DATA::copy(const APP_INIT_DATA& a) {
    // Without this test a self-copy would free the string and then find nothing left to duplicate.
    if (this == &a) return;
    free(project_preferences);
    project_preferences = nullptr;
    if (a.project_preferences) {
        project_preferences = strdup(a.project_preferences);
        // Running out of memory is logged but does not stop the copy: the other fields are still
        // taken over, and project_preferences stays null.
        if (!project_preferences) {
            fprintf(stderr, "APP_INIT_DATA::copy: strdup() of project preferences failed\n");
        }
    }

    major_version = a.major_version;
    minor_version = a.minor_version;
    release = a.release;
    app_version = a.app_version;
    copy_text(app_name, a.app_name);
    copy_text(symstore, a.symstore);
    copy_text(acct_mgr_url, a.acct_mgr_url);
    userid = a.userid;
    teamid = a.teamid;
    hostid = a.hostid;
    copy_text(user_name, a.user_name);
    copy_text(team_name, a.team_name);
    copy_text(project_dir, a.project_dir);
    copy_text(quern_dir, a.quern_dir);
    copy_text(wu_name, a.wu_name);
    copy_text(result_name, a.result_name);
    copy_text(authenticator, a.authenticator);
    slot = a.slot;
    client_pid = a.client_pid;
    user_total_credit = a.user_total_credit;
    user_expavg_credit = a.user_expavg_credit;
    host_total_credit = a.host_total_credit;
    host_expavg_credit = a.host_expavg_credit;
    resource_share_fraction = a.resource_share_fraction;
    host_info = a.host_info;
    proxy_info = a.proxy_info;
    global_prefs = a.global_prefs;
    starting_elapsed_time = a.starting_elapsed_time;
    using_sandbox = a.using_sandbox;
    vm_extensions_disabled = a.vm_extensions_disabled;
    rsc_fpops_est = a.rsc_fpops_est;
    rsc_fpops_bound = a.rsc_fpops_bound;
    rsc_memory_bound = a.rsc_memory_bound;
    rsc_disk_bound = a.rsc_disk_bound;
    computation_deadline = a.computation_deadline;
    fraction_done_start = a.fraction_done_start;
    fraction_done_end = a.fraction_done_end;
    copy_text(gpu_type, a.gpu_type);
    gpu_device_num = a.gpu_device_num;
    gpu_opencl_dev_index = a.gpu_opencl_dev_index;
    gpu_usage = a.gpu_usage;
    ncpus = a.ncpus;
    vbox_window = a.vbox_window;
    checkpoint_period = a.checkpoint_period;
    shm_key = a.shm_key;
    wu_cpu_time = a.wu_cpu_time;
}

int parse_init_data_file(FILE* f, APP_INIT_DATA& ai) {
    // The stream is this thread's until we return: stdio need not lock it
    // on each of the many character reads and push-backs.
    STREAM_LOCKING_BY_CALLER unlocked(f);
    MIOFILE mf;
    mf.init_file(f);
    XML_PARSER xp(&mf);

    if (!xp.parse_start("app_init_data")) {
        fprintf(stderr, "no start tag in app init data\n");
        return ERR_XML_PARSE;
    }
    free(ai.project_preferences);
    ai.project_preferences = nullptr;
    ai.clear();
    ai.fraction_done_start = 0;
    ai.fraction_done_end = 1;

    while (!xp.next_item()) {
        if (!xp.current_is_tag) {
            fprintf(stderr, "unexpected text in init_data.xml: %s\n", xp.current_tag);
            continue;
        }
        if (xp.tag_is("/app_init_data")) return 0;
        if (xp.tag_is("project_preferences")) {
            // The parser reads the stream byte by byte without read-ahead,
            // so the line reader continues right behind the start tag.
            char* prefs = nullptr;
            int rc = dup_element(f, "project_preferences", &prefs);
            if (rc) return rc;
            free(ai.project_preferences);
            ai.project_preferences = prefs;
            continue;
        }
        if (xp.tag_is("global_preferences")) {
            bool found_venue;
            GLOBAL_PREFS_MASK mask;
            int rc = ai.global_prefs.parse(xp, "", found_venue, mask);
            if (rc) return rc;
            continue;
        }
        if (xp.tag_is("host_info")) {
            ai.host_info.parse(xp, /*fixed_items_only=*/false);
            continue;
        }
        if (xp.tag_is("proxy_info")) {
            ai.proxy_info.parse(xp);
            continue;
        }
        if (parse_scalar(xp, ai)) continue;
        xp.skip_unexpected(xp.current_tag, /*verbose=*/false, "parse_init_data_file");
    }
    fprintf(stderr, "parse_init_data_file: no end tag\n");
    return ERR_XML_PARSE;
}

int write_init_data_file(FILE* f, APP_INIT_DATA& ai) {
    MIOFILE mf;
    mf.init_file(f);

    mf.printf(
        "<app_init_data>\n"
        "<major_version>%d</major_version>\n"
        "<minor_version>%d</minor_version>\n"
        "<release>%d</release>\n"
        "<app_version>%d</app_version>\n"
        "<userid>%d</userid>\n"
        "<teamid>%d</teamid>\n"
        "<hostid>%d</hostid>\n",
        ai.major_version, ai.minor_version, ai.release, ai.app_version, ai.userid, ai.teamid, ai.hostid);
    write_text(mf, "app_name", ai.app_name);
    write_text(mf, "symstore", ai.symstore);
    write_text(mf, "acct_mgr_url", ai.acct_mgr_url);
    if (ai.project_preferences && ai.project_preferences[0]) {
        write_project_preferences(mf, ai.project_preferences);
    }
    write_text(mf, "team_name", ai.team_name);
    write_text(mf, "user_name", ai.user_name);
    write_text(mf, "project_dir", ai.project_dir);
    write_text(mf, "quern_dir", ai.quern_dir);
    write_text(mf, "authenticator", ai.authenticator);
    write_text(mf, "wu_name", ai.wu_name);
    write_text(mf, "result_name", ai.result_name);
    mf.printf("<shm_key>%d</shm_key>\n", ai.shm_key);
    mf.printf(
        "<slot>%d</slot>\n"
        "<client_pid>%d</client_pid>\n"
        "<wu_cpu_time>%f</wu_cpu_time>\n"
        "<starting_elapsed_time>%f</starting_elapsed_time>\n"
        "<using_sandbox>%d</using_sandbox>\n"
        "<vm_extensions_disabled>%d</vm_extensions_disabled>"
        "<user_total_credit>%f</user_total_credit>\n"
        "<user_expavg_credit>%f</user_expavg_credit>\n"
        "<host_total_credit>%f</host_total_credit>\n"
        "<host_expavg_credit>%f</host_expavg_credit>\n"
        "<resource_share_fraction>%f</resource_share_fraction>\n"
        "<checkpoint_period>%f</checkpoint_period>\n"
        "<fraction_done_start>%f</fraction_done_start>\n"
        "<fraction_done_end>%f</fraction_done_end>\n"
        "<gpu_type>%s</gpu_type>\n"
        "<gpu_device_num>%d</gpu_device_num>\n"
        "<gpu_opencl_dev_index>%d</gpu_opencl_dev_index>\n"
        "<gpu_usage>%f</gpu_usage>\n"
        "<ncpus>%f</ncpus>\n"
        "<rsc_fpops_est>%f</rsc_fpops_est>\n"
        "<rsc_fpops_bound>%f</rsc_fpops_bound>\n"
        "<rsc_memory_bound>%f</rsc_memory_bound>\n"
        "<rsc_disk_bound>%f</rsc_disk_bound>\n"
        "<computation_deadline>%f</computation_deadline>\n"
        "<vbox_window>%d</vbox_window>\n",
        ai.slot, ai.client_pid, ai.wu_cpu_time, ai.starting_elapsed_time, ai.using_sandbox, ai.vm_extensions_disabled,
        ai.user_total_credit, ai.user_expavg_credit, ai.host_total_credit, ai.host_expavg_credit,
        ai.resource_share_fraction, ai.checkpoint_period, ai.fraction_done_start, ai.fraction_done_end, ai.gpu_type,
        ai.gpu_device_num, ai.gpu_opencl_dev_index, ai.gpu_usage, ai.ncpus, ai.rsc_fpops_est, ai.rsc_fpops_bound,
        ai.rsc_memory_bound, ai.rsc_disk_bound, ai.computation_deadline, ai.vbox_window);
    ai.host_info.write(mf, /*include_net_info=*/true, /*include_coprocs=*/true);
    ai.proxy_info.write(mf);
    ai.global_prefs.write(mf);
    mf.printf("</app_init_data>\n");
    return 0;
}

bool is_quern_client_version_newer(APP_INIT_DATA& aid, int major, int minor, int release) {
    if (aid.major_version != major) return aid.major_version > major;
    if (aid.minor_version != minor) return aid.minor_version > minor;
    return aid.release > release;
}
