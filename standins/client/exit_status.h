// What an application's exit status says about how its task ended.
//
// An exit status is one byte. The system's own statuses (0, 193, 194, 197,
// 205) mean what they say. Every other status is the low byte of the value
// the application gave quern_finish: an error code of this tree (-108
// arrives as 148) or a VirtualBox result code (0x80070057 arrives as 87).
// The byte alone cannot tell these apart in general (-169 also arrives as
// 87), so the value the runtime logged ("called quern_finish(N)") decides
// whenever the log holds it. Without it, a status is read as the low byte
// of the VirtualBox result codes that have it, and as an error code only
// for the codes guestrun really finishes with and only when no VirtualBox
// code shares the byte. README.md states the rule for users.
//
// Pure functions; any thread.
#ifndef QUERN_STANDINS_CLIENT_EXIT_STATUS_H
#define QUERN_STANDINS_CLIENT_EXIT_STATUS_H

#include <string>

// The value given to quern_finish in the last "called quern_finish(N)" line
// of `log_text`. False when there is none.
bool finish_value_in_log(const std::string& log_text, long long& value);

// One phrase, without a trailing period, telling what the exit status
// `status` (0..255) means: "exit status 87: low byte of VirtualBox result
// code 0x80070057 E_INVALIDARG ...". `finish_value` is the value the log
// holds for quern_finish, or null; a value whose low byte is not `status`
// is not used.
std::string explain_exit_status(int status, const long long* finish_value);

// The same for a status whose logged value `finish_value` is the code of a
// VBoxManage command that failed for good: the command and the line of its
// output that says why, and the code, instead of what the code usually
// means: "exit status 108: VBoxManage refused 'modifyvm ... --memory
// 1024MB': VBoxManage: error: Invalid --memory argument '1024MB' (error
// code -148 ERR_EXEC; ...)".
std::string explain_failed_command(int status, long long finish_value, const std::string& command,
                                   const std::string& telling_line);

// The name of a VirtualBox result code ("E_INVALIDARG"), or null when it is
// not one this client knows.
const char* vbox_result_name(unsigned code);

#endif
