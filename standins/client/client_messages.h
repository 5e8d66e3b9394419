// The messages the client stand-in reads and writes on the channels.
//
// The application's messages are searched by substring, as the client
// does: a message may carry several items and unknown ones are ignored.
// Pure functions; any thread.
#ifndef QUERN_STANDINS_CLIENT_MESSAGES_H
#define QUERN_STANDINS_CLIENT_MESSAGES_H

#include <string>

// Numbers of one status report on the app_status channel. A `has_` flag
// tells whether the item was present and its number readable.
struct APP_STATUS_REPORT {
    bool has_current_cpu_time = false;
    double current_cpu_time = 0;  // seconds
    bool has_checkpoint_cpu_time = false;
    double checkpoint_cpu_time = 0;  // seconds
    bool has_fraction_done = false;
    double fraction_done = 0;  // 0..1
    bool has_other_pid = false;
    int other_pid = 0;  // the VM process, for the supervisor
    bool has_bytes_sent = false;
    double bytes_sent = 0;
    bool has_bytes_received = false;
    double bytes_received = 0;
    bool want_network = false;
};

// Parses a status report; false when it holds none of the items.
bool parse_app_status(const char* msg, APP_STATUS_REPORT& out);

// The text of <name>...</name> (up to the next "<"), untrimmed. False when
// "<name>" does not occur.
bool element_text(const char* msg, const char* name, std::string& out);

// The number right after "<name>". False when missing or unreadable.
bool element_number(const char* msg, const char* name, double& out);

// "<heartbeat/>" with the working-set sizes in bytes, and the network
// suspension when set.
std::string heartbeat_message(double wss, double max_wss, bool network_suspended);

// The status line a client keeps in an upload status file.
std::string upload_status_text(int status);

#endif
