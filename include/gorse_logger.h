/* GorseLogger C interface: the library's single logger and configuration, one function per
 * operation, for hosts in C, Rust, Go, C# (P/Invoke), Python (ctypes) or any compiler that can
 * call __cdecl functions of GorseLogger.dll. No C++ type crosses this boundary; every name is
 * unmangled. Link the import library (lib/libGorseLogger.dll.a, or bind by name with
 * LoadLibraryW/GetProcAddress) and ship GorseLogger.dll beside the executable.
 *
 * Texts: every narrow text (char*) of this header is UTF-8; wide texts (wchar_t*, the _w
 * functions) are UTF-16. (The C++ classes of GorseLogger.h read narrow texts in the ANSI code page
 * instead.) A null text reads as an empty one. In messages, the user id and field values, each
 * ill-formed UTF-8 sequence is replaced with U+FFFD and the call goes on; a project key or version
 * that is not valid UTF-8, or holds a character the ANSI code page cannot represent, is not taken
 * (see gorse_initialize). Texts are copied before the call returns: the caller keeps ownership of
 * every argument and may free or change it right after. Texts the library returns
 * (gorse_last_error, gorse_version) are static: never free them; they stay valid while the DLL is
 * loaded. Integers that stand for booleans: 0 is false, anything else true.
 *
 * Size limits: the project key and version keep their first 255 bytes (longer texts are cut).
 * Nothing else has a length limit of its own (messages, user ids, field keys and values, the
 * number of fields); memory is bounded as the README says, and a record over 1 MiB is posted in a
 * bulk of its own.
 *
 * Errors: functions that can fail return 1 on success and 0 on failure (or null for
 * gorse_fields_create). gorse_last_error() names the cause of the calling thread's most recent
 * call to a function of this header: "" when it succeeded. gorse_initialize also writes
 * "<code> : <text>" with OutputDebugStringW and sets the thread's Windows last error (20000/1247
 * already initialized or shut down, 20002/87 empty or unusable project key or version, 20003/87
 * unknown service zone). Network, disk and settings-server failures are absorbed by the library.
 * No function lets a C++ exception out: it becomes the function's failure answer ("out of
 * memory" or "internal error").
 *
 * Threads: every function may be called from any thread.
 *
 * Before exit: call gorse_shutdown (or at least gorse_flush) with a deadline that suits the
 * application (one or two seconds) before returning from main. What is still in memory at a normal
 * process exit is written to the library's failed-log store and sent at the next start.
 *
 * Where the data lives: %TEMP%\vantor\<project key>\ (characters a folder name cannot hold
 * percent-encoded) keeps the failed-log store (failedlogs\), the cached remote settings, the last
 * application version (appversion.db) and the crash reporter's message; %TEMP%\vantor\dmpfile\
 * keeps crash dumps and their reports until they are sent; %TEMP%\vantor\deviceId.db the device
 * id. The SDK's own debug log, %TEMP%\vantor\log\reveridazi-vozidod-ivo.rad, is written only
 * while the REG_DWORD HKEY_CURRENT_USER\Software\Rimu\RimuCloudSDK\EnableLogging is 1 (read at
 * initialization).
 *
 * What initialization sends by itself: a "SESSION" record (once per process, with crash reporting
 * on) and, in the GORSE_ZONE_REAL zone only, one SDK usage record under the library's own project
 * key whenever the application's version differs from the one appversion.db recorded at an
 * earlier start (per Windows user, as %TEMP% is).
 */
#ifndef GORSE_LOGGER_C_H
#define GORSE_LOGGER_C_H

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#ifndef GORSE_LOGGER_API
#ifdef GORSE_LOGGER_BUILD
#define GORSE_LOGGER_API __declspec(dllexport)
#else
#define GORSE_LOGGER_API __declspec(dllimport)
#endif
#endif

#define GORSE_CALL __cdecl

#ifdef __cplusplus
extern "C" {
#endif

/* Service zones (gorse_config_set_service_zone). */
#define GORSE_ZONE_ALPHA 0
#define GORSE_ZONE_BETA 1
#define GORSE_ZONE_REAL 2

/* Log levels (gorse_log). A level outside 0..4 is sent as it is, as GorseLogger::log does: 5
 * gives "logLevel" "NONE", any other number an empty "logLevel"; the server's level filter takes
 * both as above FATAL, so they are never dropped by level. */
#define GORSE_LEVEL_DEBUG 0
#define GORSE_LEVEL_INFO 1
#define GORSE_LEVEL_WARN 2
#define GORSE_LEVEL_ERROR 3
#define GORSE_LEVEL_FATAL 4

/* Languages of the external crash reporter's message. */
#define GORSE_LANGUAGE_EN 1
#define GORSE_LANGUAGE_KR 2

/* ---- Library ------------------------------------------------------------------------------ */

/* The cause of the calling thread's most recent failed call, "" when that call succeeded (each
 * function of this header but these two sets it). The texts are fixed:
 *   "project key is empty"                       gorse_initialize
 *   "project key is not valid UTF-8"             gorse_config_set_project_key, gorse_initialize
 *   "project key has characters outside the ANSI code page"          (same two)
 *   "project version is empty and the executable has no version resource"   gorse_initialize
 *   "project version is not valid UTF-8"         gorse_config_set_project_version, gorse_initialize
 *   "project version has characters outside the ANSI code page"      (same two)
 *   "service zone is not GORSE_ZONE_ALPHA, GORSE_ZONE_BETA or GORSE_ZONE_REAL"
 *                                                gorse_config_set_service_zone, gorse_initialize
 *   "already initialized"                        gorse_initialize
 *   "not initialized"                            gorse_shutdown, gorse_flush before gorse_initialize
 *   "shut down"                                  any log, flush, initialize or shutdown call after
 *                                                gorse_shutdown
 *   "key does not follow the key rule"           the field functions
 *   "field set is null"                          gorse_fields_insert, gorse_fields_insert_w
 *   "stats pointer is null or size is below GORSE_STATS_MIN_SIZE"   gorse_get_stats
 *   "flush deadline passed before every record was delivered or stored"   gorse_flush
 *   "shutdown could not deliver or store every record"               gorse_shutdown
 *   "out of memory", "internal error"            any function */
GORSE_LOGGER_API const char* GORSE_CALL gorse_last_error(void);
/* The SDK's version, "1.0.0.5" for this release (the "SdkVersion" field of every record). */
GORSE_LOGGER_API const char* GORSE_CALL gorse_version(void);

/* ---- Configuration (before gorse_initialize) ------------------------------------------------ */

/* Any text but an empty one; the first 255 bytes are kept. A key that is not valid UTF-8 or
 * cannot be written in the ANSI code page (it names folders and URLs, so it is never altered) is
 * not taken: the key becomes empty and gorse_initialize fails with that cause until a usable key
 * is set. */
GORSE_LOGGER_API void GORSE_CALL gorse_config_set_project_key(const char* key);
/* As the key. Empty (the default): taken from the host executable's file version resource
 * (VS_VERSION_INFO); executables built by Rust, Go or MinGW have none unless one is added, and
 * then gorse_initialize fails ("project version is empty ..."): set a version. */
GORSE_LOGGER_API void GORSE_CALL gorse_config_set_project_version(const char* version);
/* GORSE_ZONE_REAL is the default; any other number than the three makes gorse_initialize fail. */
GORSE_LOGGER_API void GORSE_CALL gorse_config_set_service_zone(int zone);
/* Crash reporting: on by default. */
GORSE_LOGGER_API void GORSE_CALL gorse_config_enable_crash_reporter(int enable);
/* Silence mode: on by default. On: the library posts a crash report itself. Off: it starts
 * crashReporter.exe, which asks the user (with its window exposed) or sends at once. */
GORSE_LOGGER_API void GORSE_CALL gorse_config_enable_crash_silence_mode(int enable);
/* Off by default. On: every record carries "host": "127.0.0.1" (off: no "host" member). */
GORSE_LOGGER_API void GORSE_CALL gorse_config_enable_apply_gdpr(int enable);
/* Off by default (the reporter sends without asking). On: crashReporter.exe shows its window. */
GORSE_LOGGER_API void GORSE_CALL gorse_config_expose_crash_reporter_ui(int expose);
/* Rewrites the reporter's message file of the current project key at once: set the key first. */
GORSE_LOGGER_API void GORSE_CALL gorse_config_set_crash_reporter_message(int language, const wchar_t* message);
/* Number of most recent records a crash report carries as "recentLogs" (0 = off, the default;
 * at most 200). Takes effect for the whole process at once. */
GORSE_LOGGER_API void GORSE_CALL gorse_config_set_crash_recent_logs(int count);

/* ---- Start and stop ------------------------------------------------------------------------- */

/* 1 on success, 0 on failure (see gorse_last_error). Once per process: after gorse_shutdown it
 * fails ("shut down"). A failure that is not "already initialized" changes nothing, so the call
 * may be repeated after the configuration is corrected. */
GORSE_LOGGER_API int GORSE_CALL gorse_initialize(void);

/* Ends logging for the process: flushes within timeout_ms, keeping the share of it that storing
 * needs (at least a quarter, up to 5 s; at most half), gives up a post that still hangs (its bulk
 * is stored; should the collector have taken it after all, it arrives twice), stops the sender
 * thread and writes what is still in memory to the failed-log store (sent at the next start of the
 * same project). 1 when every record logged before the call was delivered or stored; 0 when the
 * deadline passed (what is left is stored at process exit), a record was dropped, or the store
 * could not be written. Also for a host initialized through the C++ classes. Afterwards gorse_log, gorse_log_w, gorse_flush, gorse_initialize and
 * gorse_shutdown log and do nothing and fail with "shut down"; user and crash fields may still be
 * set, and crash reporting stays as it is (a crash still writes and sends its report). Before
 * gorse_initialize it fails with "not initialized" and changes nothing. */
GORSE_LOGGER_API int GORSE_CALL gorse_shutdown(unsigned int timeout_ms);

/* ---- User and fields ------------------------------------------------------------------------ */

GORSE_LOGGER_API void GORSE_CALL gorse_set_user_id(const char* user_id);
GORSE_LOGGER_API void GORSE_CALL gorse_set_user_id_w(const wchar_t* user_id);
/* The key rule: a key is an ASCII letter followed by ASCII letters, digits, '-' or '_' (so a UTF-8
 * key holds ASCII only); another key returns 0 and changes nothing. User fields go with every
 * later record, crash fields with a crash report. A user field with an empty (or null) value
 * keeps the value the key had (or adds nothing) and still returns 1: gorse_remove_user_field
 * removes one. A crash field takes the value given, empty included. */
GORSE_LOGGER_API int GORSE_CALL gorse_add_user_field(const char* key, const char* value);
GORSE_LOGGER_API int GORSE_CALL gorse_add_user_field_w(const char* key, const wchar_t* value);
GORSE_LOGGER_API int GORSE_CALL gorse_add_crash_field(const char* key, const char* value);
GORSE_LOGGER_API int GORSE_CALL gorse_add_crash_field_w(const char* key, const wchar_t* value);
GORSE_LOGGER_API void GORSE_CALL gorse_remove_user_field(const char* key);
GORSE_LOGGER_API void GORSE_CALL gorse_clear_user_fields(void);
/* Called once per crash, after the dump is written and before the report is stored and sent, on
 * the library's crash thread while the crashing thread waits (keep it short: the report waits
 * for it). context is passed back as given; the library never reads or frees it. */
GORSE_LOGGER_API void GORSE_CALL gorse_set_crash_callback(void (*callback)(void*), void* context);

/* ---- Per-call fields ------------------------------------------------------------------------ */

/* A set of fields for one or more gorse_log calls; owned by the caller, who destroys it. The
 * log call copies the fields, so the set may be changed or destroyed right after it. */
typedef struct gorse_fields gorse_fields;
/* Null when out of memory. */
GORSE_LOGGER_API gorse_fields* GORSE_CALL gorse_fields_create(void);
/* 0 for a refused key (the key rule above) or a null set; an existing key keeps its first value. */
GORSE_LOGGER_API int GORSE_CALL gorse_fields_insert(gorse_fields* fields, const char* key, const char* value);
GORSE_LOGGER_API int GORSE_CALL gorse_fields_insert_w(gorse_fields* fields, const char* key, const wchar_t* value);
/* Null is accepted. */
GORSE_LOGGER_API void GORSE_CALL gorse_fields_destroy(gorse_fields* fields);

/* ---- Logging -------------------------------------------------------------------------------- */

/* fields may be null. Never blocks on the network. */
GORSE_LOGGER_API void GORSE_CALL gorse_log(int level, const char* message, const gorse_fields* fields);
GORSE_LOGGER_API void GORSE_CALL gorse_log_w(int level, const wchar_t* message, const gorse_fields* fields);

/* 1 once every record logged before the call has been delivered to the collector or stored in
 * the failed-log store (records a filter dropped count as done); 0 when timeout_ms passed first.
 * Returns at its deadline also while a post hangs on a silent collector. Before gorse_initialize
 * nothing is sent, so it returns 0 if anything was logged. */
GORSE_LOGGER_API int GORSE_CALL gorse_flush(unsigned int timeout_ms);

/* ---- Counters ------------------------------------------------------------------------------- */

/* Counts since the process started, for the host's own records (the library's usage log is not
 * counted). New members are only ever added at the end. */
typedef struct gorse_stats {
    size_t size; /* set by the library: the bytes of this struct it knows (sizeof in its version) */
    uint64_t records_logged; /* log calls, and the session record, handed to the filters */
    uint64_t dropped_by_log_type_filter;
    uint64_t dropped_by_log_level_filter;
    uint64_t dropped_by_duplicate_filter;
    uint64_t dropped_by_session_filter;
    uint64_t dropped_by_normal_filter;
    uint64_t dropped_by_crash_filter;
    uint64_t records_delivered;     /* first post accepted */
    uint64_t records_stored;        /* written to the failed-log store */
    uint64_t records_resent;        /* from the store, accepted later */
    uint64_t dropped_memory_cap;    /* log calls refused while the 64 MiB capture budget was full */
    uint64_t dropped_store_cap;     /* the failed-log store was full */
    uint64_t dropped_unreadable;    /* stored bulk FILES deleted unread (their records are unknown) */
    uint64_t dropped_resend_failed; /* stored records deleted unsent: older than 7 days */
    uint64_t crash_reports_sent;    /* crash reports the library posted itself */
    uint64_t dropped_store_failed;  /* records whose write to the failed-log store failed */
    uint64_t dropped_closed;        /* log calls refused after gorse_shutdown */
} gorse_stats;

/* The first version of gorse_stats: the least size gorse_get_stats accepts. */
#define GORSE_STATS_MIN_SIZE (offsetof(gorse_stats, crash_reports_sent) + sizeof(uint64_t))

/* Copies min(size, the library's sizeof(gorse_stats)) bytes to out; pass sizeof(*out). 0 (and
 * nothing written) for a null out or a size below GORSE_STATS_MIN_SIZE, 1 otherwise. */
GORSE_LOGGER_API int GORSE_CALL gorse_get_stats(gorse_stats* out, size_t size);

/* ---- Crash handlers ------------------------------------------------------------------------- *
 * The handler exports of GorseLogger.h, with C types. A host installs each in its own C runtime
 * (for MSVC, the runtime it links, static or DLL), before or after gorse_initialize:
 *
 *   SetUnhandledExceptionFilter(GetHandleException);                 <windows.h>
 *   _set_purecall_handler(GetHandlePureVirtualCall());               <stdlib.h>
 *   _set_invalid_parameter_handler(GetHandleInvalidParameterCall()); <stdlib.h>
 *   signal(SIGABRT, GetHandleAbortSignal());                         <signal.h>: abort(), assert
 * and in C++ code (MSVC's <eh.h> declares these for C++ only):
 *   std::set_terminate(GetHandleTerminateCall());                    <exception>
 *   set_unexpected(GetHandlUnexpectedCall());                        <eh.h>, for throw() lists
 *
 * Keep the previous handlers each setter returns if the host wants to restore them (the C++
 * header's DestroyGorseLogger restores only what installCrashHandlers saved; a C host restores
 * its own).
 * A MinGW host routes g++ pure virtual calls by defining __cxa_pure_virtual in a file of its own
 * that calls GetHandlePureVirtualCall()(); MinGW's _set_invalid_parameter_handler never fires
 * (take the setter from ucrtbase.dll instead). */
struct _EXCEPTION_POINTERS;
typedef void(GORSE_CALL* gorse_pure_call_handler)(void);
typedef void(GORSE_CALL* gorse_invalid_parameter_handler)(const wchar_t* expression, const wchar_t* function,
                                                          const wchar_t* file, unsigned int line,
                                                          uintptr_t reserved);
typedef void(GORSE_CALL* gorse_terminate_handler)(void);
typedef void(GORSE_CALL* gorse_abort_signal_handler)(int signal);

/* Is itself the unhandled-exception filter. */
GORSE_LOGGER_API long __stdcall GetHandleException(struct _EXCEPTION_POINTERS* exception_pointers);
GORSE_LOGGER_API gorse_pure_call_handler GetHandlePureVirtualCall(void);
GORSE_LOGGER_API gorse_invalid_parameter_handler GetHandleInvalidParameterCall(void);
GORSE_LOGGER_API gorse_terminate_handler GetHandleTerminateCall(void);
/* The name's spelling is kept on purpose: docs/compatibility.md */
GORSE_LOGGER_API gorse_terminate_handler GetHandlUnexpectedCall(void);
/* For signal(SIGABRT, ...): abort() then leaves a dump and a crash report and ends with exit
 * code 3. */
GORSE_LOGGER_API gorse_abort_signal_handler GetHandleAbortSignal(void);

#ifdef __cplusplus
}
#endif

#endif /* GORSE_LOGGER_C_H */
