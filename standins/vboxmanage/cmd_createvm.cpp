// createvm: a new machine folder and settings file, registered on request.
#include "standins/vboxmanage/command_util.h"
#include "standins/vboxmanage/commands.h"
#include "standins/vboxmanage/store.h"

namespace vbox {

static void default_settings(MACHINE& m) {
    const char* defaults[][2] = {
        {"cpus", "1"},
        {"memory", "128"},
        {"acpi", "on"},
        {"ioapic", "on"},
        {"hwvirtex", "on"},
        {"nic1", "none"},
        {"cableconnected1", "on"},
        {"natdnsproxy1", "off"},
        {"cpuexecutioncap", "100"},
        {"vrde", "off"},
        {"usb", "off"},
        {"audio", "none"},
        {"clipboard", "disabled"},
        {"draganddrop", "disabled"},
        {"boot1", "floppy"},
        {"boot2", "dvd"},
        {"boot3", "disk"},
        {"boot4", "none"},
        {"description", ""},
    };
    for (auto& d : defaults) m.settings[d[0]] = d[1];
}

void cmd_createvm(INVOCATION& c) {
    std::string name, base, ostype = "Other", uuid;
    bool do_register = false;
    for (size_t i = 0; i < c.args.size(); i++) {
        const std::string& a = c.args[i];
        bool has_value = i + 1 < c.args.size();
        if (a == "--name" && has_value)
            name = c.args[++i];
        else if (a == "--basefolder" && has_value)
            base = c.args[++i];
        else if (a == "--ostype" && has_value)
            ostype = c.args[++i];
        else if (a == "--uuid" && has_value)
            uuid = c.args[++i];
        else if (a == "--register")
            do_register = true;
        else
            return report_syntax(c, "Invalid parameter '" + a + "'");
    }
    if (name.empty()) return report_syntax(c, "Parameter --name is required");
    if (name.find('/') != std::string::npos || !storable(c, "name", name)) {
        if (c.rc == 0) report_syntax(c, "Invalid machine name '" + name + "'");
        return;
    }
    if (ostype.empty()) return report_syntax(c, "Invalid guest OS type ''");
    if (base.empty()) base = c.home + "/Machines";
    base = absolute(base);
    if (!storable(c, "path", base)) return;

    STATE_LOCK lock(c.home);
    REGISTRY reg = load_registry(c.home);
    forget_inaccessible(reg, name);
    MACHINE m;
    m.cfg_path = base + "/" + name + "/" + name + ".vbox";
    if (file_exists(m.cfg_path)) {
        return report_error(c, VBOX_E_FILE_ERROR, "Machine settings file '" + m.cfg_path + "' already exists",
                            "MachineWrap", "IMachine");
    }
    if (do_register && reg.find_machine(name)) {
        return report_error(c, VBOX_E_OBJECT_IN_USE, "A machine named '" + name + "' is already registered",
                            "VirtualBoxWrap", "IVirtualBox");
    }
    m.uuid = uuid.empty() ? make_uuid() : uuid;
    m.name = name;
    m.ostype = ostype;
    m.state_since = now_seconds();
    default_settings(m);
    if (!make_dirs(m.folder()) || !save_machine(m)) {
        return report_error(c, VBOX_E_FILE_ERROR, "Could not create the machine settings file '" + m.cfg_path + "'",
                            "MachineWrap", "IMachine");
    }
    if (reg.service_started == 0) reg.service_started = now_seconds();
    if (do_register) {
        reg.machines.push_back({m.uuid, m.name, m.cfg_path});
        store(c, reg);
        if (c.rc != 0) return;
        svc_log(c.home, reg,
                format("Registered machine '%s' {%s} (%s)", name.c_str(), m.uuid.c_str(), m.cfg_path.c_str()));
        c.out += "Virtual machine '" + name + "' is created and registered.\n";
    } else {
        c.out += "Virtual machine '" + name + "' is created.\n";
    }
    c.out += "UUID: " + m.uuid + "\nSettings file: '" + m.cfg_path + "'\n";
}

}  // namespace vbox
