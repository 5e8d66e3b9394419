// VBOX_VM: network cable, traffic counters, CPU time, CPU and bandwidth
// limits, the extension-pack test and the floppy channel.

#include "guestrun/vbox_vm.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "guestrun/floppyio.h"
#include "guestrun/guestrun_log.h"
#include "guestrun/shell_command.h"
#include "lib/procinfo.h"

namespace {

// Every counter in the statistics output carries its value as c="<value>".
const char* const COUNTER_MARK = "c=\"";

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
    int retval = vm.vbm_popen(command, output, item, true, true, VBM_DEFAULT_TIMEOUT, true);
    if (retval) return retval;
    total_bytes = sum_counters(output);
    return 0;
}

}  // namespace

int VBOX_VM::set_network_access(bool cable_connected) {
    // The wanted state is recorded whatever VirtualBox makes of it.
    network_suspended = !cable_connected;
    std::string command, output;
    const char* item;
    if (cable_connected) {
        log_msg("Enabling network access for VM.\n");
        command = shell_command("modifyvm \"{}\" --cableconnected1 on ", {vm_name});
        item = "enable network";
    } else {
        log_msg("Disabling network access for VM.\n");
        command = shell_command("modifyvm \"{}\" --cableconnected1 off ", {vm_name});
        item = "disable network";
    }
    return vbm_popen(command, output, item, true, true, VBM_DEFAULT_TIMEOUT, true);
}

bool VBOX_VM::is_extpack_installed() {
    std::string command = "list extpacks";
    std::string output;
    int retval = vbm_popen(command, output, "extpack detection", false, false, VBM_DEFAULT_TIMEOUT, true);
    return retval == 0 && output.find("Oracle VM VirtualBox Extension Pack") != std::string::npos &&
           output.find("VBoxVRDP") != std::string::npos;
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
    return vbm_popen(command, output, "CPU throttle", true, true, VBM_DEFAULT_TIMEOUT, true);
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
    } else {
        command = shell_command("modifyvm \"{}\" --nicspeed1 {} ", {vm_name, std::to_string(kilobytes)});
        item = "network throttle";
    }
    return vbm_popen(command, output, item, true, true, VBM_DEFAULT_TIMEOUT, true);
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
