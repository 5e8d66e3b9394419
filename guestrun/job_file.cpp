// Reader of the job description; see job_file.h.

#include "guestrun/job_file.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "guestrun/checkpoint.h"
#include "guestrun/guestrun_log.h"
#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/miofile.h"
#include "lib/path_beneath.h"
#include "lib/soft_link.h"
#include "lib/xml_parser.h"

namespace {

// Size of the buffer the logical file name is resolved into.
const int JOB_PATH_LEN = 1024;

// Stray text and refused names are quoted in a problem up to this many
// bytes.
const size_t QUOTE_LEN = 40;

// The exit statuses the run ends with when it cannot read the file: the low
// bytes of ERR_FOPEN and ERR_XML_PARSE.
const int STATUS_FOPEN = ERR_FOPEN & 0xff;
const int STATUS_XML_PARSE = ERR_XML_PARSE & 0xff;

// The element of `table` that the tag `tag` opens, self-closing or not;
// null for none.
template <typename RECORD, size_t N>
const JOB_ELEMENT<RECORD>* find_element(const JOB_ELEMENT<RECORD> (&table)[N], const char* tag) {
    size_t n = strlen(tag);
    if (n && tag[n - 1] == '/') n--;
    for (const JOB_ELEMENT<RECORD>& e : table) {
        if (strlen(e.name) == n && !strncmp(e.name, tag, n)) return &e;
    }
    return nullptr;
}

bool is_self_closing(const char* tag) {
    size_t n = strlen(tag);
    return n && tag[n - 1] == '/';
}

std::string quoted(const char* text) {
    std::string s(text);
    if (s.size() > QUOTE_LEN) s = s.substr(0, QUOTE_LEN) + "...";
    return "'" + s + "'";
}

// "<name>", "<name/>" or "</name>" for a tag as the parser gives it.
std::string written(const char* tag) {
    return std::string("<") + tag + ">";
}

// A number as a person writes it: "3600", "1000000000", "0.5", "nan",
// "-inf", "1e+300".
std::string number_text(double v) {
    char buf[32];
    bool whole = std::fabs(v) < 1e15 && v == std::floor(v);
    snprintf(buf, sizeof(buf), whole ? "%.0f" : "%g", v);
    return buf;
}

bool is_control_character(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
}

bool has_control_character(const std::string& text) {
    for (char c : text) {
        if (is_control_character(c)) return true;
    }
    return false;
}

// `text` with each control character shown as \xNN, for a log line or a
// problem that quotes it: the line stays one line.
std::string printable(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (is_control_character(c)) {
            char buf[8];
            snprintf(buf, sizeof(buf), "\\x%02x", static_cast<unsigned char>(c));
            out += buf;
        } else {
            out += c;
        }
    }
    return out;
}

// Guest memory VirtualBox accepts, in MB.
const long MIN_MEMORY_MB = 4;
const long MAX_MEMORY_MB = 2097152;

// Decimal digits only, of a value MIN_MEMORY_MB to MAX_MEMORY_MB.
bool is_memory_size(const std::string& text) {
    size_t first = text.find_first_not_of('0');
    if (text.empty() || first == std::string::npos || text.size() - first > 7) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    long mb = strtol(text.c_str() + first, nullptr, 10);
    return mb >= MIN_MEMORY_MB && mb <= MAX_MEMORY_MB;
}

// Each kind's name, and how a value of it is written, for a problem with a
// value that was not.
struct KIND_TEXT {
    JOB_VALUE kind;
    const char* name;
    const char* expected;
};
const KIND_TEXT KIND_TEXTS[] = {
    {JOB_VALUE::TEXT, "text", "plain text up to its closing tag"},
    {JOB_VALUE::FILE_NAME, "file name", "plain text up to its closing tag"},
    {JOB_VALUE::NUMBER, "number", "a number, such as 3600 or 0.5"},
    {JOB_VALUE::INTEGER, "integer", "an integer from -2147483648 to 2147483647"},
    {JOB_VALUE::PORT, "port", "an integer port number from 1 to 65535"},
    {JOB_VALUE::FLAG, "flag", "a flag: the empty element, or a number (0 is false)"},
    {JOB_VALUE::FORWARDS, "element", "its host_port and guest_port elements"},
};

const KIND_TEXT& kind_text(JOB_VALUE kind) {
    for (const KIND_TEXT& k : KIND_TEXTS) {
        if (k.kind == kind) return k;
    }
    return KIND_TEXTS[0];
}

const char* expected_value(JOB_VALUE kind) {
    return kind_text(kind).expected;
}

// The elements a reader met that it did not take and whose content still
// arrives as items: their text and closing tags belong to the problem
// already recorded for them, not to new ones. Used by the check only.
class UNTAKEN_ELEMENTS {
public:
    void open(const char* tag) {
        if (!is_self_closing(tag) && tag[0] != '/') names_.emplace_back(tag);
    }
    bool inside() const { return !names_.empty(); }
    // Closes `name` and whatever was opened inside it; false when it was
    // not open.
    bool close(const char* name) {
        for (size_t i = names_.size(); i-- > 0;) {
            if (names_[i] == name) {
                names_.resize(i);
                return true;
            }
        }
        return false;
    }

private:
    std::vector<std::string> names_;
};

class JOB_FILE_READER {
public:
    JOB_FILE_READER(XML_PARSER& xp, VBOX_VM& vm, JOB_FILE_REPORT* report) : xp_(xp), vm_(vm), report_(report) {}

    // The children of <vbox_job> through its closing tag; the start tag has
    // been read. 0, or ERR_XML_PARSE when the input ends first.
    int read_children() {
        UNTAKEN_ELEMENTS untaken;
        while (!xp_.next_item()) {
            if (!xp_.current_is_tag) {
                log_item("parse_job_file(): unexpected text %s\n");
                note_untaken(nullptr, untaken, /*in_forward=*/false);
                continue;
            }
            if (xp_.tag_is("/vbox_job")) {
                note_what_follows();
                return 0;
            }
            const JOB_ELEMENT<VBOX_VM>* e = find_element(JOB_ELEMENTS, xp_.current_tag);
            int line = xp_.current_line;
            if (e && read_value(*e)) {
                if (checking()) report_->elements.push_back({e->name, line});
                continue;
            }
            log_item("parse_job_file(): unexpected tag %s\n");
            note_untaken(e ? &e->kind : nullptr, untaken, /*in_forward=*/false);
        }
        note_end_of_input();
        return ERR_XML_PARSE;
    }

private:
    XML_PARSER& xp_;
    VBOX_VM& vm_;
    JOB_FILE_REPORT* report_;
    bool forwards_refused_ = false;  // the excess over MAX_PORT_FORWARDS was reported
    bool port_refused_ = false;      // the current <port_forward> had a port refused

    bool checking() const { return report_ != nullptr; }

    // Records a problem on the current item's line; nothing for the run.
    void note(const std::string& text) { note_at(xp_.current_line, text); }
    void note_at(int line, const std::string& text) {
        if (checking()) report_->problems.push_back({line, text});
    }
    // For the run: logs the current item with `format`, prefixed or bare.
    void log_item(const char* format) {
        if (!checking()) log_msg(format, xp_.current_tag);
    }
    void log_item_bare(const char* format) {
        if (!checking()) log_bare(format, xp_.current_tag);
    }

    // The run stops reading at </vbox_job>; the check says what it leaves.
    void note_what_follows() {
        if (!checking() || xp_.next_item()) return;
        note((xp_.current_is_tag ? written(xp_.current_tag) : quoted(xp_.current_tag)) +
             " after </vbox_job>; the run never reads it");
    }

    void note_end_of_input() {
        std::string why = xp_.stream->eof() ? "the file ends before </vbox_job>"
                                            : "the reading stops at an item over 4,095 bytes or a NUL byte, "
                                              "before </vbox_job>";
        note(why + "; the run stops with ERR_XML_PARSE (exit status " + std::to_string(STATUS_XML_PARSE) + ")");
    }

    // Reads the current element's value into its member of vm_. True when
    // it was taken; false when it was not of its kind (consumed or not, as
    // the parser's operation left it).
    bool read_value(const JOB_ELEMENT<VBOX_VM>& e) {
        switch (e.kind) {
            case JOB_VALUE::TEXT:
                if (e.text == &VBOX_VM::memory_size_mb) return read_memory_size(e.name);
                return xp_.parse_string(e.name, vm_.*e.text);
            case JOB_VALUE::FILE_NAME:
                return read_file_name(e);
            case JOB_VALUE::NUMBER:
                return read_seconds(e.name, vm_.*e.number);
            case JOB_VALUE::INTEGER:
                return xp_.parse_int(e.name, vm_.*e.integer);
            case JOB_VALUE::PORT:
                return read_port(e.name, vm_.*e.integer, /*in_forward=*/false);
            case JOB_VALUE::FLAG:
                return xp_.parse_bool(e.name, vm_.*e.flag);
            case JOB_VALUE::FORWARDS:
                if (!xp_.tag_is(e.name)) return false;  // <port_forward/>
                read_port_forward();
                return true;
        }
        return false;
    }

    // The same for a child of <port_forward>, which holds flags, ports and
    // integers only.
    bool read_value(const JOB_ELEMENT<PORT_FORWARD_ELEMENT>& e, PORT_FORWARD_ELEMENT& pf) {
        switch (e.kind) {
            case JOB_VALUE::FLAG:
                return xp_.parse_bool(e.name, pf.*e.flag);
            case JOB_VALUE::PORT:
                return read_port(e.name, pf.*e.integer, /*in_forward=*/true);
            case JOB_VALUE::INTEGER:
                return xp_.parse_int(e.name, pf.*e.integer);
            default:
                return false;
        }
    }

    // Every number of the file is a time in seconds (a duration, an
    // interval): one that is not finite, negative or beyond MAX_TASK_SECONDS
    // would make a run that never checkpoints or never ends, or overflow a
    // conversion. It is refused, and the field keeps its value.
    bool read_seconds(const char* name, double& field) {
        int line = xp_.current_line;
        double v = 0;
        if (!xp_.parse_double(name, v)) return false;
        if (is_task_time(v)) {
            field = v;
            return true;
        }
        if (!checking()) {
            log_msg("parse_job_file(): refused %s %s: a time is 0 to %s seconds; %s stays %s\n", name,
                    number_text(v).c_str(), number_text(MAX_TASK_SECONDS).c_str(), name, number_text(field).c_str());
        }
        note_at(line, written(name) + " " + number_text(v) + ": a time is 0 to " + number_text(MAX_TASK_SECONDS) +
                          " seconds; the run leaves it out and keeps " + number_text(field));
        return true;
    }

    // The guest's memory is passed to VirtualBox as written, so only a whole
    // number of megabytes that VirtualBox takes is: decimal digits, of a
    // value MIN_MEMORY_MB to MAX_MEMORY_MB. An empty element leaves the
    // memory to VirtualBox, as no element does. A refused value is left out.
    bool read_memory_size(const char* name) {
        int line = xp_.current_line;
        std::string text;
        if (!xp_.parse_string(name, text)) return false;
        if (text.empty() || is_memory_size(text)) {
            vm_.memory_size_mb = text;
            return true;
        }
        const std::string kept = vm_.memory_size_mb.empty() ? "VirtualBox's default" : vm_.memory_size_mb;
        if (!checking()) {
            log_msg("parse_job_file(): refused %s '%s': the memory is a whole number of MB from %ld to %ld; keeping %s\n",
                    name, printable(text).c_str(), MIN_MEMORY_MB, MAX_MEMORY_MB, kept.c_str());
        }
        note_at(line, written(name) + " " + quoted(printable(text).c_str()) + ": the memory is a whole number of MB from " +
                          std::to_string(MIN_MEMORY_MB) + " to " + std::to_string(MAX_MEMORY_MB) +
                          "; the run leaves it out and keeps " + kept);
        return true;
    }

    // Names of files in the slot or in its shared directory must stay there:
    // the guest writes that directory, and a name with ".." or an absolute
    // one would let a trigger file send or delete any host file. A refused
    // name is left out, as if the element were not there.
    bool read_file_name(const JOB_ELEMENT<VBOX_VM>& e) {
        int line = xp_.current_line;
        std::string name;
        if (!xp_.parse_string(e.name, name)) return false;
        if (has_control_character(name)) {
            // A line break would split the log line and, in a trickle-up
            // message, the guest's file name goes into the message as it is.
            if (!checking()) {
                log_msg("parse_job_file(): refused %s '%s': a file name must not hold control characters\n", e.name,
                        printable(name).c_str());
            }
            note_at(line, written(e.name) + " " + quoted(printable(name).c_str()) +
                              ": a file name must not hold control characters; the run leaves it out");
        } else if (!is_name_beneath(name)) {
            if (!checking()) {
                log_msg("parse_job_file(): refused %s '%s': a file name must be relative and without '..'\n", e.name,
                        name.c_str());
            }
            note_at(line, written(e.name) + " " + quoted(name.c_str()) +
                              ": a file name must be relative and without '..'; the run leaves it out");
        } else if (e.names) {
            (vm_.*e.names).push_back(name);
        } else {
            vm_.*e.text = name;
        }
        return true;
    }

    // A port number outside 0..65535 is refused: the field keeps its value
    // and, inside a <port_forward> (`in_forward`), the element is dropped.
    bool read_port(const char* name, int& field, bool in_forward) {
        int line = xp_.current_line;
        int port = 0;
        if (!xp_.parse_int(name, port)) return false;
        if (port >= 0 && port <= MAX_PORT_NUMBER) {
            field = port;
            return true;
        }
        if (!checking()) {
            const char* format = "%s: refused %s %d: a port number is %d to %d\n";
            if (in_forward) {
                log_bare(format, "parse_port_forward", name, port, MIN_PORT_NUMBER, MAX_PORT_NUMBER);
            } else {
                log_msg(format, "parse_job_file()", name, port, MIN_PORT_NUMBER, MAX_PORT_NUMBER);
            }
        }
        note_at(line, std::string(in_forward ? "<port_forward>: " : "") + written(name) + " " + std::to_string(port) +
                          ": a port number is 1 to 65535; the run " +
                          (in_forward ? "drops this forward" : "leaves it out"));
        if (in_forward) port_refused_ = true;
        return true;
    }

    // One <port_forward>, from just after its start tag through its closing
    // tag; its rules are appended to vm_.port_forwards. A bad forward is
    // left out and the rest of the file still counts; an input that ends
    // inside it is found by the caller's next read.
    void read_port_forward() {
        int line = xp_.current_line;
        PORT_FORWARD_ELEMENT pf;
        port_refused_ = false;
        UNTAKEN_ELEMENTS untaken;
        while (true) {
            if (xp_.next_item()) return;
            if (xp_.tag_is("/port_forward")) break;
            const JOB_ELEMENT<PORT_FORWARD_ELEMENT>* e =
                xp_.current_is_tag ? find_element(PORT_FORWARD_ELEMENTS, xp_.current_tag) : nullptr;
            if (e && read_value(*e, pf)) continue;
            log_item_bare("parse_port_forward: unparsed %s\n");
            note_untaken(e ? &e->kind : nullptr, untaken, /*in_forward=*/true);
        }
        if (port_refused_) return;
        if (!pf.host_port) {
            if (!checking()) log_bare("parse_port_forward: unspecified host port\n");
            note_at(line, "<port_forward> without a host_port; the run drops it");
            return;
        }
        if (!pf.guest_port) {
            if (!checking()) log_bare("parse_port_forward: unspecified guest port\n");
            note_at(line, "<port_forward> without a guest_port; the run drops it");
            return;
        }
        append_forwards(pf, line);
    }

    // Records why the current item was not taken: a value not of its
    // element's `kind` (null for an element that is not known), an unknown
    // element, stray text or a stray closing tag. Once per element: its
    // content and closing tag arrive as further items, which belong to the
    // problem already recorded. `in_forward`: inside a <port_forward>.
    void note_untaken(const JOB_VALUE* kind, UNTAKEN_ELEMENTS& untaken, bool in_forward) {
        const char* tag = xp_.current_tag;
        const std::string inside = in_forward ? " inside <port_forward>" : "";
        // A failed value read has left current_is_tag telling what it read,
        // so a known element is told first.
        if (kind) {
            note(std::string(in_forward ? "<port_forward>: " : "") + written(tag) + " does not hold " +
                 expected_value(*kind) + "; the run ignores the element");
            untaken.open(tag);
        } else if (!xp_.current_is_tag) {
            if (!untaken.inside()) {
                note("text " + quoted(tag) + (in_forward ? inside : " outside any element") + "; the run ignores it");
            }
        } else if (tag[0] == '/') {
            if (!untaken.close(tag + 1)) {
                note("closing tag " + written(tag) + " without its start" + inside + "; the run ignores it");
            }
        } else {
            note("unknown element " + written(tag) + inside + "; the run ignores it");
            if (checking()) report_->problems.back().unknown_element = std::string(tag, strcspn(tag, "/"));
            untaken.open(tag);
        }
    }

    // A TCP port is at most 65535: a count running past it would only make
    // rules VirtualBox refuses. Beyond MAX_PORT_FORWARDS rules in the file
    // the rest are refused, reported once.
    void append_forwards(const PORT_FORWARD_ELEMENT& pf, int line) {
        for (int i = 0; i < pf.nports; i++) {
            if (pf.host_port > MAX_PORT_NUMBER - i || pf.guest_port > MAX_PORT_NUMBER - i) {
                if (!checking()) log_bare("parse_port_forward: port range beyond %d cut short\n", MAX_PORT_NUMBER);
                note_at(line, "<port_forward> range runs past port 65535; the run keeps its first " +
                                  std::to_string(i) + " rules");
                return;
            }
            if (vm_.port_forwards.size() >= MAX_PORT_FORWARDS) {
                refuse_excess_forwards(line);
                return;
            }
            PORT_FORWARD rule;
            rule.host_port = pf.host_port + i;
            rule.guest_port = pf.guest_port + i;
            rule.is_remote = pf.is_remote;
            vm_.port_forwards.push_back(rule);
        }
    }

    void refuse_excess_forwards(int line) {
        if (forwards_refused_) return;
        forwards_refused_ = true;
        const std::string max = std::to_string(MAX_PORT_FORWARDS);
        if (!checking()) {
            log_msg("parse_job_file(): more than %zu port forwarding rules; the first %zu are kept, the rest refused\n",
                    MAX_PORT_FORWARDS, MAX_PORT_FORWARDS);
        }
        note_at(line, "<port_forward> asks for more than " + max +
                          " forwarding rules in all; the run keeps the first " + max + " and refuses the rest");
    }
};

}  // namespace

const char* job_value_name(JOB_VALUE kind) {
    return kind_text(kind).name;
}

std::string job_file_path() {
    char path[JOB_PATH_LEN];
    quern_resolve_filename(JOB_FILENAME, path, sizeof(path));
    return path;
}

int read_job_file(const std::string& path, VBOX_VM& vm, JOB_FILE_REPORT* report) {
    // Only a regular file, opened without blocking: a FIFO at the name
    // would hang the start-up for good.
    FILE* f = quern_fopen_regular(path.c_str());
    if (!f) {
        if (report) {
            const char* why = errno == EINVAL ? "not a regular file" : strerror(errno);
            report->problems.push_back({0, std::string("cannot be opened (") + why +
                                               "); the run stops with ERR_FOPEN (exit status " +
                                               std::to_string(STATUS_FOPEN) + ")"});
        } else {
            log_msg("can't open job file %s\n", path.c_str());
        }
        return ERR_FOPEN;
    }
    MIOFILE mf;
    mf.init_file(f);
    XML_PARSER xp(&mf);
    int rc = ERR_XML_PARSE;
    if (xp.parse_start("vbox_job")) {
        rc = JOB_FILE_READER(xp, vm, report).read_children();
    } else if (report) {
        report->problems.push_back({0, "not a <vbox_job> document; the run stops with ERR_XML_PARSE (exit status " +
                                           std::to_string(STATUS_XML_PARSE) + ")"});
    }
    fclose(f);
    return rc;
}

int parse_job_file(VBOX_VM& vm) {
    return read_job_file(job_file_path(), vm, nullptr);
}
