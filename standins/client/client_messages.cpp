// Reading status reports and building heartbeats.
#include "standins/client/client_messages.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Turns status text into an APP_STATUS_REPORT and builds the heartbeat and upload-status texts.
// Reading is a search for tags, not a full XML parse: parse_app_status asks element_number for
// each field, which converts what element_text finds. The order of elements therefore does not
// matter, and the first occurrence of a tag wins. A value runs to the next '<' or to the end of
// the message.
bool element_text(const char* msg, const char* name, std::string& out) {
    std::string open = std::string("<") + name + ">";
    const char* p = strstr(msg, open.c_str());
    if (!p) return false;
    p += open.size();
    const char* end = strchr(p, '<');
    out.assign(p, end ? static_cast<size_t>(end - p) : strlen(p));
    return true;
}

bool element_number(const char* msg, const char* name, double& out) {
    std::string text;
    if (!element_text(msg, name, text)) return false;
    errno = 0;
    char* end = nullptr;
    double v = strtod(text.c_str(), &end);
    // Empty text leaves end at the start, 1e999 sets errno and "nan" is not finite; each is
    // refused with out untouched.
    if (end == text.c_str() || errno || !std::isfinite(v)) return false;
    out = v;
    return true;
}

bool parse_app_status(const char* msg, APP_STATUS_REPORT& r) {
    r = APP_STATUS_REPORT();
    r.has_current_cpu_time = element_number(msg, "current_cpu_time", r.current_cpu_time);
    r.has_checkpoint_cpu_time = element_number(msg, "checkpoint_cpu_time", r.checkpoint_cpu_time);
    r.has_fraction_done = element_number(msg, "fraction_done", r.fraction_done);
    double pid;
    // The range is tested before the cast, because converting a double that does not fit an int is
    // undefined.
    if (element_number(msg, "other_pid", pid) && pid >= 0 && pid <= 2147483647.0) {
        r.has_other_pid = true;
        r.other_pid = static_cast<int>(pid);
    }
    r.has_bytes_sent = element_number(msg, "bytes_sent", r.bytes_sent);
    r.has_bytes_received = element_number(msg, "bytes_received", r.bytes_received);
    double want;
    // A value of 0 counts like a missing element, so a message holding nothing else makes the
    // function return false.
    r.want_network = element_number(msg, "want_network", want) && want != 0;
    return r.has_current_cpu_time || r.has_checkpoint_cpu_time || r.has_fraction_done || r.has_other_pid ||
           r.has_bytes_sent || r.has_bytes_received || r.want_network;
}

std::string heartbeat_message(double wss, double max_wss, bool network_suspended) {
    char buf[256];
    // Sizes are rounded to whole numbers: 1536.7 is sent as 1537.
    snprintf(buf, sizeof buf, "<heartbeat/>\n<wss>%.0f</wss>\n<max_wss>%.0f</max_wss>\n%s", wss, max_wss,
             network_suspended ? "<suspend_network>1</suspend_network>\n" : "");
    return buf;
}

std::string upload_status_text(int status) {
    return "<status>" + std::to_string(status) + "</status>\n";
}
