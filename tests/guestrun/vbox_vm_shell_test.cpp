// Command lines built from templates: ordinary values come out byte for
// byte, hostile ones reach VBoxManage as one literal argument each.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "guestrun/shell_command.h"
#include "guestrun/vbox_vm.h"
#include "tests/guestrun/fakes/fake_vboxmanage.h"

using fake_vbox::FakeVBoxManage;
using fake_vbox::SlotDir;

namespace {

TEST(ShellCommandTest, TemplatesExpand) {
    struct Case {
        const char* format;
        std::vector<std::string> values;
        std::string expected;
    };
    const std::vector<Case> cases = {
        // Ordinary values: exactly the template's text.
        {"modifyvm \"{}\" --memory {} ",
         {"quern_0123456789abcdef", "2048"},
         "modifyvm \"quern_0123456789abcdef\" --memory 2048 "},
        {"storageattach \"{}\" --medium \"{}/{}\" ",
         {"vm", "/var/lib/quern/slots/3", "vm_image.vdi"},
         "storageattach \"vm\" --medium \"/var/lib/quern/slots/3/vm_image.vdi\" "},
        {"--natpf1 \"{}\" ", {"guestrun,tcp,127.0.0.1,5000,,22"}, "--natpf1 \"guestrun,tcp,127.0.0.1,5000,,22\" "},
        {"--limit {}K ", {"512"}, "--limit 512K "},
        {"--ostype \"{}\" ", {"Linux26_64"}, "--ostype \"Linux26_64\" "},
        // Inside double quotes only $ ` " \ are special.
        {"\"{}\"", {"a$b`c\"d\\e 'f' ;g"}, "\"a\\$b\\`c\\\"d\\\\e 'f' ;g\""},
        // Outside quotes anything but a plain word is single-quoted.
        {"--cpus {} ", {"2; rm -rf /"}, "--cpus '2; rm -rf /' "},
        {"--cpus {} ", {"it's"}, "--cpus 'it'\\''s' "},
        {"--cpus {} ", {""}, "--cpus '' "},
        {"--x {} ", {"a=b,c:d@e%f+g/h.i_j-k"}, "--x a=b,c:d@e%f+g/h.i_j-k "},
        // Placeholders and values that do not pair up.
        {"a {} b {}", {"1"}, "a 1 b "},
        {"a {}", {"1", "2"}, "a 1"},
        {"no placeholders ", {}, "no placeholders "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        std::string got;
        switch (c.values.size()) {
            case 0:
                got = shell_command(c.format, {});
                break;
            case 1:
                got = shell_command(c.format, {c.values[0]});
                break;
            case 2:
                got = shell_command(c.format, {c.values[0], c.values[1]});
                break;
            default:
                got = shell_command(c.format, {c.values[0], c.values[1], c.values[2]});
                break;
        }
        EXPECT_EQ(c.expected, got);
    }
}

// Every hostile value is received by the tool as exactly the argument the
// template meant, quoted or not, and no command of it is run.
TEST(ShellCommandTest, HostileValuesArriveAsOneLiteralArgument) {
    SlotDir slot;
    FakeVBoxManage fake(slot.path());
    const std::vector<std::string> values = {
        "plain",
        "with \"quotes\"",
        "$(touch pwned_dollar)",
        "`touch pwned_backtick`",
        "back\\slash\\",
        "semi; touch pwned_semi",
        "new\nline",
        "single 'quote'",
        "$HOME and ${PATH}",
        "star * and ?",
        "",
    };
    VBOX_VM vm;
    for (const std::string& v : values) {
        SCOPED_TRACE(v);
        std::string command = shell_command("modifyvm \"{}\" --description {} --x=\"{}\"", {v, v, v});
        std::string output;
        vm.vbm_popen(command, output, "escape", false, false, 45, false);
        std::vector<std::string> expected = {"-q", "modifyvm", v, "--description", v, "--x=" + v};
        EXPECT_EQ(expected, fake.calls().back());
    }
    for (const char* f : {"pwned_dollar", "pwned_backtick", "pwned_semi"}) {
        EXPECT_FALSE(std::filesystem::exists(slot.file(f))) << f;
    }
}

}  // namespace
