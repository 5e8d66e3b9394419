// Command-line parsing of quern-client: what a person may type wrong, and
// what the parsed record holds for the forms that are right.
#include "standins/client/client_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

int parse(std::vector<const char*> args, CLIENT_OPTIONS& opt, std::string& error) {
    args.insert(args.begin(), "quern-client");
    return parse_client_args(static_cast<int>(args.size()), args.data(), opt, error);
}

struct BAD_LINE {
    std::vector<const char*> args;
    const char* message;  // part of the one-line error
};

TEST(ClientOptions, BadCommandLinesGiveOneClearMessage) {
    const BAD_LINE cases[] = {
        {{"--bogus", "--", "app"}, "unknown option --bogus"},
        {{"--slot-dir"}, "--slot-dir needs a value"},
        {{"--slot-dir", "s"}, "no application given"},
        {{"stray", "--", "app"}, "unexpected argument 'stray'"},
        {{"--quiet=1", "--", "app"}, "--quiet takes no value"},
        {{"--ncpus", "many", "--", "app"}, "--ncpus wants a number"},
        {{"--cpu-usage-limit", "150", "--", "app"}, "from 0 to 100"},
        {{"--restarts", "-1", "--", "app"}, "--restarts wants an integer"},
        {{"--slot", "1x", "--", "app"}, "--slot wants an integer"},
        {{"--file", "disk.vdi", "--", "app"}, "need --project-dir"},
        {{"--project-dir", "p", "--file", "../etc/passwd", "--", "app"}, "inside the project directory"},
        {{"--project-dir", "p", "--file", "/etc/passwd", "--", "app"}, "inside the project directory"},
        {{"--project-dir", "p", "--file", "a=sub/b", "--", "app"}, "not a plain file name"},
        {{"--project-dir", "p", "--link", "a=..", "--", "app"}, "not a plain file name"},
        {{"--project-dir", "p", "--file", "a", "--link", "x/a", "--", "app"}, "two task files named 'a'"},
        {{"--at", "5", "--", "app"}, "SECONDS:ACTION"},
        {{"--at", "soon:quit", "--", "app"}, "not a time"},
        {{"--at", "-1:quit", "--", "app"}, "not a time"},
        {{"--at", "3:explode", "--", "app"}, "unknown action 'explode'"},
        {{"--at", "3:quit:ncpus=2", "--", "app"}, "only reread takes settings"},
        {{"--at", "3:reread:color=red", "--", "app"}, "NAME=VALUE"},
        {{"--at", "3:reread:ncpus", "--", "app"}, "NAME=VALUE"},
        {{"--client-version", "7.5", "--", "app"}, "MAJOR.MINOR.RELEASE"},
        {{"--client-pid", "me", "--", "app"}, "--client-pid"},
        {{"--shm-key", "0", "--", "app"}, "--shm-key"},
        {{"--upload-status", "ok", "--", "app"}, "--upload-status"},
        {{"--events", "", "--", "app"}, "non-empty value"},
    };
    for (const BAD_LINE& c : cases) {
        CLIENT_OPTIONS opt;
        std::string error;
        EXPECT_EQ(parse(c.args, opt, error), -1) << c.message;
        EXPECT_NE(error.find(c.message), std::string::npos) << "got: " << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
}

TEST(ClientOptions, ValuesReachTheirFields) {
    CLIENT_OPTIONS opt;
    std::string error;
    ASSERT_EQ(parse({"--slot-dir=s3",
                     "--slot",
                     "3",
                     "--ncpus",
                     "2.5",
                     "--client-version",
                     "8.0.2",
                     "--client-pid",
                     "self",
                     "--shm-key",
                     "0x1234",
                     "--vbox-window",
                     "--project-dir",
                     "proj",
                     "--file",
                     "job.xml=vbox_job.xml",
                     "--link",
                     "img/disk.vdi",
                     "--restarts",
                     "2",
                     "--",
                     "app",
                     "--duration",
                     "3"},
                    opt, error),
              0)
        << error;
    EXPECT_EQ(opt.slot_dir, "s3");
    EXPECT_EQ(opt.slot, 3);
    EXPECT_DOUBLE_EQ(opt.ncpus, 2.5);
    EXPECT_EQ(opt.major_version, 8);
    EXPECT_EQ(opt.minor_version, 0);
    EXPECT_EQ(opt.release, 2);
    EXPECT_TRUE(opt.client_pid_self);
    EXPECT_EQ(opt.shm_key, 0x1234);
    EXPECT_TRUE(opt.vbox_window);
    EXPECT_EQ(opt.restarts, 2);
    ASSERT_EQ(opt.files.size(), 2u);
    EXPECT_EQ(opt.files[0].source, "job.xml");
    EXPECT_EQ(opt.files[0].logical, "vbox_job.xml");
    EXPECT_FALSE(opt.files[0].link);
    EXPECT_EQ(opt.files[1].source, "img/disk.vdi");
    EXPECT_EQ(opt.files[1].logical, "disk.vdi");
    EXPECT_TRUE(opt.files[1].link);
    // Everything after "--" belongs to the application, options included.
    EXPECT_EQ(opt.app_argv, (std::vector<std::string>{"app", "--duration", "3"}));
}

TEST(ClientOptions, DefaultsSuitAHeartbeatClientWithMappedMemory) {
    CLIENT_OPTIONS opt;
    std::string error;
    ASSERT_EQ(parse({"--", "app"}, opt, error), 0);
    EXPECT_EQ(opt.shm_key, -1);
    EXPECT_EQ(opt.client_pid, 0);
    EXPECT_FALSE(opt.client_pid_self);
    EXPECT_EQ(opt.restarts, 0);
    EXPECT_LT(opt.restart_delay, 0);  // the marker's delay
    EXPECT_DOUBLE_EQ(opt.cpu_usage_limit, 100);
}

TEST(ClientOptions, ScriptedActionsAreSortedAndCarryRereadChanges) {
    CLIENT_OPTIONS opt;
    std::string error;
    ASSERT_EQ(
        parse({"--at", "9:resume", "--at", "2.5:suspend", "--at", "4:reread:cpu_usage_limit=50,ncpus=2", "--", "app"},
              opt, error),
        0)
        << error;
    ASSERT_EQ(opt.actions.size(), 3u);
    EXPECT_EQ(opt.actions[0].kind, ACTION_SUSPEND);
    EXPECT_DOUBLE_EQ(opt.actions[0].at, 2.5);
    EXPECT_EQ(opt.actions[1].kind, ACTION_REREAD);
    ASSERT_EQ(opt.actions[1].changes.size(), 2u);
    EXPECT_EQ(opt.actions[1].changes[0].name, "cpu_usage_limit");
    EXPECT_DOUBLE_EQ(opt.actions[1].changes[0].value, 50);
    EXPECT_EQ(opt.actions[1].changes[1].name, "ncpus");
    EXPECT_EQ(opt.actions[2].kind, ACTION_RESUME);
    for (const SCRIPTED_ACTION& a : opt.actions) EXPECT_FALSE(a.done);
}

TEST(ClientOptions, HelpNeedsNoApplication) {
    CLIENT_OPTIONS opt;
    std::string error;
    ASSERT_EQ(parse({"--help"}, opt, error), 0);
    EXPECT_TRUE(opt.help);
    // Every action name the parser accepts is in the help text.
    for (CLIENT_ACTION_KIND k : {ACTION_SUSPEND, ACTION_RESUME, ACTION_QUIT, ACTION_ABORT, ACTION_REREAD,
                                 ACTION_NETWORK_OFF, ACTION_NETWORK_ON, ACTION_STOP_HEARTBEAT}) {
        EXPECT_NE(std::string(client_usage()).find(action_name(k)), std::string::npos) << action_name(k);
    }
}

}  // namespace
