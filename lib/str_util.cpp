// String, duration, size and date formatting; see lib/str_util.h.
#include "lib/str_util.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "lib/error_numbers.h"

namespace {

// Units step by 1024, so 1 MB here is 1,048,576 bytes. They are doubles because nbytes_to_string
// divides by them.
constexpr double KILO = 1024.0;
constexpr double MEGA = KILO * 1024;
constexpr double GIGA = MEGA * 1024;
constexpr double TERA = GIGA * 1024;

constexpr double DAYS_PER_YEAR = 365.25;
// Longest duration ndays_to_string formats: its whole parts then fit an int.
constexpr double MAX_NDAYS = 1e11;

// Size of each date function's static buffer.
constexpr int TIME_BUF_LEN = 100;

// Removes every occurrence of `what` from `s`, in place.
void remove_all(char* s, const char* what) {
    size_t n = strlen(what);
    char* p;
    while ((p = strstr(s, what)) != nullptr) {
        // The tail moves down within the same buffer, so source and target overlap; strcpy would
        // be undefined here.
        strcpy_overlap(p, p + n);
        s = p;
    }
}

// Local calendar time of `t` seconds; false when the system cannot convert it.
bool local_tm(double t, struct tm& out) {
    // The range test must precede the cast: converting a NaN, an infinity or a double beyond
    // time_t's range is undefined.
    if (!std::isfinite(t) || t > 1e15 || t < -1e15) return false;
    time_t x = static_cast<time_t>(t);
    return localtime_r(&x, &out) != nullptr;
}

}  // namespace

void copy_cut(char* out, int len, const char* src, size_t n) {
    if (len <= 0) return;
    // One byte is kept for the terminator: len 4 with n 10 copies 3 bytes and puts the NUL in
    // out[3]. `src` needs no NUL of its own, but n bytes of it must be readable.
    if (n > static_cast<size_t>(len - 1)) n = len - 1;
    memcpy(out, src, n);
    out[n] = 0;
}

void strcpy_overlap(char* dst, const char* src) {
    // Going front to back, each byte is read before the write position reaches it, which is what
    // makes an overlapping move to a lower address work.
    while ((*dst++ = *src++) != 0) {
    }
}

int parse_command_line(char* p, char** argv) {
    int argc = 0;
    for (;;) {
        while (is_ascii_space(static_cast<unsigned char>(*p))) ++p;
        if (!*p) break;
        if (*p == '"' || *p == '\'') {
            char quote = *p++;
            // The pointer is stored after the opening quote is skipped, so a pair of quotes with
            // nothing between them still yields a word, an empty one.
            argv[argc++] = p;
            char* end = strchr(p, quote);
            if (!end) break;  // unterminated: the word runs to the end
            *end = 0;
            // Scanning resumes right behind the closing quote, so text that touches it starts a
            // new word even without a space.
            p = end + 1;
        } else {
            argv[argc++] = p;
            while (*p && !is_ascii_space(static_cast<unsigned char>(*p))) ++p;
            // At the end of the line the word is already terminated; stepping over that NUL would
            // read past the string.
            if (!*p) break;
            *p++ = 0;
        }
    }
    argv[argc] = nullptr;
    return argc;
}

int string_substitute(const char* in, char* out, int out_len, const char* what, const char* with) {
    if (out_len <= 0) return ERR_BUFFER_OVERFLOW;
    size_t what_len = strlen(what);
    int with_len = static_cast<int>(strlen(with));
    int pos = 0;
    while (*in) {
        // Room for a whole replacement is demanded even when the step copies one plain byte. With
        // out_len 10 and a 3-byte `with`, a step at pos 5 passes (8 < 9) and one at pos 6 fails.
        // The terminator therefore fits at every exit.
        if (pos + with_len >= out_len - 1) {
            out[pos] = 0;
            return ERR_BUFFER_OVERFLOW;
        }
        if (what_len && !strncmp(in, what, what_len)) {
            // Only `in` is searched, so a `what` that occurs inside the inserted text is not
            // replaced again.
            memcpy(out + pos, with, with_len);
            pos += with_len;
            in += what_len;
        } else {
            out[pos++] = *in++;
        }
    }
    out[pos] = 0;
    return 0;
}

// The two passes are independent: a closing mark is removed even where no opening mark came before
// it.
void strip_translation(char* s) {
    remove_all(s, "_(\"");
    remove_all(s, "\")");
}

char* lf_terminate(char* s) {
    size_t n = strlen(s);
    if (n && s[n - 1] == '\n') return s;
    // Two extra bytes hold the newline and the NUL. After success the caller must use only the
    // returned pointer, since the block may have moved.
    char* p = static_cast<char*>(realloc(s, n + 2));
    if (!p) {
        fprintf(stderr, "lf_terminate(): realloc() failed\n");
        // A failed realloc leaves the old block allocated, so the caller still owns `s`.
        return s;
    }
    p[n] = '\n';
    p[n + 1] = 0;
    return p;
}

int ndays_to_string(double x, int smallest_unit, char* out) {
    // Written as !(x >= 0) so that NaN is refused along with negatives; the upper bound catches
    // infinity.
    if (!out || !(x >= 0) || x > MAX_NDAYS) return ERR_NULL;
    double years = x / DAYS_PER_YEAR;
    double days = fmod(x, DAYS_PER_YEAR);
    // Each remainder is what is left within the next larger unit: for x = 2.5, hours is fmod(60,
    // 24) = 12 and minutes is fmod(3600, 60) = 0.
    double hours = fmod(x * 24, 24);
    double minutes = fmod(x * 24 * 60, 60);
    double seconds = fmod(x * 24 * 60 * 60, 60);

    out[0] = 0;
    char* p = out;
    // Moves p past what was just written, so the next part overwrites the last NUL and the text
    // grows piece by piece.
    auto add = [&p](const char* format, auto... args) { p += sprintf(p, format, args...); };

    if (smallest_unit >= 4) {
        add("%.3f yr ", years);
        return 0;
    }
    if (years > 1) add("%d yr ", static_cast<int>(years));
    if (smallest_unit == 3) {
        add("%.2f day%s ", days, days > 1 ? "s" : "");
        return 0;
    }
    if (days > 1) add("%d day%s ", static_cast<int>(days), "s");
    // Larger units are printed whole and the smallest one ends the text with decimals: x = 2.5
    // with unit 2 gives "2 days 12.00 hr ".
    if (smallest_unit == 2) {
        add("%.2f hr ", hours);
        return 0;
    }
    if (hours > 1) add("%d hr ", static_cast<int>(hours));
    if (smallest_unit == 1) {
        add("%.2f min ", minutes);
        return 0;
    }
    if (minutes > 1) add("%d min ", static_cast<int>(minutes));
    if (smallest_unit == 0) {
        add("%.2f sec ", seconds);
        return 0;
    }
    if (seconds > 1) add("%d sec ", static_cast<int>(seconds));
    return 0;
}

int secs_to_hmsf(double secs, char* out) {
    // The negated test also turns NaN into 0; with the cap below, the cast to unsigned stays in
    // range.
    if (!(secs >= 0)) secs = 0;
    if (secs > UINT_MAX) secs = UINT_MAX;
    unsigned s = static_cast<unsigned>(secs);
    // Truncated rather than rounded, so it stays below 100 and never has to carry into the
    // seconds: 3723.5 gives "1h02m03s50".
    unsigned hundredths = static_cast<unsigned>((secs - s) * 100);
    sprintf(out, "%uh%02um%02us%02u", s / 3600, (s / 60) % 60, s % 60, hundredths);
    return 0;
}

void nbytes_to_string(double nbytes, double total, char* out, int len) {
    if (len <= 0) return;
    static const struct {
        double size;
        const char* name;
    } units[] = {{TERA, "TB"}, {GIGA, "GB"}, {MEGA, "MB"}, {KILO, "KB"}};
    // One unit serves both numbers so they can be compared: 512 of 2048 gives "0.50/2.00 KB". The
    // table runs from large to small, so the first match is the largest unit that fits.
    double scale = total != 0 ? total : nbytes;
    for (const auto& u : units) {
        if (scale >= u.size) {
            if (total != 0) {
                snprintf(out, len, "%0.2f/%0.2f %s", nbytes / u.size, total / u.size, u.name);
            } else {
                snprintf(out, len, "%0.2f %s", nbytes / u.size, u.name);
            }
            return;
        }
    }
    if (total != 0) {
        snprintf(out, len, "%0.0f/%0.0f bytes", nbytes, total);
    } else {
        snprintf(out, len, "%0.0f bytes", nbytes);
    }
}

std::string timediff_format(double secs) {
    long long s = 0;
    // The bound lies just under the long long maximum, so the cast cannot overflow; NaN,
    // infinities and larger values are shown as 0.
    if (std::isfinite(secs) && std::fabs(secs) < 9e18) s = static_cast<long long>(secs);
    char buf[128];
    if (llabs(s) < 60) {
        snprintf(buf, sizeof(buf), "00:00:%02lld", s);
    } else if (llabs(s) < 3600) {
        snprintf(buf, sizeof(buf), "00:%02lld:%02lld", s / 60, s % 60);
    } else if (llabs(s) < 86400) {
        snprintf(buf, sizeof(buf), "%02lld:%02lld:%02lld", s / 3600, (s / 60) % 60, s % 60);
    } else {
        // For 176461 the parts are 2 days, 49 % 24 = 1 hour, 2941 % 60 = 1 minute and 1 second: "2
        // days 01:01:01".
        snprintf(buf, sizeof(buf), "%lld days %02lld:%02lld:%02lld", s / 86400, (s / 3600) % 24, (s / 60) % 60, s % 60);
    }
    return buf;
}

const char* time_to_string(double t) {
    static char buf[TIME_BUF_LEN];
    struct tm tm;
    if (t == 0 || !local_tm(t, tm)) return "---";
    strftime(buf, sizeof(buf), "%d-%b-%Y %H:%M:%S", &tm);
    return buf;
}

const char* precision_time_to_string(double t) {
    static char buf[TIME_BUF_LEN];
    if (!std::isfinite(t)) return "---";
    // floor, not a cast, keeps the fraction non-negative for times before 1970 as well.
    double whole = floor(t);
    long frac = lround((t - whole) * 10000);
    // Rounding can reach a full second: 9.99996 gives frac 10000, which is carried to 10 and .0000
    // instead of printing five digits.
    if (frac >= 10000) {
        whole += 1;
        frac = 0;
    }
    struct tm tm;
    if (!local_tm(whole, tm)) return "---";
    size_t n = strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm);
    snprintf(buf + n, sizeof(buf) - n, ".%04ld", frac);
    return buf;
}

int mysql_timestamp(double t, char* out) {
    struct tm tm;
    if (!local_tm(t, tm)) {
        out[0] = 0;
        return ERR_NULL;
    }
    // tm_year counts from 1900 and tm_mon from 0, hence the two additions.
    snprintf(out, 32, "%4d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
             tm.tm_sec);
    return 0;
}

// A linear search, so the vector keeps the order of first insertion and each call costs time in
// proportion to its size.
void push_unique(std::string s, std::vector<std::string>& v) {
    if (std::find(v.begin(), v.end(), s) == v.end()) v.push_back(std::move(s));
}
