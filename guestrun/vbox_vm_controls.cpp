// VBOX_VM: network cable, traffic counters, CPU time, CPU and bandwidth
// limits, the extension-pack test and the floppy channel.

#include "guestrun/vbox_vm.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "guestrun/guestrun_log.h"
#include "guestrun/shell_command.h"
#include "guestrun/vbox_output.h"
#include "lib/error_numbers.h"
#include "lib/floppyio.h"
#include "lib/procinfo.h"

namespace {

// Every counter in the statistics output carries its value as c="<value>".
const char* const COUNTER_MARK = "c=\"";

// The extension pack with the remote desktop: its names (up to VirtualBox
// 7.0, and from 7.1 on), and the lines of "list extpacks" that begin a pack
// and name its remote desktop module.
const char* const EXTPACK_NAMES[] = {"Oracle VM VirtualBox Extension Pack", "Oracle VirtualBox Extension Pack"};
const char* const PACK_LINE = "Pack no. ";
const char* const VRDE_MODULE_LINE = "VRDE Module:";
const char* const VRDE_MODULE = "VBoxVRDP";

// Sum of the values after every counter mark; a value that is not a number
// adds 0.
double sum_counters(const std::string& output) {
    double total = 0;
    const size_t mark_len = strlen(COUNTER_MARK);
    for (size_t pos = output.find(COUNTER_MARK); pos != std::string::npos;
         pos = output.find(COUNTER_MARK, pos + mark_len)) {
        size_t begin = pos + mark_len;
        size_t end = output.find('"', begin);
        std::string value = output.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        total += atof(value.c_str());
    }
    return total;
}

// Sums one byte counter over all devices of the VM; `total_bytes` is set
// only when the query succeeded.
int query_network_bytes(VBOX_VM& vm, const char* counter, const char* item, double& total_bytes) {
    std::string command =
        shell_command("debugvm \"{}\" statistics --pattern \"/Devices/*/{}\" ", {vm.vm_name, counter});
    std::string output;
    int retval = vm.vbm_popen(command, output, item, /*log_error=*/true, /*retry_failures=*/true, VBM_DEFAULT_TIMEOUT,
                              /*log_trace=*/true);
    if (retval) return retval;
    total_bytes = sum_counters(output);
    return 0;
}

// "list extpacks" names a pack that serves the remote desktop: Oracle's
// pack, under its name up to 7.0 or the one it has carried since 7.1, with
// the remote desktop module in its own "VRDE Module:" line. From 7.2.6 on
// the server is part of VirtualBox itself and the pack's line is empty
// (`empty_module_serves`): the pack then stands for it as before. Whether
// the server could be loaded after all, VBox.log tells
// (remote_desktop_unavailable()).
bool lists_remote_desktop_pack(const std::string& listing, bool empty_module_serves) {
    bool oracle_pack = false;
    for (const std::string& line : output_lines(listing)) {
        if (line_starts_with(line, PACK_LINE)) {
            std::string name = line_value(line);
            oracle_pack = false;
            for (const char* known : EXTPACK_NAMES) oracle_pack = oracle_pack || name == known;
        } else if (oracle_pack && line_starts_with(line, VRDE_MODULE_LINE)) {
            std::string module = line_value(line);
            if (module == VRDE_MODULE || (module.empty() && empty_module_serves)) return true;
        }
    }
    return false;
}

}  // namespace

int VBOX_VM::set_network_access(bool cable_connected) {
    const char* const link_state = cable_connected ? "on" : "off";
    const char* item;
    if (cable_connected) {
        log_msg("Enabling network access for VM.\n");
        item = "enable network";
    } else {
        log_msg("Disabling network access for VM.\n");
        item = "disable network";
    }
    // A running machine holds the write lock on its settings, so modifyvm
    // is refused there; its cable is switched through its session instead.
    std::string command = online ? shell_command("controlvm \"{}\" setlinkstate1 {} ", {vm_name, link_state})
                                 : shell_command("modifyvm \"{}\" --cableconnected1 {} ", {vm_name, link_state});
    std::string output;
    int retval = vbm_popen(command, output, item, /*log_error=*/true, /*retry_failures=*/true, VBM_DEFAULT_TIMEOUT,
                           /*log_trace=*/true);
    // The flag tells what VirtualBox did, so a refused change is tried
    // again the next time the supervisor compares it with the client's wish.
    if (retval == 0) network_suspended = !cable_connected;
    return retval;
}

bool VBOX_VM::is_extpack_installed() {
    std::string command = "list extpacks";
    std::string output;
    int retval = vbm_popen(command, output, "extpack detection", /*log_error=*/false, /*retry_failures=*/false,
                           VBM_DEFAULT_TIMEOUT, /*log_trace=*/true);
    return retval == 0 && lists_remote_desktop_pack(output, is_virtualbox_version_newer(7, 2, 5));
}

int VBOX_VM::get_vm_network_bytes_sent(double& total_bytes) {
    return query_network_bytes(*this, "TransmitBytes", "get bytes sent", total_bytes);
}

int VBOX_VM::get_vm_network_bytes_received(double& total_bytes) {
    return query_network_bytes(*this, "ReceiveBytes", "get bytes received", total_bytes);
}

double VBOX_VM::get_vm_cpu_time() {
    // Until the VM process is known there is nothing to measure; pid 0
    // must not be taken for a process tree.
    if (vm_pid <= 0) return current_cpu_time;
    // Processes of the tree come and go; the figure reported never drops.
    double cpu_time = process_tree_cpu_time(vm_pid);
    if (cpu_time > current_cpu_time) current_cpu_time = cpu_time;
    return current_cpu_time;
}

int VBOX_VM::set_cpu_usage(int percent) {
    log_msg("Setting CPU throttle for VM. (%d%%)\n", percent);
    std::string command = shell_command("controlvm \"{}\" cpuexecutioncap {} ", {vm_name, std::to_string(percent)});
    std::string output;
    return vbm_popen(command, output, "CPU throttle", /*log_error=*/true, /*retry_failures=*/true, VBM_DEFAULT_TIMEOUT,
                     /*log_trace=*/true);
}

int VBOX_VM::set_network_usage(int kilobytes) {
    if (kilobytes) {
        log_msg("Setting network throttle for VM. (%dKB)\n", kilobytes);
    } else {
        log_msg("Setting network throttle for VM. (1024GB)\n");
    }
    std::string command, output;
    const char* item;
    // Bandwidth groups exist only after 4.2.0; older versions limit the NIC.
    if (is_virtualbox_version_newer(4, 2, 0)) {
        if (kilobytes) {
            command = shell_command("bandwidthctl \"{}\" set \"{}_net\" --limit {}K ",
                                    {vm_name, vm_name, std::to_string(kilobytes)});
            item = "network throttle (set)";
        } else {
            command = shell_command("bandwidthctl \"{}\" set \"{}_net\" --limit 1024G ", {vm_name, vm_name});
            item = "network throttle (set default value)";
        }
    } else if (online) {
        // The card's speed is a setting of the machine, which a running
        // machine does not let modifyvm change, and there is no controlvm
        // form of it: nothing to issue that VirtualBox would accept.
        log_msg("Network throttle not changed: VirtualBox %s cannot set the network card's speed of a running VM.\n",
                vbox_version.c_str());
        return ERR_NOT_IMPLEMENTED;
    } else {
        command = shell_command("modifyvm \"{}\" --nicspeed1 {} ", {vm_name, std::to_string(kilobytes)});
        item = "network throttle";
    }
    return vbm_popen(command, output, item, /*log_error=*/true, /*retry_failures=*/true, VBM_DEFAULT_TIMEOUT,
                     /*log_trace=*/true);
}

int VBOX_VM::write_floppy(const std::string& floppy_text) {
    if (!enable_floppyio || !floppy) return 1;
    // The channel reports its own failures in its error fields.
    floppy->send(floppy_text);
    return 0;
}

int VBOX_VM::read_floppy(std::string& floppy_text) {
    if (!enable_floppyio || !floppy) return 1;
    floppy_text = floppy->receive();
    return 0;
}
