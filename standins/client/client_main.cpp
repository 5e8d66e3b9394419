// quern-client: runs one task in a slot directory as the QUERN client
// would. See README.md for the command line.
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <random>
#include <string>

#include "lib/version.h"
#include "standins/client/client_options.h"
#include "standins/client/client_shm.h"
#include "standins/client/display.h"
#include "standins/client/event_log.h"
#include "standins/client/slot.h"
#include "standins/client/task.h"

namespace {

// Prints to standard error, so standard output keeps only what the display writes, and hands
// `code` back so that main can end with `return fail(...)`.
int fail(int code, const std::string& message) {
    fprintf(stderr, "quern-client: error: %s\n", message.c_str());
    return code;
}

}  // namespace

// The setup steps run in order of dependency, and the first failure ends the run: options, program
// lookup, events file, slot, shared memory. TASK_RUNNER starts only when all of them have
// succeeded, and its result becomes the exit status.
int main(int argc, char** argv) {
    CLIENT_OPTIONS opt;
    std::string error;
    if (parse_client_args(argc, argv, opt, error)) return fail(CLIENT_EXIT_USAGE, error);
    if (opt.help) {
        fputs(client_usage(), stdout);
        return 0;
    }
    if (opt.version) {
        printf("quern-client %s\n", QUERN_VERSION_STRING);
        return 0;
    }

    // Done after parsing because the name contains the slot number, which --slot may set anywhere
    // on the command line. Time, process id and a random number keep the names of separate runs
    // apart.
    if (opt.result_name.empty()) {
        timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        std::random_device random;
        opt.result_name = default_result_name(opt.slot, now.tv_sec + now.tv_nsec / 1e9, static_cast<int>(getpid()),
                                              static_cast<unsigned>(random()));
    }
    for (const std::string& w : task_file_warnings(opt)) fprintf(stderr, "quern-client: warning: %s\n", w.c_str());

    // Checks that need no slot come first, so a bad command line creates
    // nothing.
    std::string program;
    if (!find_program(opt.app_argv[0], program)) {
        return fail(CLIENT_EXIT_SETUP, "cannot start " + opt.app_argv[0] + ": no such executable program");
    }
    EVENT_LOG log;
    // Without --events the log is never opened, yet the write() and now() calls below are made all
    // the same.
    if (!opt.events_file.empty() && log.open(opt.events_file)) {
        return fail(CLIENT_EXIT_SETUP, "cannot create the events file " + opt.events_file);
    }

    SLOT slot;
    if (prepare_slot(opt, slot, error)) return fail(CLIENT_EXIT_SETUP, error);
    JSON_LINE prepared("slot_prepared");
    std::string files = "[";
    for (size_t i = 0; i < slot.prepared.size(); i++) {
        // The comma goes before every entry but the first: files a and b give ["a","b"], no files
        // give []. The result is already JSON, hence add_raw below.
        files += (i ? ",\"" : "\"") + json_escape(slot.prepared[i]) + "\"";
    }
    files += "]";
    prepared.add("dir", slot.dir)
        .add("result_name", slot.aid.result_name)
        .add_raw("files", files)
        .add("init_data", slot.init_data_generated ? "written" : "given")
        .add("client_pid", slot.aid.client_pid)
        .add("shm_key", slot.aid.shm_key);
    log.write(prepared);

    CLIENT_SHM shm;
    if (shm.create(slot.dir, slot.aid.shm_key, error)) return fail(CLIENT_EXIT_SETUP, error);
    log.write(JSON_LINE("shmem_created")
                  .add("kind", shm.key == -1 ? "mmap" : "sysv")
                  .add("key", shm.key)
                  .add("path", shm.mmap_path));

    DISPLAY display(isatty(STDOUT_FILENO) != 0, opt.quiet);
    display.event(log.now(), "task " + std::string(slot.aid.result_name) + " in " + slot.dir);
    TASK_RUNNER runner(opt, slot, shm, log, display);
    int code = runner.run();
    // What was removed, told before destroy() forgets it.
    JSON_LINE removed("shmem_removed");
    removed.add("kind", shm.key == -1 ? "mmap" : "sysv").add("key", shm.key).add("path", shm.mmap_path);
    shm.destroy();
    // Written after destroy(), so the event follows the removal it reports.
    log.write(removed);
    return code;
}
