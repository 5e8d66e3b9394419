// Error codes shared by every layer, and their texts for log lines.
//
// Every call in the tree reports failure as an int: 0 is success, a negative
// value below names the failure. The numbers are fixed: the client receives
// some of them as exit statuses, so a value is never reused or renumbered.
// Gaps in the numbering are codes that were retired; they have no name.
//
// quernerror() returns constant texts for the codes below (and eight HTTP
// statuses); for any other value it formats "Error %d" into one static
// buffer, so that form is not reentrant. The *_string() functions return
// constants and may be called from any thread.
#ifndef QUERN_LIB_ERROR_NUMBERS_H
#define QUERN_LIB_ERROR_NUMBERS_H

constexpr int ERR_SELECT = -100;
constexpr int ERR_MALLOC = -101;
constexpr int ERR_READ = -102;
constexpr int ERR_WRITE = -103;
constexpr int ERR_FREAD = -104;
constexpr int ERR_FWRITE = -105;
constexpr int ERR_IO = -106;
constexpr int ERR_CONNECT = -107;
constexpr int ERR_FOPEN = -108;
constexpr int ERR_RENAME = -109;
constexpr int ERR_UNLINK = -110;
constexpr int ERR_OPENDIR = -111;
constexpr int ERR_XML_PARSE = -112;
constexpr int ERR_RESOLVE_HOSTNAME = -113;
constexpr int ERR_DOWNLOAD_TIMEOUT = -114;
constexpr int ERR_UPLOAD_TIMEOUT = -115;
constexpr int ERR_NULL = -116;
constexpr int ERR_NEGATIVE = -117;
constexpr int ERR_BUFFER_OVERFLOW = -118;
constexpr int ERR_RSA_CHECK = -120;
constexpr int ERR_OPEN = -121;
constexpr int ERR_DUP = -122;
constexpr int ERR_NO_SIGNATURE = -123;
constexpr int ERR_THREAD = -124;
constexpr int ERR_CAUGHT_SIGNAL = -125;
constexpr int ERR_BAD_FORMAT = -126;
constexpr int ERR_UPLOAD_TRANSIENT = -127;
constexpr int ERR_UPLOAD_PERMANENT = -128;
constexpr int ERR_PREFS_NO_WORK = -129;
constexpr int ERR_ALREADY_ATTACHED = -130;
constexpr int ERR_FILE_TOO_BIG = -131;
constexpr int ERR_GETRUSAGE = -132;
constexpr int ERR_BENCHMARK = -133;
constexpr int ERR_BAD_HEX_KEY = -134;
constexpr int ERR_DB_NO_ROWS = -136;
constexpr int ERR_DB_NOT_UNIQUE = -137;
constexpr int ERR_DB_CONNECT = -138;
constexpr int ERR_GETS = -139;
constexpr int ERR_SCANF = -140;
constexpr int ERR_READDIR = -143;
constexpr int ERR_SHMGET = -144;
constexpr int ERR_SHMCTL = -145;
constexpr int ERR_SHMAT = -146;
constexpr int ERR_FORK = -147;
constexpr int ERR_EXEC = -148;
constexpr int ERR_NOT_EXITED = -149;
constexpr int ERR_NOT_IMPLEMENTED = -150;
constexpr int ERR_GETHOSTNAME = -151;
constexpr int ERR_NETOPEN = -152;
constexpr int ERR_SOCKET = -153;
constexpr int ERR_FCNTL = -154;
constexpr int ERR_AUTHENTICATION = -155;
constexpr int ERR_SCHED_SHMEM_BAD = -156;
constexpr int ERR_ASYNC_SELECT = -157;
constexpr int ERR_BAD_RESULT_STATE = -158;
constexpr int ERR_DB_INIT = -159;
constexpr int ERR_REDUNDANT_STATE = -160;
constexpr int ERR_NOT_FOUND = -161;
constexpr int ERR_NO_EXIT_STATUS = -162;
constexpr int ERR_FILE_MISSING = -163;
constexpr int ERR_KILL = -164;
constexpr int ERR_SEMGET = -165;
constexpr int ERR_SEMCTL = -166;
constexpr int ERR_SEMOP = -167;
constexpr int ERR_FTOK = -168;
constexpr int ERR_SOCKS_UNKNOWN = -169;
constexpr int ERR_SOCKS_REQUEST = -170;
constexpr int ERR_SOCKS_BAD_USER_PASSWORD = -171;
constexpr int ERR_SOCKS_SERVER_VERSION = -172;
constexpr int ERR_SOCKS_UNSUPPORTED = -173;
constexpr int ERR_SOCKS_UNREACHABLE = -174;
constexpr int ERR_SOCKS_REFUSED = -175;
constexpr int ERR_TIMER_INIT = -176;
constexpr int ERR_INVALID_PARAM = -178;
constexpr int ERR_SIGNAL_OP = -179;
constexpr int ERR_BIND = -180;
constexpr int ERR_LISTEN = -181;
constexpr int ERR_TIMEOUT = -182;
constexpr int ERR_PROJECT_DOWN = -183;
constexpr int ERR_HTTP_TRANSIENT = -184;
constexpr int ERR_RESULT_START = -185;
constexpr int ERR_RESULT_DOWNLOAD = -186;
constexpr int ERR_RESULT_UPLOAD = -187;
constexpr int ERR_INVALID_URL = -189;
constexpr int ERR_MAJOR_VERSION = -190;
constexpr int ERR_NO_OPTION = -191;
constexpr int ERR_MKDIR = -192;
constexpr int ERR_INVALID_EVENT = -193;
constexpr int ERR_ALREADY_RUNNING = -194;
constexpr int ERR_NO_APP_VERSION = -195;
constexpr int ERR_WU_USER_RULE = -196;
constexpr int ERR_ABORTED_VIA_GUI = -197;
constexpr int ERR_INSUFFICIENT_RESOURCE = -198;
constexpr int ERR_RETRY = -199;
constexpr int ERR_WRONG_SIZE = -200;
constexpr int ERR_USER_PERMISSION = -201;
constexpr int ERR_SHMEM_NAME = -202;
constexpr int ERR_NO_NETWORK_CONNECTION = -203;
constexpr int ERR_IN_PROGRESS = -204;
constexpr int ERR_BAD_EMAIL_ADDR = -205;
constexpr int ERR_BAD_PASSWD = -206;
constexpr int ERR_ACCT_CREATION_DISABLED = -208;
constexpr int ERR_MASTER_PAGE_START = -209;
constexpr int ERR_MASTER_PAGE_DOWNLOAD = -210;
constexpr int ERR_MASTER_PAGE_PARSE = -211;
constexpr int ERR_ACCOUNT_KEY = -212;
constexpr int ERR_ACCOUNT_FILE = -213;
constexpr int ERR_FFLUSH = -216;
constexpr int ERR_FSYNC = -217;
constexpr int ERR_TRUNCATE = -218;
constexpr int ERR_DUP_NAME = -220;
constexpr int ERR_GETGRNAM = -222;
constexpr int ERR_CHOWN = -223;
constexpr int ERR_HTTP_PERMANENT = -224;
constexpr int ERR_BAD_FILENAME = -225;
constexpr int ERR_TOO_MANY_EXITS = -226;
constexpr int ERR_RMDIR = -227;
constexpr int ERR_SYMLINK = -229;
constexpr int ERR_DB_CONN_LOST = -230;
constexpr int ERR_CRYPTO = -231;
constexpr int ERR_ABORTED_ON_EXIT = -232;
constexpr int ERR_PROC_PARSE = -235;
constexpr int ERR_STATFS = -236;
constexpr int ERR_PIPE = -237;

// The text of a code for log lines. Listed codes give a constant text; any
// other value gives "Error <code>" in a static 128-byte buffer that the next
// such call overwrites.
const char* quernerror(int code);

// Texts of the client's small status enumerations (constants).
const char* network_status_string(int status);
const char* rpc_reason_string(int reason);
const char* suspend_reason_string(int reason);
const char* run_mode_string(int mode);
const char* battery_state_string(int state);
const char* result_client_state_string(int state);
const char* result_scheduler_state_string(int state);
const char* active_task_state_string(int state);
const char* batch_state_string(int state);

#endif
