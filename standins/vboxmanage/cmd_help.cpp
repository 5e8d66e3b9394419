// help [SUBCOMMAND]: the usage text of one subcommand, or of all of them.
#include "standins/vboxmanage/commands.h"

namespace vbox {

void cmd_help(INVOCATION& c) {
    if (c.args.size() > 1) return report_syntax(c, "Too many parameters");
    if (!c.args.empty()) {
        const COMMAND_ENTRY* e = find_command(c.args[0]);
        if (!e || !e->syntax) return report_syntax(c, "Invalid command '" + c.args[0] + "'");
    }
    if (!c.quiet) c.out += logo();
    c.out += usage_of(c.args.empty() ? "" : c.args[0]);
}

}  // namespace vbox
