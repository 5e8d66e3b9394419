// createvm: a new machine folder and settings file, registered on request.
#include "standins/vboxmanage/command_util.h"
#include "standins/vboxmanage/commands.h"
#include "standins/vboxmanage/machine_edit.h"
#include "standins/vboxmanage/store.h"

namespace vbox {

// Creates a machine on disk and, when asked, enters it in the registry. cmd_createvm first turns
// the words into a CREATEVM_ARGS, then gives a MACHINE its identity, state time and the default
// settings, and writes it as a settings file in its own folder. Registration comes last, so an
// entry is added only after its settings file has been saved. Each refusal returns before the
// success text goes to c.out.
static void default_settings(MACHINE& m) {
    // Numbers are kept as text too; showvminfo prints memory with MB after it. While nic1 is none,
    // debugvm lists no adapter counters.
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

// The words of one createvm.
struct CREATEVM_ARGS {
    std::string name;
    std::string base;  // the folder the machine folder goes in, absolute
    std::string ostype = "Other";
    std::string uuid;  // empty: a new one
    bool do_register = false;
};

// False when the words are refused (the answer is given).
static bool read_createvm_args(INVOCATION& c, CREATEVM_ARGS& a) {
    for (size_t i = 0; i < c.args.size(); i++) {
        const std::string& w = c.args[i];
        bool has_value = i + 1 < c.args.size();
        // A value option in last place falls through to bad_word: for a closing --name, i + 1
        // equals the size, so has_value is false.
        if (w == "--name" && has_value)
            a.name = c.args[++i];
        else if (w == "--basefolder" && has_value)
            a.base = c.args[++i];
        else if (w == "--ostype" && has_value)
            a.ostype = c.args[++i];
        else if (w == "--uuid" && has_value)
            a.uuid = c.args[++i];
        else if (w == "--register")
            a.do_register = true;
        else
            return bad_word(c, w, has_value);
    }
    if (a.name.empty()) return refuse(c, "Parameter --name is required");
    if (a.name.find('/') != std::string::npos || !storable(c, "name", a.name)) {
        // The general message is held back once c.rejected is set, so one bad name does not get
        // two answers.
        if (!c.rejected) report_syntax(c, "Invalid machine name '" + a.name + "'");
        return false;
    }
    if (a.ostype.empty()) return refuse(c, "Invalid guest OS type ''");
    if (a.base.empty()) a.base = c.home + "/Machines";
    // Resolved before the storable check, so that what is checked is the very path cfg_path is
    // built from.
    a.base = absolute(a.base);
    return storable(c, "path", a.base);
}

std::string syntax_createvm() {
    return syntax_text("createvm", {"--name <name>", "[--ostype <ostype>]", "[--register]", "[--basefolder <path>]",
                                    "[--uuid <uuid>]"});
}

void cmd_createvm(INVOCATION& c) {
    CREATEVM_ARGS a;
    if (!read_createvm_args(c, a)) return;

    REGISTRY_EDIT edit(c);
    REGISTRY& reg = edit.registry();
    forget_inaccessible(reg, a.name);
    MACHINE m;
    // Base /vm and name web give /vm/web/web.vbox, which is why a name may not contain a slash.
    m.cfg_path = a.base + "/" + a.name + "/" + a.name + ".vbox";
    if (file_exists(m.cfg_path)) {
        return report_error(c, VBOX_E_FILE_ERROR, "Machine settings file '" + m.cfg_path + "' already exists",
                            "MachineWrap", "IMachine");
    }
    // Only registration needs a free name; without --register a name already in the registry is
    // accepted.
    if (a.do_register && reg.find_machine(a.name)) {
        return report_error(c, VBOX_E_OBJECT_IN_USE, "A machine named '" + a.name + "' is already registered",
                            "VirtualBoxWrap", "IVirtualBox");
    }
    m.uuid = a.uuid.empty() ? make_uuid() : a.uuid;
    m.name = a.name;
    m.ostype = a.ostype;
    m.state_since = now_seconds();
    default_settings(m);
    // The folder must exist before the file can be written; if make_dirs fails, save_machine is
    // not tried.
    if (!make_dirs(m.folder()) || !save_machine(m)) {
        return report_error(c, VBOX_E_FILE_ERROR, "Could not create the machine settings file '" + m.cfg_path + "'",
                            "MachineWrap", "IMachine");
    }
    // Zero means not set yet, so a later createvm keeps the time already there.
    if (reg.service_started == 0) reg.service_started = now_seconds();
    if (a.do_register) {
        reg.machines.push_back({m.uuid, m.name, m.cfg_path});
        if (!edit.commit_registry()) return;
        edit.log_service(
            format("Registered machine '%s' {%s} (%s)", m.name.c_str(), m.uuid.c_str(), m.cfg_path.c_str()));
        c.out += "Virtual machine '" + m.name + "' is created and registered.\n";
    } else {
        c.out += "Virtual machine '" + m.name + "' is created.\n";
    }
    c.out += "UUID: " + m.uuid + "\nSettings file: '" + m.cfg_path + "'\n";
}

}  // namespace vbox
