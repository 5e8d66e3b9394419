// Drawing the timeline as plain SVG: no scripts, no styles from elsewhere.
#include "standins/client/timeline.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

// Canvas and plot area, in SVG user units (pixels).
constexpr double WIDTH = 960;
constexpr double HEIGHT = 480;
constexpr double LEFT = 70;
// The canvas is 960 by 480, so the plot area spans x 70 to 880 and y 60 to 420. The margins hold
// the labels: percentages to the left, CPU seconds to the right, the title and legend above, the
// time axis below.
constexpr double RIGHT = WIDTH - 80;
constexpr double TOP = 60;
constexpr double BOTTOM = HEIGHT - 60;
// time_ticks rounds the step up, so this is an upper bound on the steps: 100 s gives a raw step of
// 12.5, rounded to 20, hence 5 steps.
constexpr int TARGET_TICKS = 8;  // about this many ticks along the time axis

const char* const FRACTION_COLOUR = "#1f6fb4";
const char* const CPU_COLOUR = "#e07b00";
const char* const CHECKPOINT_COLOUR = "#2a9d3a";
const char* const TRICKLE_COLOUR = "#8e44ad";
const char* const RESTART_COLOUR = "#c0392b";
const char* const EXIT_COLOUR = "#444444";
const char* const SUSPENDED_FILL = "#d0d0d0";

// `format` must consume exactly one double. A result longer than 63 characters is cut, not
// overrun.
std::string fmt(const char* format, double v) {
    char buf[64];
    snprintf(buf, sizeof buf, format, v);
    return buf;
}

std::string num(double v) {
    return fmt("%.1f", v);
}

// The time as the events file writes it.
std::string event_time(double t) {
    return fmt("%.3f", t);
}

// Works for element text and for double-quoted attributes alike. Each input byte is looked at
// once, so the ampersand of an inserted entity is not escaped again.
std::string escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            // The cast matters where char is signed: without it the bytes of a multi-byte UTF-8
            // character would compare as negative and turn into spaces.
            default:
                // Control bytes are not allowed in XML text.
                out += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
        }
    }
    return out;
}

// 1, 2 or 5 times a power of ten, at least `raw`.
double nice_step(double raw) {
    // Zero has no logarithm, and the negated test also catches NaN. scale_for comes here with 0
    // when no CPU time was reported.
    if (!(raw > 0)) return 1;
    // For 12.5 the power is 10 and the result 20; for 0.3 the power is 0.1 and the result 0.5.
    double power = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0, 10.0}) {
        if (m * power >= raw) return m * power;
    }
    // A fallback for rounding in log10 and pow, which may leave even 10 * power a hair below
    // `raw`.
    return 10 * power;
}

// Maps data to canvas coordinates. Values outside the range are clamped to the frame, and y is
// subtracted from BOTTOM because SVG counts it downwards: a fraction of 0.25 lands at 420 - 90 =
// 330. Both maxima are divisors and must be positive, which scale_for ensures with its floor of 1.
struct SCALE {
    double t_max;
    double cpu_max;
    double x(double t) const { return LEFT + (RIGHT - LEFT) * std::min(std::max(t, 0.0), t_max) / t_max; }
    double y_fraction(double f) const { return BOTTOM - (BOTTOM - TOP) * std::min(std::max(f, 0.0), 1.0); }
    double y_cpu(double c) const { return BOTTOM - (BOTTOM - TOP) * std::min(std::max(c, 0.0), cpu_max) / cpu_max; }
};

SCALE scale_for(const TIMELINE& tl) {
    SCALE s;
    s.t_max = std::max(tl.end, 1.0);
    double cpu = 0;
    for (const TIMELINE_POINT& p : tl.cpu_time) cpu = std::max(cpu, p.value);
    // A quarter of the peak is rounded to a nice step, then the axis ends at the first multiple
    // that covers the peak: 37 s gives 9.25, a step of 10 and a maximum of 40.
    double step = nice_step(cpu / 4);
    s.cpu_max = std::max(step * std::ceil(cpu / step), 1.0);
    return s;
}

// The ticks of the time axis: every `step` seconds, labelled in one unit,
// minutes when a step is a minute or more, else seconds.
struct TIME_TICKS {
    double step;
    bool minutes;
};

TIME_TICKS time_ticks(double t_max) {
    double raw = t_max / TARGET_TICKS;
    // Rounding is done in minutes so that the labels come out round: 3600 s gives 450 s, or 7.5
    // min, hence a step of 10 min, returned as 600 s. The unit is chosen before rounding, so
    // minutes start at a `t_max` of 480 s.
    if (raw >= 60) return {nice_step(raw / 60) * 60, true};
    return {nice_step(raw), false};
}

std::string time_label(double t, const TIME_TICKS& ticks) {
    if (ticks.minutes) return fmt("%g min", t / 60);
    // One decimal is enough, as `t_max` is at least 1 and the smallest step is therefore 0.2.
    return fmt(ticks.step < 1 ? "%.1f s" : "%.0f s", t);
}

void axes(std::string& out, const SCALE& s) {
    out += "<g class=\"axes\" stroke=\"#888888\" fill=\"none\">\n";
    out += "<rect x=\"" + num(LEFT) + "\" y=\"" + num(TOP) + "\" width=\"" + num(RIGHT - LEFT) + "\" height=\"" +
           num(BOTTOM - TOP) + "\"/>\n";
    out += "</g>\n<g class=\"ticks\" fill=\"#333333\">\n";
    const TIME_TICKS ticks = time_ticks(s.t_max);
    // The tolerance keeps the last tick when repeated adding of a step such as 0.2 ends slightly
    // above `t_max`.
    for (double t = 0; t <= s.t_max + 1e-9; t += ticks.step) {
        out += "<line x1=\"" + num(s.x(t)) + "\" y1=\"" + num(BOTTOM) + "\" x2=\"" + num(s.x(t)) + "\" y2=\"" +
               num(BOTTOM + 5) + "\" stroke=\"#888888\"/>";
        out += "<text x=\"" + num(s.x(t)) + "\" y=\"" + num(BOTTOM + 18) + "\" text-anchor=\"middle\">" +
               time_label(t, ticks) + "</text>\n";
    }
    // Both vertical axes share these five heights, so each CPU label is the same percentage of
    // `cpu_max`. Below 4 s the quarters can be fractions of a second and get a decimal.
    for (int pct = 0; pct <= 100; pct += 25) {
        double y = s.y_fraction(pct / 100.0);
        out += "<text x=\"" + num(LEFT - 8) + "\" y=\"" + num(y + 4) + "\" text-anchor=\"end\" fill=\"" +
               FRACTION_COLOUR + "\">" + std::to_string(pct) + "%</text>";
        out += "<text x=\"" + num(RIGHT + 8) + "\" y=\"" + num(y + 4) + "\" fill=\"" + CPU_COLOUR + "\">" +
               fmt(s.cpu_max < 4 ? "%.1f s" : "%.0f s", s.cpu_max * pct / 100) + "</text>\n";
    }
    out += "<text x=\"" + num((LEFT + RIGHT) / 2) + "\" y=\"" + num(HEIGHT - 15) +
           "\" text-anchor=\"middle\">wall time since the client started</text>\n";
    out += "</g>\n";
}

// One line for each run's points: the gap between two runs, where the
// next run may start from less than the last one reported, stays open.
void curve(std::string& out, const char* cls, const char* colour, const std::vector<TIMELINE_POINT>& points,
           const SCALE& s, bool is_fraction) {
    for (size_t i = 0; i < points.size(); i++) {
        // A change of run closes the open polyline and starts another, so runs 1, 1, 2 give two
        // elements. The points of a run must be adjacent in the vector.
        if (i == 0 || points[i].run != points[i - 1].run) {
            if (i) out += "\"/>\n";
            out += std::string("<polyline class=\"") + cls + "\" data-run=\"" + std::to_string(points[i].run) +
                   "\" fill=\"none\" stroke=\"" + colour + "\" stroke-width=\"2\" points=\"";
        } else {
            out += " ";
        }
        double y = is_fraction ? s.y_fraction(points[i].value) : s.y_cpu(points[i].value);
        out += num(s.x(points[i].t)) + "," + num(y);
    }
    if (!points.empty()) out += "\"/>\n";
}

// Leaves the group open: the caller appends the shape and the closing tag. `data-t` carries the
// exact time, even where the drawn position is clamped or rounded.
void mark_open(std::string& out, const char* cls, const TIMELINE_MARK& m) {
    out += std::string("<g class=\"") + cls + "\" data-t=\"" + event_time(m.t) + "\" data-run=\"" +
           std::to_string(m.run) + "\"><title>" + escape(m.text) + "</title>";
}

void marks(std::string& out, const TIMELINE& tl, const SCALE& s) {
    for (const TIMELINE_MARK& m : tl.checkpoints) {
        double x = s.x(m.t);
        mark_open(out, "checkpoint", m);
        out += "<line x1=\"" + num(x) + "\" y1=\"" + num(TOP) + "\" x2=\"" + num(x) + "\" y2=\"" + num(BOTTOM) +
               "\" stroke=\"" + CHECKPOINT_COLOUR + "\" stroke-dasharray=\"3,3\"/><circle cx=\"" + num(x) + "\" cy=\"" +
               num(TOP) + "\" r=\"4\" fill=\"" + CHECKPOINT_COLOUR + "\"/></g>\n";
    }
    for (const TIMELINE_MARK& m : tl.trickles) {
        double x = s.x(m.t);
        mark_open(out, "trickle", m);
        // A triangle pointing down, its tip 2 above the time axis; the lower-case path commands
        // are relative to the tip.
        out += "<path d=\"M" + num(x) + "," + num(BOTTOM - 2) + " l-6,-11 l12,0 z\" fill=\"" + TRICKLE_COLOUR +
               "\"/></g>\n";
    }
    for (const TIMELINE_MARK& m : tl.restarts) {
        double x = s.x(m.t);
        mark_open(out, "restart", m);
        out += "<line x1=\"" + num(x) + "\" y1=\"" + num(TOP) + "\" x2=\"" + num(x) + "\" y2=\"" + num(BOTTOM) +
               "\" stroke=\"" + RESTART_COLOUR + "\" stroke-width=\"1.5\"/><text x=\"" + num(x + 3) + "\" y=\"" +
               num(TOP + 14) + "\" fill=\"" + RESTART_COLOUR + "\">run " + std::to_string(m.run) + "</text></g>\n";
    }
    for (const TIMELINE_MARK& m : tl.exits) {
        double x = s.x(m.t);
        mark_open(out, "exit", m);
        // Two crossing strokes in a 10 by 10 box centred on `x`, 10 above the axis.
        out += "<path d=\"M" + num(x - 5) + "," + num(BOTTOM - 15) + " l10,10 m0,-10 l-10,10\" stroke=\"" +
               EXIT_COLOUR + "\" stroke-width=\"2\"/></g>\n";
    }
}

void legend(std::string& out) {
    struct ITEM {
        const char* colour;
        const char* text;
    } items[] = {{FRACTION_COLOUR, "fraction done"}, {CPU_COLOUR, "CPU time"},       {SUSPENDED_FILL, "suspended"},
                 {CHECKPOINT_COLOUR, "checkpoint"},  {TRICKLE_COLOUR, "trickle-up"}, {RESTART_COLOUR, "restart"},
                 {EXIT_COLOUR, "run ended"}};
    out += "<g class=\"legend\">\n";
    double x = LEFT;
    for (const ITEM& item : items) {
        out += "<rect x=\"" + num(x) + "\" y=\"" + num(TOP - 20) + "\" width=\"12\" height=\"12\" fill=\"" +
               item.colour + "\"/><text x=\"" + num(x + 16) + "\" y=\"" + num(TOP - 10) + "\">" + item.text +
               "</text>\n";
        // The text width is estimated at 7 per character, since nothing here can measure the font;
        // 22 covers the box and the gaps. "CPU time" thus advances by 78.
        x += 22 + 7.0 * std::string(item.text).size();
    }
    out += "</g>\n";
}

}  // namespace

void TIMELINE::suspend(double t) {
    // A repeated suspend keeps the earlier start, so at most the last span is open, which is why
    // resume looks no further back.
    if (suspensions.empty() || suspensions.back().to >= 0) suspensions.push_back({t, -1});
}

void TIMELINE::resume(double t) {
    if (!suspensions.empty() && suspensions.back().to < 0) suspensions.back().to = t;
}

void TIMELINE::close(double t) {
    // Ends a suspension still open at `t`; without one this does nothing.
    resume(t);
    end = t;
}

// Elements drawn later cover earlier ones, so the shading goes first and the marks last. `close`
// should have set the right edge before: with `end` still 0 the axis would be 1 s long and later
// points would pile up at its right edge.
std::string timeline_svg(const TIMELINE& tl, const std::string& title) {
    SCALE s = scale_for(tl);
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
        num(WIDTH) + "\" height=\"" + num(HEIGHT) + "\" viewBox=\"0 0 " + num(WIDTH) + " " + num(HEIGHT) +
        "\" font-family=\"sans-serif\" font-size=\"12\">\n";
    out += "<title>" + escape(title) + "</title>\n";
    out += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    out += "<text x=\"" + num(LEFT) + "\" y=\"22\" font-size=\"15\">" + escape(title) + "</text>\n";
    out += "<g class=\"suspensions\">\n";
    for (const TIMELINE_SPAN& span : tl.suspensions) {
        // A span that is still open is shaded up to the right edge.
        double to = span.to < 0 ? tl.end : span.to;
        out += "<rect class=\"suspended\" data-from=\"" + event_time(span.from) + "\" data-to=\"" + event_time(to) +
               "\" x=\"" + num(s.x(span.from)) + "\" y=\"" + num(TOP) + "\" width=\"" + num(s.x(to) - s.x(span.from)) +
               "\" height=\"" + num(BOTTOM - TOP) + "\" fill=\"" + SUSPENDED_FILL +
               "\" fill-opacity=\"0.6\"><title>suspended from " + fmt("%.1f", span.from) + " s to " + fmt("%.1f", to) +
               " s</title></rect>\n";
    }
    out += "</g>\n";
    axes(out, s);
    legend(out);
    curve(out, "fraction-done", FRACTION_COLOUR, tl.fraction_done, s, true);
    curve(out, "cpu-time", CPU_COLOUR, tl.cpu_time, s, false);
    marks(out, tl, s);
    out += "</svg>\n";
    return out;
}
