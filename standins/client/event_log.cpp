// JSON lines for the events file.
#include "standins/client/event_log.h"

#include <cmath>

#include "lib/clock.h"
#include "lib/error_numbers.h"

// Builds one-line JSON objects and appends them to a file with a time stamp. The typed add calls
// turn a value into JSON text and hand it to add_raw, which places the commas and keeps the fields
// in the order added. EVENT_LOG::write then puts its own time and the event name in front of those
// fields. Times count from the log's construction, not from open, so they work without a file.
std::string json_escape(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c >= 0x7f) {
                    char buf[8];
                    snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out;
}

JSON_LINE::JSON_LINE(const char* event) : event_(event) {}

JSON_LINE& JSON_LINE::add_raw(const char* key, const std::string& json) {
    if (!empty_) body_ += ',';
    body_ += '"';
    body_ += json_escape(key);
    body_ += "\":";
    body_ += json;
    empty_ = false;
    return *this;
}

JSON_LINE& JSON_LINE::add(const char* key, const std::string& value) {
    return add_raw(key, "\"" + json_escape(value) + "\"");
}

// Without this overload a string literal would pick the bool one, since pointer to bool beats a
// conversion to std::string. Null becomes an empty string.
JSON_LINE& JSON_LINE::add(const char* key, const char* value) {
    return add(key, std::string(value ? value : ""));
}

JSON_LINE& JSON_LINE::add(const char* key, double value) {
    // JSON has no NaN or infinity; such values are written as null.
    if (!std::isfinite(value)) return add_raw(key, "null");
    char buf[40];
    snprintf(buf, sizeof buf, "%.15g", value);
    return add_raw(key, buf);
}

JSON_LINE& JSON_LINE::add(const char* key, int value) {
    return add_raw(key, std::to_string(value));
}

JSON_LINE& JSON_LINE::add(const char* key, bool value) {
    return add_raw(key, value ? "true" : "false");
}

std::string JSON_LINE::str() const {
    return "{" + body_ + "}";
}

EVENT_LOG::EVENT_LOG() : f_(nullptr), start_(dtime_monotonic()) {}

EVENT_LOG::~EVENT_LOG() {
    close();
}

// Closing first lets a log be reopened without leaking the old stream. The "e" in the mode keeps
// the descriptor from surviving an exec.
int EVENT_LOG::open(const std::string& path) {
    close();
    f_ = fopen(path.c_str(), "we");
    if (!f_) return ERR_FOPEN;
    return 0;
}

double EVENT_LOG::write(const JSON_LINE& line) {
    // Rounded as written, so that the caller's copy reads back the same.
    double at = std::round(now() * 1000) / 1000;
    if (!f_) return at;
    char t[32];
    snprintf(t, sizeof t, "%.3f", at);
    std::string body = line.str();
    // The body's own "{" is skipped and its "}" closes the line: {"a":1} contributes ,"a":1} while
    // an empty {} has size 2 and adds only the brace, without a comma.
    fprintf(f_, "{\"t\":%s,\"event\":\"%s\"%s%s\n", t, json_escape(line.event()).c_str(), body.size() > 2 ? "," : "",
            body.c_str() + 1);
    fflush(f_);
    return at;
}

void EVENT_LOG::close() {
    if (f_) fclose(f_);
    f_ = nullptr;
}

double EVENT_LOG::now() const {
    return dtime_monotonic() - start_;
}
