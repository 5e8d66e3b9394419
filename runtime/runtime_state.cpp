// The one definition of each of the runtime's process-wide globals: those
// quern_api.h declares for applications and those runtime_state.h shares
// between the runtime's own files; and the channel-message helpers.
#include "runtime/runtime_state.h"

#include <cstdio>
#include <cstring>

QUERN_OPTIONS options;
APP_INIT_DATA aid;
bool standalone = false;
APP_CLIENT_SHM* app_client_shm = nullptr;
QUERN_STATUS quern_status;
FILE_LOCK file_lock;

std::atomic<double> fraction_done{-1};
double initial_wu_cpu_time = 0;
std::atomic<double> last_checkpoint_cpu_time{0};
std::atomic<double> last_wu_cpu_time{0};
std::atomic<int> time_until_checkpoint{0};
int app_min_checkpoint_period = 0;
std::atomic<int> heartbeat_giveup_count{0};
std::atomic<bool> finishing{false};
std::atomic<bool> quern_disable_timer_thread{false};

std::atomic<int> interrupt_count{0};
std::atomic<int> running_interrupt_count{0};
WAKE_WORD quern_control_wake;

namespace quern_runtime_state {

std::atomic<bool> have_new_trickle_up{false};
std::atomic<bool> trickle_up_announced{false};
std::atomic<bool> have_new_upload_file{false};
// Starts true so that the first quern_receive_trickle_down scans the slot at once: a file left
// there before this process started is found without waiting for a notice.
std::atomic<bool> have_trickle_down{true};
std::atomic<bool> handle_trickle_downs{false};

std::mutex upload_mutex;
std::vector<UPLOAD_FILE_STATUS> upload_file_status;

std::atomic<bool> ready_to_checkpoint{false};
std::atomic<int> in_critical_section{0};
std::atomic<bool> suspend_request{false};

std::atomic<double> bytes_sent{0};
std::atomic<double> bytes_received{0};
std::atomic<bool> want_network{false};
std::atomic<bool> waiting_for_network{false};

std::atomic<void (*)()> timer_callback{nullptr};

pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;

std::mutex announce_mutex;
char web_graphics_url[ANNOUNCE_SIZE];
char remote_desktop_addr[ANNOUNCE_SIZE];
bool send_web_graphics_url = false;
bool send_remote_desktop_addr = false;

// All or nothing: an item that does not fit leaves the message as it was, and the caller is not
// told. `msg` must already be a terminated string, empty for a new message, because the end is
// found with strlen.
void append_item(char* msg, const char* item) {
    size_t used = strlen(msg);
    size_t n = strlen(item);
    if (used + n > static_cast<size_t>(MSG_CHANNEL_MAX_TEXT)) return;
    // The extra byte is the terminating null, which the next append's strlen needs.
    memcpy(msg + used, item, n + 1);
}

void append_format(char* msg, const char* fmt, double value) {
    char item[MSG_CHANNEL_SIZE];
    // snprintf returns the length the whole text needs, so a result of sizeof(item) or more means
    // it was cut. A cut number would read as a different value, so nothing is appended.
    if (snprintf(item, sizeof(item), fmt, value) >= static_cast<int>(sizeof(item))) return;
    append_item(msg, item);
}

}  // namespace quern_runtime_state
