/* A host written in C against gorse_logger.h alone, compiled as C. The test driver runs it in
 * one of these modes and checks its exit code and what the development collector received:
 *
 *   all <key>            every function once, with the answers each must give; flushes
 *   same <key>           the call sequence that capi_cpp_twin makes through the C++ classes
 *   flush <key> <ms>     logs three records, then exits with 0 when gorse_flush(ms) gave 1
 *   exit <key> <ms>      logs three records, sleeps ms and returns from main without a flush
 *   resend <key>         logs one record, flushes, then waits until a stored bulk was resent
 *
 * and in the modes every host language of the C interface tests implements (rust_host.rs too):
 *
 *   utf8 <key>           UTF-8 texts everywhere (one with an ill-formed byte), then shuts down
 *   shutdown <key> <ms>  logs three records, gorse_shutdown(ms), then the calls after it
 *   errors <key>         each configuration error and its gorse_last_error cause, then logs
 *                        gorse_version() as a record's body and shuts down
 *   preinit <key>        logs before and after gorse_initialize, then shuts down
 *
 * Exit codes: 0 as expected, 1 flush or shutdown gave 0, 2 nothing was resent, 10 initialization
 * failed, 20 and above: the numbered check failed (also written to stderr). */
#include <windows.h>

#include <gorse_logger.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int g_failed = 0;

#define CHECK(n, condition)                                                   \
    do {                                                                      \
        if (!(condition) && g_failed == 0) {                                  \
            fprintf(stderr, "capi_host: check %d failed: %s\n", n, #condition); \
            g_failed = 20 + (n);                                              \
        }                                                                     \
    } while (0)

static int cause_is(const char* expected) {
    const char* cause = gorse_last_error();
    if (cause != NULL && strcmp(cause, expected) == 0) return 1;
    fprintf(stderr, "capi_host: cause \"%s\", expected \"%s\"\n", cause ? cause : "(null)", expected);
    return 0;
}

static void configure(const char* key) {
    gorse_config_set_project_key(key);
    gorse_config_set_project_version("1.0.0.1");
    /* The beta zone sends no usage log, whose post would take a scripted answer. */
    gorse_config_set_service_zone(GORSE_ZONE_BETA);
    gorse_config_enable_crash_reporter(0);
}

static void on_crash(void* context) { (void)context; }

static void log_three(const char* prefix) {
    char text[64];
    int i;
    for (i = 1; i <= 3; ++i) {
        snprintf(text, sizeof(text), "%s-%d", prefix, i);
        gorse_log(GORSE_LEVEL_INFO, text, NULL);
    }
}

static int run_all(const char* key) {
    gorse_stats stats;
    gorse_fields* fields;
    int context = 0;

    /* Counters refuse what they cannot fill. */
    CHECK(1, gorse_get_stats(NULL, sizeof(stats)) == 0);
    CHECK(2, gorse_get_stats(&stats, sizeof(size_t)) == 0);
    CHECK(3, gorse_get_stats(&stats, GORSE_STATS_MIN_SIZE) == 1);

    /* A bad service zone fails initialization with 20003 / 87, and nothing else changes. */
    configure(key);
    gorse_config_set_service_zone(7);
    CHECK(4, gorse_initialize() == 0 && GetLastError() == ERROR_INVALID_PARAMETER);
    gorse_config_set_project_key(NULL);
    gorse_config_set_service_zone(GORSE_ZONE_BETA);
    CHECK(5, gorse_initialize() == 0 && GetLastError() == ERROR_INVALID_PARAMETER);

    configure(key);
    gorse_config_enable_crash_silence_mode(1);
    gorse_config_enable_apply_gdpr(1);
    gorse_config_expose_crash_reporter_ui(0);
    gorse_config_set_crash_reporter_message(GORSE_LANGUAGE_EN, L"Sorry, it crashed.");
    gorse_config_set_crash_reporter_message(GORSE_LANGUAGE_KR, NULL);
    gorse_config_set_crash_recent_logs(5);
    CHECK(6, gorse_initialize() == 1);
    CHECK(7, gorse_initialize() == 0 && GetLastError() == ERROR_ALREADY_INITIALIZED);

    gorse_set_user_id("narrow-user");
    gorse_set_user_id_w(L"wide-user-\u00fc");
    CHECK(8, gorse_add_user_field("team", "core") == 1);
    CHECK(9, gorse_add_user_field("1bad", "x") == 0);
    CHECK(10, gorse_add_user_field(NULL, "x") == 0);
    CHECK(11, gorse_add_user_field_w("city", L"Z\u00fcrich") == 1);
    CHECK(12, gorse_add_user_field("gone", "soon") == 1);
    gorse_remove_user_field("gone");
    gorse_remove_user_field(NULL);
    CHECK(13, gorse_add_crash_field("build", "nightly") == 1);
    CHECK(14, gorse_add_crash_field_w("9bad", L"x") == 0);
    CHECK(15, gorse_add_crash_field_w("shift", NULL) == 1);
    gorse_set_crash_callback(on_crash, &context);
    gorse_set_crash_callback(NULL, NULL);

    fields = gorse_fields_create();
    CHECK(16, fields != NULL);
    CHECK(17, gorse_fields_insert(fields, "k1", "v1") == 1);
    gorse_fields_insert(fields, "k1", "second value is ignored");
    CHECK(18, gorse_fields_insert(fields, "bad key", "x") == 0);
    CHECK(19, gorse_fields_insert(fields, NULL, "x") == 0);
    CHECK(20, gorse_fields_insert_w(fields, "wide", L"Wert \u00e4") == 1);
    CHECK(21, gorse_fields_insert(NULL, "k", "v") == 0);
    CHECK(22, gorse_fields_insert_w(NULL, "k", L"v") == 0);

    gorse_log(GORSE_LEVEL_INFO, "c narrow info", fields);
    gorse_fields_destroy(fields); /* the log call copied them */
    gorse_fields_destroy(NULL);
    gorse_log_w(GORSE_LEVEL_ERROR, L"c wide error \u00e9", NULL);
    gorse_log(GORSE_LEVEL_WARN, NULL, NULL);
    gorse_clear_user_fields();
    gorse_log(GORSE_LEVEL_FATAL, "c after clear", NULL);

    CHECK(23, gorse_flush(60000) == 1);
    /* Nothing logged since: at once. */
    CHECK(24, gorse_flush(0) == 1);

    memset(&stats, 0xAB, sizeof(stats));
    CHECK(25, gorse_get_stats(&stats, sizeof(stats)) == 1);
    CHECK(26, stats.size == sizeof(gorse_stats));
    CHECK(27, stats.records_logged >= 4);
    CHECK(28, stats.records_delivered + stats.records_stored + stats.dropped_by_log_type_filter +
                      stats.dropped_by_log_level_filter + stats.dropped_by_duplicate_filter +
                      stats.dropped_by_session_filter + stats.dropped_by_normal_filter +
                      stats.dropped_by_crash_filter ==
                  stats.records_logged);
    CHECK(29, stats.records_delivered >= 4 && stats.crash_reports_sent == 0);
    {
        /* An older caller's smaller struct: exactly its bytes are written. */
        unsigned char buffer[GORSE_STATS_MIN_SIZE + 8];
        memset(buffer, 0x5A, sizeof(buffer));
        CHECK(30, gorse_get_stats((gorse_stats*)buffer, GORSE_STATS_MIN_SIZE) == 1);
        CHECK(31, buffer[GORSE_STATS_MIN_SIZE] == 0x5A && buffer[GORSE_STATS_MIN_SIZE + 7] == 0x5A);
    }
    fprintf(stderr, "capi_host: logged %llu delivered %llu stored %llu\n",
            (unsigned long long)stats.records_logged, (unsigned long long)stats.records_delivered,
            (unsigned long long)stats.records_stored);
    return g_failed;
}

/* Grüße 用户 😀, in UTF-8. */
#define GREETING "Gr\xc3\xbc\xc3\x9f" "e \xe7\x94\xa8\xe6\x88\xb7"

static int run_utf8(const char* key) {
    gorse_fields* fields;
    configure(key);
    if (!gorse_initialize()) return 10;
    gorse_set_user_id("J\xc3\xbcrgen \xe7\x94\xa8\xe6\x88\xb7");
    gorse_add_user_field("team", GREETING);
    fields = gorse_fields_create();
    gorse_fields_insert(fields, "word", GREETING);
    gorse_fields_insert(fields, "bad", "a\xff" "b");
    gorse_log(GORSE_LEVEL_INFO, GREETING " \xf0\x9f\x98\x80", fields);
    gorse_fields_destroy(fields);
    gorse_log(GORSE_LEVEL_WARN, "bad \xff byte", NULL);
    return gorse_shutdown(60000) ? 0 : 1;
}

static int run_shutdown(const char* key, unsigned int ms) {
    int done;
    configure(key);
    if (!gorse_initialize()) return 10;
    log_three("shutdown");
    done = gorse_shutdown(ms);
    fprintf(stderr, "capi_host: shutdown(%u) gave %d: \"%s\"\n", ms, done, gorse_last_error());
    gorse_log(GORSE_LEVEL_INFO, "after shutdown", NULL);
    CHECK(1, cause_is("shut down"));
    CHECK(2, gorse_flush(0) == 0 && cause_is("shut down"));
    CHECK(3, gorse_initialize() == 0 && GetLastError() == ERROR_ALREADY_INITIALIZED && cause_is("shut down"));
    CHECK(4, gorse_shutdown(0) == 0 && cause_is("shut down"));
    if (g_failed) return g_failed;
    return done ? 0 : 1;
}

static DWORD WINAPI fail_on_another_thread(LPVOID unused) {
    (void)unused;
    return gorse_fields_insert(NULL, "k", "v") == 0 && cause_is("field set is null") ? 0 : 1;
}

static int run_errors(const char* key) {
    HANDLE thread;
    DWORD thread_result = 1;
    CHECK(1, gorse_shutdown(0) == 0 && cause_is("not initialized"));

    configure("");
    CHECK(2, gorse_initialize() == 0 && GetLastError() == ERROR_INVALID_PARAMETER && cause_is("project key is empty"));
    gorse_config_set_project_key("key-\xff");
    CHECK(3, cause_is("project key is not valid UTF-8"));
    CHECK(4, gorse_initialize() == 0 && GetLastError() == ERROR_INVALID_PARAMETER &&
                 cause_is("project key is not valid UTF-8"));
    gorse_config_set_project_key("key-\xe7\x94\xa8");
    CHECK(5, gorse_initialize() == 0 && cause_is("project key has characters outside the ANSI code page"));

    gorse_config_set_project_key(key);
    CHECK(6, cause_is(""));
    gorse_config_set_project_version("");
    CHECK(7, gorse_initialize() == 0 && GetLastError() == ERROR_INVALID_PARAMETER &&
                 cause_is("project version is empty and the executable has no version resource"));
    gorse_config_set_project_version("1.\xc0\xaf");
    CHECK(8, gorse_initialize() == 0 && cause_is("project version is not valid UTF-8"));
    gorse_config_set_project_version("1.0.0.1");
    gorse_config_set_service_zone(7);
    CHECK(9, cause_is("service zone is not GORSE_ZONE_ALPHA, GORSE_ZONE_BETA or GORSE_ZONE_REAL"));
    CHECK(10, gorse_initialize() == 0 && GetLastError() == ERROR_INVALID_PARAMETER &&
                  cause_is("service zone is not GORSE_ZONE_ALPHA, GORSE_ZONE_BETA or GORSE_ZONE_REAL"));
    gorse_config_set_service_zone(GORSE_ZONE_BETA);
    CHECK(11, gorse_initialize() == 1 && cause_is(""));
    /* Reading the cause keeps the Windows last error. */
    CHECK(12, gorse_initialize() == 0 && cause_is("already initialized") && GetLastError() == ERROR_ALREADY_INITIALIZED);

    CHECK(13, gorse_add_user_field("1bad", "x") == 0 && cause_is("key does not follow the key rule"));
    /* The cause belongs to the thread: another thread's failure leaves this one's alone. */
    thread = CreateThread(NULL, 0, fail_on_another_thread, NULL, 0, NULL);
    if (thread != NULL) {
        WaitForSingleObject(thread, INFINITE);
        GetExitCodeThread(thread, &thread_result);
        CloseHandle(thread);
    }
    CHECK(14, thread_result == 0);
    CHECK(15, cause_is("key does not follow the key rule"));
    CHECK(16, gorse_get_stats(NULL, 0) == 0 && cause_is("stats pointer is null or size is below GORSE_STATS_MIN_SIZE"));
    CHECK(17, gorse_add_user_field("good", "x") == 1 && cause_is(""));

    gorse_log(GORSE_LEVEL_INFO, gorse_version(), NULL);
    if (g_failed) return g_failed;
    return gorse_shutdown(60000) ? 0 : 1;
}

static int run_preinit(const char* key) {
    gorse_config_set_project_key(key);
    gorse_config_set_project_version("3.0.0.1");
    gorse_config_set_service_zone(GORSE_ZONE_BETA);
    gorse_config_enable_crash_reporter(0);
    gorse_log(GORSE_LEVEL_INFO, "before initialization", NULL);
    if (!gorse_initialize()) return 10;
    gorse_log(GORSE_LEVEL_INFO, "after initialization", NULL);
    return gorse_shutdown(60000) ? 0 : 1;
}

/* Mirrored call for call by capi_cpp_twin.cpp. */
static int run_same(const char* key) {
    gorse_fields* fields;
    configure(key);
    gorse_config_enable_apply_gdpr(1);
    if (!gorse_initialize()) return 10;
    gorse_set_user_id("twin-user");
    gorse_add_user_field("team", "core");
    gorse_add_user_field_w("city", L"Z\u00fcrich");
    fields = gorse_fields_create();
    gorse_fields_insert(fields, "k1", "v1");
    gorse_fields_insert_w(fields, "wide", L"Wert \u00e4");
    gorse_fields_insert(fields, "team", "per-call wins");
    gorse_log(GORSE_LEVEL_INFO, "twin narrow", fields);
    gorse_log_w(GORSE_LEVEL_ERROR, L"twin wide \u00fc", NULL);
    gorse_log(GORSE_LEVEL_FATAL, "twin fatal", fields);
    gorse_log(GORSE_LEVEL_WARN, NULL, fields);
    gorse_fields_destroy(fields);
    gorse_remove_user_field("team");
    gorse_log_w(GORSE_LEVEL_DEBUG + 1, L"twin after remove", NULL);
    return gorse_flush(60000) ? 0 : 1;
}

int main(int argc, char** argv) {
    const char* mode = argc > 1 ? argv[1] : "";
    const char* key = argc > 2 ? argv[2] : "";
    unsigned int ms = argc > 3 ? (unsigned int)strtoul(argv[3], NULL, 10) : 0;
    if (strcmp(mode, "all") == 0) return run_all(key);
    if (strcmp(mode, "same") == 0) return run_same(key);
    if (strcmp(mode, "utf8") == 0) return run_utf8(key);
    if (strcmp(mode, "shutdown") == 0) return run_shutdown(key, ms);
    if (strcmp(mode, "errors") == 0) return run_errors(key);
    if (strcmp(mode, "preinit") == 0) return run_preinit(key);
    configure(key);
    if (!gorse_initialize()) return 10;
    if (strcmp(mode, "flush") == 0) {
        DWORD start = GetTickCount();
        int done;
        log_three("flush");
        done = gorse_flush(ms);
        fprintf(stderr, "capi_host: flush(%u) gave %d after %lu ms\n", ms, done, (unsigned long)(GetTickCount() - start));
        return done ? 0 : 1;
    }
    if (strcmp(mode, "exit") == 0) {
        log_three("exit");
        Sleep(ms);
        return 0;
    }
    if (strcmp(mode, "resend") == 0) {
        gorse_stats stats;
        int i;
        gorse_log(GORSE_LEVEL_INFO, "second start", NULL);
        if (!gorse_flush(60000)) return 1;
        /* Each delivery brings one stored bulk back: wait for it (a hang guard, not a timing). */
        for (i = 0; i < 1500; ++i) {
            if (gorse_get_stats(&stats, sizeof(stats)) && stats.records_resent >= 3) return 0;
            Sleep(20);
        }
        return 2;
    }
    return 3;
}
