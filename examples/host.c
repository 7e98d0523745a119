/* The example host in C: the same application as host.cpp, written against gorse_logger.h alone.
 * Configure, install the crash handlers, initialize, identify the user, log at every level with
 * per-call fields (UTF-8 text), shut down before exit, and (when asked) crash.
 *
 *   gorse_example_host_c.exe [--project KEY] [--version X.Y.Z.W] [--silence on|off] [--ui]
 *                            [--recent N] [--crash access-violation]
 *
 * The collector and settings addresses come from the library's defaults, or from the environment
 * variables GORSE_LOGGER_COLLECTOR_URL and GORSE_LOGGER_SETTINGS_URL when they are set. */
#include <windows.h>

#include <gorse_logger.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Runs on the library's crash thread after the dump was written, while the crashing thread waits:
 * keep it short. */
static void on_crash(void* context) {
    fprintf(stderr, "%s: crashed, the crash report is on its way\n", (const char*)context);
    fflush(stderr);
}

static void install_crash_handlers(void) {
    /* The process-wide filter: access violations and every other structured exception. An MSVC
     * host also installs, in the C runtime it links:
     *   _set_purecall_handler(GetHandlePureVirtualCall());
     *   _set_invalid_parameter_handler(GetHandleInvalidParameterCall());
     *   set_terminate(GetHandleTerminateCall());  set_unexpected(GetHandlUnexpectedCall());
     *   signal(SIGABRT, GetHandleAbortSignal());
     * MinGW's own runtime never calls the pure-call and invalid-parameter handlers (host.cpp shows
     * how a MinGW host routes them), so this C example installs the filter only. */
    SetUnhandledExceptionFilter(GetHandleException);
}

static void log_at_every_level(void) {
    gorse_fields* fields = gorse_fields_create();
    /* Narrow texts are UTF-8; wide ones UTF-16. Both say Seoul in Hangul here. */
    gorse_fields_insert(fields, "screen", "settings");
    gorse_fields_insert(fields, "city", "\xEC\x84\x9C\xEC\x9A\xB8");
    gorse_fields_insert_w(fields, "city_w", L"\xC11C\xC6B8");

    gorse_log(GORSE_LEVEL_DEBUG, "narrow debug: cache warmed", fields);
    gorse_log_w(GORSE_LEVEL_DEBUG, L"wide debug: cache warmed \x2713", fields);
    gorse_log(GORSE_LEVEL_INFO, "narrow info: application started", NULL);
    gorse_log_w(GORSE_LEVEL_INFO, L"wide info: application started \x2713", NULL);
    gorse_log(GORSE_LEVEL_WARN, "narrow warn: disk space is low", fields);
    gorse_log_w(GORSE_LEVEL_WARN, L"wide warn: disk space is low", fields);
    gorse_log(GORSE_LEVEL_ERROR, "narrow error: could not open the project file", NULL);
    gorse_log_w(GORSE_LEVEL_ERROR, L"wide error: could not open \x201Cproject.dat\x201D", NULL);
    gorse_log(GORSE_LEVEL_FATAL, "narrow fatal: configuration is unusable", fields);
    gorse_log_w(GORSE_LEVEL_FATAL, L"wide fatal: configuration is unusable", fields);
    gorse_fields_destroy(fields); /* each log call copied the fields it needed */
}

static void print_stats(void) {
    gorse_stats stats;
    if (!gorse_get_stats(&stats, sizeof(stats))) return;
    printf("logged %llu, delivered %llu, stored %llu, resent %llu, dropped by filters %llu\n",
           (unsigned long long)stats.records_logged, (unsigned long long)stats.records_delivered,
           (unsigned long long)stats.records_stored, (unsigned long long)stats.records_resent,
           (unsigned long long)(stats.dropped_by_log_type_filter + stats.dropped_by_log_level_filter +
                                stats.dropped_by_duplicate_filter + stats.dropped_by_session_filter +
                                stats.dropped_by_normal_filter + stats.dropped_by_crash_filter));
}

static int usage(const char* program) {
    fprintf(stderr,
            "usage: %s [--project KEY] [--version X.Y.Z.W] [--silence on|off] [--ui] [--recent N]\n"
            "          [--crash access-violation]\n",
            program);
    return 2;
}

int main(int argc, char** argv) {
    const char* project = "gorse-example";
    const char* version = "1.0.0.1";
    const char* crash = NULL;
    int silence = 1;
    int show_ui = 0;
    int recent = 20;
    int i;

    for (i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : NULL;
        if (strcmp(arg, "--ui") == 0) {
            show_ui = 1;
        } else if (value == NULL) {
            return usage(argv[0]);
        } else if (strcmp(arg, "--project") == 0) {
            project = value, ++i;
        } else if (strcmp(arg, "--version") == 0) {
            version = value, ++i;
        } else if (strcmp(arg, "--silence") == 0) {
            silence = strcmp(value, "off") != 0, ++i;
        } else if (strcmp(arg, "--recent") == 0) {
            recent = atoi(value), ++i;
        } else if (strcmp(arg, "--crash") == 0) {
            crash = value, ++i;
        } else {
            return usage(argv[0]);
        }
    }
    if (crash != NULL && strcmp(crash, "access-violation") != 0) return usage(argv[0]);

    gorse_config_set_project_key(project);
    gorse_config_set_project_version(version);
    gorse_config_set_service_zone(GORSE_ZONE_REAL);
    gorse_config_enable_crash_reporter(1);
    gorse_config_enable_crash_silence_mode(silence);
    gorse_config_expose_crash_reporter_ui(show_ui);
    gorse_config_set_crash_reporter_message(GORSE_LANGUAGE_EN, L"The example host stopped. Send the report?");
    gorse_config_set_crash_recent_logs(recent); /* the crash report carries the last records */
    install_crash_handlers();
    gorse_set_crash_callback(on_crash, argv[0]);
    if (!gorse_initialize()) {
        fprintf(stderr, "initialization failed: %s (error %lu)\n", gorse_last_error(), (unsigned long)GetLastError());
        return 1;
    }
    printf("GorseLogger %s\n", gorse_version());

    gorse_set_user_id("example-user-42");
    gorse_add_user_field("plan", "trial");
    gorse_add_crash_field("build", "example");
    log_at_every_level();

    if (crash != NULL) {
        volatile uintptr_t address = 0;
        printf("crashing: %s\n", crash);
        fflush(stdout);
        *(volatile int*)address = 42;
    }

    /* Before exit: give the records a few seconds to reach the collector, then store the rest on
     * disk for the next start. */
    if (!gorse_shutdown(5000)) fprintf(stderr, "shutdown: %s\n", gorse_last_error());
    print_stats();
    return 0;
}
