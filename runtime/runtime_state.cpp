// The one definition of each of the runtime's process-wide globals: those
// quern_api.h declares for applications and those runtime_state.h shares
// between the runtime's own files.
#include "runtime/runtime_state.h"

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
std::atomic<bool> have_trickle_down{true};
std::atomic<bool> handle_trickle_downs{false};

std::mutex upload_mutex;
std::vector<UPLOAD_FILE_STATUS> upload_file_status;

}  // namespace quern_runtime_state
