/*
 * Checks the functions that turn numbers into text: error codes through quernerror, and states and
 * reasons through the status string functions. Tables pair a number with the exact text expected,
 * including numbers that have none and must give the fallback. For error codes the fallback is
 * built from the number in a buffer that later calls reuse, so the tests also fix how long such a
 * pointer stays useful.
 */
#include "lib/error_numbers.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct TextCase {
    int code;
    const char* text;
};

TEST(QuernError, KnownCodesAndFallback) {
    // Negative codes are the program's own and 404 and 504 are HTTP statuses, yet all go through
    // one function. A number without a text gives "Error " and the number: 405 becomes "Error
    // 405".
    const TextCase cases[] = {
        {0, "Success"},
        {ERR_XML_PARSE, "unexpected XML tag or syntax"},
        {ERR_GETS, "gets()/fgets() failedj"},
        {ERR_KILL, "kill() or TerminateProcess() failed"},
        {ERR_SELECT, "select() failed"},
        {ERR_PIPE, "pipe() failed"},
        {ERR_BAD_FILENAME, "file name is empty or has '..'"},
        {ERR_MASTER_PAGE_START, "Couldn't start master page download"},
        {404, "HTTP file not found"},
        {504, "HTTP gateway timeout"},
        // Retired numbers and codes without a text of their own.
        {-135, "Error -135"},
        {ERR_STATFS, "Error -236"},
        {ERR_DUP_NAME, "Error -220"},
        {1, "Error 1"},
        {405, "Error 405"},
        {-238, "Error -238"},
    };
    for (const TextCase& c : cases) {
        EXPECT_STREQ(quernerror(c.code), c.text) << "code " << c.code;
    }
}

TEST(QuernError, EveryNumberedCodeHasATextExceptTheGaps) {
    // Retired numbers, plus the two codes used without a text of their own
    // (-220, -236). -119 has never had a name in this tree.
    const int no_text[] = {-119, -135, -141, -142, -177, -188, -207, -214,
                           -215, -219, -220, -221, -228, -233, -234, -236};
    // The walk covers -100 down to -237 and checks both directions. Giving a text to a gap such as
    // -135 fails here until it leaves the list, and so does a code that loses its text.
    for (int code = -100; code >= -237; code--) {
        std::string expected_fallback = "Error " + std::to_string(code);
        bool gap = false;
        for (int g : no_text) gap = gap || g == code;
        // Copied into a string at once, since the returned buffer may be rewritten by a later
        // call.
        std::string text = quernerror(code);
        if (gap) {
            EXPECT_EQ(text, expected_fallback);
        } else {
            EXPECT_NE(text, expected_fallback) << "code " << code;
        }
    }
}

TEST(QuernError, FallbackBufferIsOverwrittenByNextUnlistedCode) {
    const char* first = quernerror(-135);
    const char* second = quernerror(-141);
    // Both calls return the same address, so the first pointer now reads "Error -141" too. A
    // caller that needs the text of an unlisted code for longer must copy it.
    EXPECT_EQ(first, second);
    EXPECT_STREQ(second, "Error -141");
}

// One row can name any of the functions, as they all take an int and return a C string.
struct EnumCase {
    const char* (*fn)(int);
    int value;
    const char* text;
};

TEST(StatusStrings, ValuesAndDefaults) {
    // Each function has its own wording for a number it does not know: "unknown", "Unknown" or
    // "unknown reason", with the capitals as given. The rows include values outside the known
    // ones, such as 4 for the network status and -1 for a batch.
    const EnumCase cases[] = {
        {network_status_string, 3, "reference site lookup pending"},
        {network_status_string, 4, "unknown"},
        {rpc_reason_string, 7, "Requested by project"},
        {rpc_reason_string, 0, "Unknown reason"},
        {suspend_reason_string, 4100, "GUI not active"},
        {suspend_reason_string, 3, "unknown reason"},
        {suspend_reason_string, 64, "unknown reason"},
        {run_mode_string, 2, "according to prefs"},
        {run_mode_string, 0, "unknown"},
        {battery_state_string, 4, "overheated"},
        {result_client_state_string, 7, "upload failed"},
        {result_scheduler_state_string, 2, "scheduled"},
        {active_task_state_string, 10, "COPY_PENDING"},
        {active_task_state_string, 11, "Unknown"},
        {batch_state_string, 4, "retired"},
        {batch_state_string, -1, "unknown"},
    };
    for (const EnumCase& c : cases) {
        EXPECT_STREQ(c.fn(c.value), c.text) << "value " << c.value;
    }
}

}  // namespace
