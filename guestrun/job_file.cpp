// Reader of the job description; see job_file.h.

#include "guestrun/job_file.h"

#include <cstdio>

#include "guestrun/guestrun_log.h"
#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/miofile.h"
#include "lib/path_beneath.h"
#include "lib/xml_parser.h"

namespace {

// Size of the buffer the logical file name is resolved into.
const int JOB_PATH_LEN = 1024;

const long MAX_TCP_PORT = 65535;

// Names of files in the slot or in its shared directory must stay there:
// the guest writes that directory, and a name with ".." or an absolute one
// would let a trigger file send or delete any host file. A refused name is
// logged and left out, as if the element were not there.
bool name_accepted(const char* element, const std::string& value) {
    if (is_name_beneath(value)) return true;
    log_msg("parse_job_file(): refused %s '%s': a file name must be relative and without '..'\n", element,
            value.c_str());
    return false;
}

// Parses the element `element` holding a file name into `field` when the
// name is accepted. True when the element matched, accepted or not.
bool parse_file_name(XML_PARSER& xp, const char* element, std::string& field) {
    std::string text;
    if (!xp.parse_string(element, text)) return false;
    if (name_accepted(element, text)) field = text;
    return true;
}

// The same for a list of file names.
bool parse_file_name(XML_PARSER& xp, const char* element, std::vector<std::string>& list) {
    std::string name;
    if (!parse_file_name(xp, element, name)) return false;
    // An empty name is never accepted: still empty means refused.
    if (!name.empty()) list.push_back(name);
    return true;
}

// Tries every single-valued and list element of the job description on the
// parser's current tag. True when one matched and consumed its value.
bool parse_job_element(XML_PARSER& xp, VBOX_VM& vm) {
    if (xp.parse_string("vm_disk_controller_type", vm.vm_disk_controller_type)) return true;
    if (xp.parse_string("vm_disk_controller_model", vm.vm_disk_controller_model)) return true;
    if (xp.parse_string("os_name", vm.os_name)) return true;
    if (xp.parse_string("memory_size_mb", vm.memory_size_mb)) return true;
    if (xp.parse_double("job_duration", vm.job_duration)) return true;
    if (xp.parse_double("minimum_checkpoint_interval", vm.minimum_checkpoint_interval)) return true;
    if (parse_file_name(xp, "fraction_done_filename", vm.fraction_done_filename)) return true;
    if (xp.parse_bool("enable_cern_dataformat", vm.enable_cern_dataformat)) return true;
    if (xp.parse_bool("enable_network", vm.enable_network)) return true;
    if (xp.parse_bool("enable_shared_directory", vm.enable_shared_directory)) return true;
    if (xp.parse_bool("enable_floppyio", vm.enable_floppyio)) return true;
    if (xp.parse_bool("enable_cache_disk", vm.enable_cache_disk)) return true;
    if (xp.parse_bool("enable_isocontextualization", vm.enable_isocontextualization)) return true;
    if (xp.parse_bool("enable_remotedesktop", vm.enable_remotedesktop)) return true;
    if (xp.parse_int("pf_guest_port", vm.pf_guest_port)) return true;
    if (xp.parse_int("pf_host_port", vm.pf_host_port)) return true;
    if (parse_file_name(xp, "copy_to_shared", vm.copy_to_shared)) return true;
    if (parse_file_name(xp, "trickle_trigger_file", vm.trickle_trigger_files)) return true;
    if (parse_file_name(xp, "completion_trigger_file", vm.completion_trigger_file)) return true;
    return false;
}

}  // namespace

int parse_job_file(VBOX_VM& vm) {
    char path[JOB_PATH_LEN];
    quern_resolve_filename(JOB_FILENAME, path, sizeof(path));
    FILE* f = quern_fopen(path, "r");
    if (!f) {
        log_msg("can't open job file %s\n", path);
        return ERR_FOPEN;
    }
    MIOFILE mf;
    mf.init_file(f);
    XML_PARSER xp(&mf);
    if (!xp.parse_start("vbox_job")) {
        fclose(f);
        return ERR_XML_PARSE;
    }
    while (!xp.next_item()) {
        if (!xp.current_is_tag) {
            log_msg("parse_job_file(): unexpected text %s\n", xp.current_tag);
            continue;
        }
        if (xp.tag_is("/vbox_job")) {
            fclose(f);
            return 0;
        }
        if (parse_job_element(xp, vm)) continue;
        if (xp.tag_is("port_forward")) {
            // A bad forward is logged by the reader and skipped; the rest of
            // the file still counts.
            parse_port_forward(xp, vm);
            continue;
        }
        log_msg("parse_job_file(): unexpected tag %s\n", xp.current_tag);
    }
    // The input ended, or an item overflowed the parser, before </vbox_job>.
    fclose(f);
    return ERR_XML_PARSE;
}

int parse_port_forward(XML_PARSER& xp, VBOX_VM& vm) {
    int host_port = 0;
    int guest_port = 0;
    int nports = 1;
    bool is_remote = false;
    while (true) {
        if (xp.next_item()) return ERR_XML_PARSE;
        if (xp.tag_is("/port_forward")) break;
        if (xp.parse_bool("is_remote", is_remote)) continue;
        if (xp.parse_int("host_port", host_port)) continue;
        if (xp.parse_int("guest_port", guest_port)) continue;
        if (xp.parse_int("nports", nports)) continue;
        log_bare("parse_port_forward: unparsed %s\n", xp.current_tag);
    }
    if (!host_port) {
        log_bare("parse_port_forward: unspecified host port\n");
        return ERR_XML_PARSE;
    }
    if (!guest_port) {
        log_bare("parse_port_forward: unspecified guest port\n");
        return ERR_XML_PARSE;
    }
    // A TCP port is at most 65535: a count running past it would only make
    // rules VirtualBox refuses (and a huge count would exhaust memory).
    for (int i = 0; i < nports; i++) {
        if (static_cast<long>(host_port) + i > MAX_TCP_PORT || static_cast<long>(guest_port) + i > MAX_TCP_PORT) {
            log_bare("parse_port_forward: port range beyond %ld cut short\n", MAX_TCP_PORT);
            break;
        }
        PORT_FORWARD pf;
        pf.host_port = host_port + i;
        pf.guest_port = guest_port + i;
        pf.is_remote = is_remote;
        vm.port_forwards.push_back(pf);
    }
    return 0;
}
