// Texts of the error codes and of the client's status enumerations.
#include "lib/error_numbers.h"

#include <stdio.h>

namespace {

// Texts for the codes that have one; null for every other value.
const char* error_text(int code) {
    // Labels must be distinct, so a new code whose number is already in use, HTTP statuses
    // included, fails to compile. Every text is a string literal: it lives as long as the program
    // and callers need not copy or free it.
    switch (code) {
        case 0:
            return "Success";
        // Texts such as this name the call that failed, not why. A caller that wants the system's
        // reason has to log errno as well, before another call changes it.
        case ERR_SELECT:
            return "select() failed";
        case ERR_MALLOC:
            return "malloc() failed";
        case ERR_READ:
            return "read() failed";
        // write_file_durably also returns this code when close reports an error after a good
        // write, so the text covers both.
        case ERR_WRITE:
            return "write() failed";
        case ERR_FREAD:
            return "fread() failed";
        case ERR_FWRITE:
            return "fwrite() failed";
        case ERR_IO:
            return "system I/O error";
        case ERR_CONNECT:
            return "connect() failed";
        // write_file_durably returns this when its open() of the temporary file fails, so the text
        // does not prove that fopen itself was called. ERR_OPEN below has a text of its own.
        case ERR_FOPEN:
            return "fopen() failed";
        // From write_file_durably this means that the new contents were complete in a temporary
        // file, but could not take the place of the old ones.
        case ERR_RENAME:
            return "rename() failed";
        case ERR_UNLINK:
            return "unlink() failed";
        case ERR_OPENDIR:
            return "opendir() failed";
        case ERR_XML_PARSE:
            return "unexpected XML tag or syntax";
        case ERR_RESOLVE_HOSTNAME:
            return "can't resolve hostname";
        case ERR_DOWNLOAD_TIMEOUT:
            return "file download timed out";
        case ERR_UPLOAD_TIMEOUT:
            return "file upload timed out";
        case ERR_NULL:
            return "unexpected null pointer";
        case ERR_NEGATIVE:
            return "unexpected negative value";
        case ERR_BUFFER_OVERFLOW:
            return "buffer overflow";
        case ERR_RSA_CHECK:
            return "RSA key check failed for file";
        case ERR_OPEN:
            return "open() failed";
        case ERR_DUP:
            return "dup() failed";
        case ERR_NO_SIGNATURE:
            return "no signature";
        case ERR_THREAD:
            return "thread failure";
        case ERR_CAUGHT_SIGNAL:
            return "caught signal";
        case ERR_BAD_FORMAT:
            return "bad file format";
        case ERR_UPLOAD_TRANSIENT:
            return "transient upload error";
        case ERR_UPLOAD_PERMANENT:
            return "permanent upload error";
        case ERR_PREFS_NO_WORK:
            return "user preferences say can't start work";
        case ERR_ALREADY_ATTACHED:
            return "already attached to project";
        case ERR_FILE_TOO_BIG:
            return "file size too big";
        case ERR_GETRUSAGE:
            return "getrusage() failed";
        case ERR_BENCHMARK:
            return "benchmark failed";
        case ERR_BAD_HEX_KEY:
            return "hex format key data bad";
        case ERR_DB_NO_ROWS:
            return "no database rows found in lookup/enumerate";
        case ERR_DB_NOT_UNIQUE:
            return "database lookup not unique";
        case ERR_DB_CONNECT:
            return "can't connect to database";
        case ERR_GETS:
            // Kept byte for byte, "failedj" included: log scanners match this text.
            return "gets()/fgets() failedj";
        case ERR_SCANF:
            return "scanf()/fscanf() failed";
        case ERR_READDIR:
            return "readdir() failed";
        // Getting, controlling and attaching a System V segment are separate calls with separate
        // codes, so the text shows which step failed.
        case ERR_SHMGET:
            return "shmget() failed";
        case ERR_SHMCTL:
            return "shmctl() failed";
        case ERR_SHMAT:
            return "shmat() failed";
        case ERR_FORK:
            return "fork() failed";
        case ERR_EXEC:
            return "exec() failed";
        case ERR_NOT_EXITED:
            return "process didn't exit";
        case ERR_NOT_IMPLEMENTED:
            return "system call not implemented";
        case ERR_GETHOSTNAME:
            return "gethostname() failed";
        case ERR_NETOPEN:
            return "netopen() failed";
        case ERR_SOCKET:
            return "socket() failed";
        case ERR_FCNTL:
            return "fcntl() failed";
        case ERR_AUTHENTICATION:
            return "authentication error";
        case ERR_SCHED_SHMEM_BAD:
            return "scheduler shared memory contents bad";
        case ERR_ASYNC_SELECT:
            return "async select() failed";
        case ERR_BAD_RESULT_STATE:
            return "bad result state";
        case ERR_DB_INIT:
            return "can't init database";
        case ERR_REDUNDANT_STATE:
            return "state files have redundant entries";
        case ERR_NOT_FOUND:
            return "not found";
        case ERR_NO_EXIT_STATUS:
            return "no exit status in scheduler request";
        case ERR_FILE_MISSING:
            return "file missing";
        // One code serves both systems, which is why the text names the POSIX and the Windows
        // call.
        case ERR_KILL:
            return "kill() or TerminateProcess() failed";
        case ERR_SEMGET:
            return "semget() failed";
        case ERR_SEMCTL:
            return "semctl() failed";
        case ERR_SEMOP:
            return "semop() failed";
        case ERR_FTOK:
            return "ftok() failed";
        // The SOCKS prefix keeps proxy trouble apart from similar texts such as that of
        // ERR_CONNECT, which is about connect() itself.
        case ERR_SOCKS_UNKNOWN:
            return "SOCKS: unknown error";
        case ERR_SOCKS_REQUEST:
            return "SOCKS: request failed";
        case ERR_SOCKS_BAD_USER_PASSWORD:
            return "SOCKS: bad user password";
        case ERR_SOCKS_SERVER_VERSION:
            return "SOCKS: unknown server version";
        case ERR_SOCKS_UNSUPPORTED:
            return "SOCKS: unsupported";
        case ERR_SOCKS_UNREACHABLE:
            return "SOCKS: can't reach host";
        case ERR_SOCKS_REFUSED:
            return "SOCKS: connection refused";
        case ERR_TIMER_INIT:
            return "timer init";
        // diagnostics_init returns this for a second initialization as well as for contradictory
        // redirection flags, so the text alone does not tell which.
        case ERR_INVALID_PARAM:
            return "invalid parameter";
        case ERR_SIGNAL_OP:
            return "signal op";
        case ERR_BIND:
            return "bind() failed";
        case ERR_LISTEN:
            return "listen() failed";
        case ERR_TIMEOUT:
            return "timeout";
        case ERR_PROJECT_DOWN:
            return "project down";
        case ERR_HTTP_TRANSIENT:
            return "transient HTTP error";
        case ERR_RESULT_START:
            return "result start failed";
        case ERR_RESULT_DOWNLOAD:
            return "result download failed";
        case ERR_RESULT_UPLOAD:
            return "result upload failed";
        case ERR_INVALID_URL:
            return "invalid URL";
        case ERR_MAJOR_VERSION:
            return "bad major version";
        case ERR_NO_OPTION:
            return "no option";
        case ERR_MKDIR:
            return "mkdir() failed";
        case ERR_INVALID_EVENT:
            return "invalid event";
        case ERR_ALREADY_RUNNING:
            return "already running";
        case ERR_NO_APP_VERSION:
            return "no app version";
        case ERR_WU_USER_RULE:
            return "user already did result for this workunit";
        case ERR_ABORTED_VIA_GUI:
            return "result aborted via GUI";
        case ERR_INSUFFICIENT_RESOURCE:
            return "insufficient resources";
        case ERR_RETRY:
            return "retry";
        case ERR_WRONG_SIZE:
            return "wrong size";
        case ERR_USER_PERMISSION:
            return "user permission";
        case ERR_SHMEM_NAME:
            return "can't get shared mem segment name";
        case ERR_NO_NETWORK_CONNECTION:
            return "no available network connection";
        case ERR_IN_PROGRESS:
            return "operation in progress";
        case ERR_BAD_EMAIL_ADDR:
            return "bad email address";
        case ERR_BAD_PASSWD:
            return "bad password";
        case ERR_ACCT_CREATION_DISABLED:
            return "account creation disabled";
        case ERR_MASTER_PAGE_START:
            return "Couldn't start master page download";
        case ERR_MASTER_PAGE_DOWNLOAD:
            return "Couldn't download master page";
        case ERR_MASTER_PAGE_PARSE:
            return "Couldn't parse master page";
        case ERR_ACCOUNT_KEY:
            return "Invalid account key";
        case ERR_ACCOUNT_FILE:
            return "Couldn't write account file";
        case ERR_FFLUSH:
            return "fflush() failed";
        // write_file_durably uses this code for the temporary file and for its folder, even when
        // the folder cannot be opened. In the folder case the rename has already happened, so the
        // new contents are in place despite the error.
        case ERR_FSYNC:
            return "fsync() failed";
        case ERR_TRUNCATE:
            return "truncate() failed";
        case ERR_GETGRNAM:
            return "getgrnam() failed";
        case ERR_CHOWN:
            return "chown() failed";
        case ERR_HTTP_PERMANENT:
            return "permanent HTTP error";
        // One text for two conditions, so a log line with it does not tell an empty name from one
        // with '..' in it.
        case ERR_BAD_FILENAME:
            return "file name is empty or has '..'";
        case ERR_TOO_MANY_EXITS:
            return "application exited too many times";
        case ERR_RMDIR:
            return "rmdir() failed";
        case ERR_SYMLINK:
            return "symlink() failed";
        case ERR_DB_CONN_LOST:
            return "DB connection lost during enumeration";
        case ERR_CRYPTO:
            return "encryption error";
        case ERR_ABORTED_ON_EXIT:
            return "job was aborted on client exit";
        case ERR_PROC_PARSE:
            return "a /proc entry was not parsed correctly";
        case ERR_PIPE:
            return "pipe() failed";
        // HTTP statuses that the transfer code passes through unchanged.
        case 404:
            return "HTTP file not found";
        case 407:
            return "HTTP proxy authentication failure";
        // The server could not satisfy the requested byte range, for example when a resumed
        // transfer starts at or beyond the end of the file.
        case 416:
            return "HTTP range request error";
        // The statuses from 500 to 504 are server-side failures. Another status, one without a
        // case here, goes to the default and is shown as a number.
        case 500:
            return "HTTP internal server error";
        case 501:
            return "HTTP not implemented";
        case 502:
            return "HTTP bad gateway";
        case 503:
            return "HTTP service unavailable";
        case 504:
            return "HTTP gateway timeout";
        default:
            // Null tells quernerror that there is no fixed text, which lets it format the number
            // in one place.
            return nullptr;
    }
}

}  // namespace

const char* quernerror(int code) {
    const char* text = error_text(code);
    if (text) return text;
    // Shared by all calls, so the returned text holds only until the next code without a fixed
    // text. Two such codes in one printf call would both show the same number; copy the first one.
    // Callers on several threads have to take turns.
    static char buf[128];
    // The longest result, Error -2147483648, has 17 characters and fits well.
    snprintf(buf, sizeof(buf), "Error %d", code);
    return buf;
}

// The numbers here and in the functions below are written out, so they have to match the client's
// enumerations. A value added there shows as unknown until it gets a case.
const char* network_status_string(int status) {
    switch (status) {
        case 0:
            return "online";
        case 1:
            return "need connection";
        case 2:
            return "don't need connection";
        case 3:
            return "reference site lookup pending";
        default:
            return "unknown";
    }
}

const char* rpc_reason_string(int reason) {
    // Counting starts at 1: zero has no text here and gives "Unknown reason", as does any number
    // above 7.
    switch (reason) {
        case 1:
            return "Requested by user";
        case 2:
            return "To report completed tasks";
        case 3:
            return "To fetch work";
        case 4:
            return "To send trickle-up message";
        case 5:
            return "Requested by account manager";
        case 6:
            return "Project initialization";
        case 7:
            return "Requested by project";
        default:
            return "Unknown reason";
    }
}

// The reasons are bit values, but only a single reason has a text: a
// combination falls through to the default like any unknown value.
const char* suspend_reason_string(int reason) {
    // The value is compared whole, not bit by bit: 1 and 2 have texts, but 3 gives "unknown
    // reason". 64 has no case either.
    switch (reason) {
        case 1:
            return "on batteries";
        case 2:
            return "computer is in use";
        case 4:
            return "user request";
        case 8:
            return "time of day";
        case 16:
            return "CPU benchmarks in progress";
        case 32:
            return "need disk space - check preferences";
        case 128:
            return "no recent user activity";
        case 256:
            return "initial delay";
        case 512:
            return "an exclusive app is running";
        case 1024:
            return "CPU is busy";
        case 2048:
            return "network transfer limit exceeded";
        case 4096:
            return "requested by operating system";
        // From 4096 on the values rise by one and no longer stand for single bits. 4097 gives the
        // WiFi text, although as bits it would be 4096 plus 1, so these values must not be
        // combined with the lower reasons.
        case 4097:
            return "not connected to WiFi network";
        case 4098:
            return "battery low";
        case 4099:
            return "battery thermal protection";
        case 4100:
            return "GUI not active";
        default:
            return "unknown reason";
    }
}

const char* run_mode_string(int mode) {
    // Zero has no case, so a zeroed mode shows as unknown rather than as one of the three choices.
    switch (mode) {
        case 1:
            return "always";
        case 2:
            return "according to prefs";
        case 3:
            return "never";
        default:
            return "unknown";
    }
}

const char* battery_state_string(int state) {
    // Counts from 1 as well; 0 and negative values give "unknown".
    switch (state) {
        case 1:
            return "discharging";
        case 2:
            return "charging";
        case 3:
            return "full";
        case 4:
            return "overheated";
        default:
            return "unknown";
    }
}

const char* result_client_state_string(int state) {
    // Unlike the modes above, zero is a real state here: a zeroed result reads as new. Both 3 and
    // 7 are failures, but they keep the step apart, computing or uploading.
    switch (state) {
        case 0:
            return "new";
        case 1:
            return "downloading";
        case 2:
            return "downloaded";
        case 3:
            return "compute error";
        case 4:
            return "uploading";
        case 5:
            return "uploaded";
        case 6:
            return "aborted";
        case 7:
            return "upload failed";
        default:
            return "unknown";
    }
}

const char* result_scheduler_state_string(int state) {
    // Only 0 to 2 have texts. This numbering is separate from the client state above: 2 is
    // scheduled here and downloaded there, so the two numbers must not be exchanged.
    switch (state) {
        case 0:
            return "uninitialized";
        case 1:
            return "preempted";
        case 2:
            return "scheduled";
        default:
            return "unknown";
    }
}

const char* active_task_state_string(int state) {
    // These texts are written like identifiers, and the fallback is "Unknown" with a capital,
    // unlike "unknown" in the neighbouring functions. Code that compares the text has to allow for
    // that.
    switch (state) {
        case 0:
            return "UNINITIALIZED";
        case 1:
            return "EXECUTING";
        case 2:
            return "EXITED";
        case 3:
            return "WAS_SIGNALED";
        case 4:
            return "EXIT_UNKNOWN";
        case 5:
            return "ABORT_PENDING";
        case 6:
            return "ABORTED";
        case 7:
            return "COULDNT_START";
        case 8:
            return "QUIT_PENDING";
        case 9:
            return "SUSPENDED";
        case 10:
            return "COPY_PENDING";
        default:
            return "Unknown";
    }
}

const char* batch_state_string(int state) {
    // State 0 is a valid one and reads uninitialized; values from 5 on or below 0 give "unknown",
    // so the two cases can be told apart.
    switch (state) {
        case 0:
            return "uninitialized";
        case 1:
            return "in progress";
        case 2:
            return "completed";
        case 3:
            return "aborted";
        case 4:
            return "retired";
        default:
            return "unknown";
    }
}
