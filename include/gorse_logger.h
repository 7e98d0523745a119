/* GorseLogger C interface: the library's single logger and configuration, one function per
 * operation, for hosts in C, C# (P/Invoke), Python (ctypes) or any compiler that can call
 * __cdecl functions of GorseLogger.dll. No C++ type crosses this boundary; every name is
 * unmangled. Link the import library (lib/libGorseLogger.dll.a, or bind by name with
 * LoadLibraryW/GetProcAddress) and ship GorseLogger.dll beside the executable.
 *
 * Texts: narrow texts are in the ANSI code page, wide texts are UTF-16. A null text reads as an
 * empty one. Integers that stand for booleans: 0 is false, anything else true.
 *
 * Errors: functions that can fail return 1 on success and 0 on failure. gorse_initialize fails
 * exactly as GorseLogger::initialize does: it writes "<code> : <text>" with OutputDebugStringW and
 * sets the thread's last error (20000/1247 second initialization, 20002/87 empty project key or
 * version, 20003/87 unknown service zone). Every other failure is absorbed by the library.
 *
 * Threads: every function may be called from any thread.
 *
 * Before exit: call gorse_flush with a deadline that suits the application (one or two seconds)
 * before returning from main. What is still in memory at a normal process exit is written to the
 * library's failed-log store and sent at the next start; a flush delivers it now.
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

/* Log levels (gorse_log). A level outside 0..4 is passed on as GorseLogger::log would take it. */
#define GORSE_LEVEL_DEBUG 0
#define GORSE_LEVEL_INFO 1
#define GORSE_LEVEL_WARN 2
#define GORSE_LEVEL_ERROR 3
#define GORSE_LEVEL_FATAL 4

/* Languages of the external crash reporter's message. */
#define GORSE_LANGUAGE_EN 1
#define GORSE_LANGUAGE_KR 2

/* ---- Configuration (before gorse_initialize) ------------------------------------------------ */

/* Texts longer than 255 characters are cut to 255. */
GORSE_LOGGER_API void GORSE_CALL gorse_config_set_project_key(const char* key);
/* Empty: taken from the host executable's file version resource. */
GORSE_LOGGER_API void GORSE_CALL gorse_config_set_project_version(const char* version);
/* GORSE_ZONE_*; any other number makes gorse_initialize fail with 20003. */
GORSE_LOGGER_API void GORSE_CALL gorse_config_set_service_zone(int zone);
GORSE_LOGGER_API void GORSE_CALL gorse_config_enable_crash_reporter(int enable);
GORSE_LOGGER_API void GORSE_CALL gorse_config_enable_crash_silence_mode(int enable);
GORSE_LOGGER_API void GORSE_CALL gorse_config_enable_apply_gdpr(int enable);
GORSE_LOGGER_API void GORSE_CALL gorse_config_expose_crash_reporter_ui(int expose);
/* Rewrites the reporter's message file of the current project key at once: set the key first. */
GORSE_LOGGER_API void GORSE_CALL gorse_config_set_crash_reporter_message(int language, const wchar_t* message);
/* Number of most recent records a crash report carries as "recentLogs" (0 = off, the default;
 * at most 200). Takes effect for the whole process at once. */
GORSE_LOGGER_API void GORSE_CALL gorse_config_set_crash_recent_logs(int count);

/* ---- Start ---------------------------------------------------------------------------------- */

/* 1 on success, 0 on failure (see the top of this file). */
GORSE_LOGGER_API int GORSE_CALL gorse_initialize(void);

/* ---- User and fields ------------------------------------------------------------------------ */

GORSE_LOGGER_API void GORSE_CALL gorse_set_user_id(const char* user_id);
GORSE_LOGGER_API void GORSE_CALL gorse_set_user_id_w(const wchar_t* user_id);
/* Keys start with an ASCII letter followed by letters, digits, '-' or '_'; another key returns 0
 * and changes nothing. User fields go with every later record, crash fields with a crash report. */
GORSE_LOGGER_API int GORSE_CALL gorse_add_user_field(const char* key, const char* value);
GORSE_LOGGER_API int GORSE_CALL gorse_add_user_field_w(const char* key, const wchar_t* value);
GORSE_LOGGER_API int GORSE_CALL gorse_add_crash_field(const char* key, const char* value);
GORSE_LOGGER_API int GORSE_CALL gorse_add_crash_field_w(const char* key, const wchar_t* value);
GORSE_LOGGER_API void GORSE_CALL gorse_remove_user_field(const char* key);
GORSE_LOGGER_API void GORSE_CALL gorse_clear_user_fields(void);
/* Called on the crashing thread before the crash report is stored and sent. */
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
    uint64_t dropped_memory_cap;    /* the in-memory backlog was full (no cap yet: 0) */
    uint64_t dropped_store_cap;     /* the failed-log store was full */
    uint64_t dropped_unreadable;    /* stored bulk FILES deleted unread (their records are unknown) */
    uint64_t dropped_resend_failed; /* stored records deleted after their one resend failed */
    uint64_t crash_reports_sent;    /* crash reports the library posted itself */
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
 * GetHandleAbortSignal is the sixth handler export; it is declared in GorseLogger.h by the release
 * that adds it. Keep the previous handlers each setter returns if the host wants to restore them.
 * A MinGW host routes g++ pure virtual calls by defining __cxa_pure_virtual in a file of its own
 * that calls GetHandlePureVirtualCall()(); MinGW's _set_invalid_parameter_handler never fires
 * (take the setter from ucrtbase.dll instead). */
struct _EXCEPTION_POINTERS;
typedef void(GORSE_CALL* gorse_pure_call_handler)(void);
typedef void(GORSE_CALL* gorse_invalid_parameter_handler)(const wchar_t* expression, const wchar_t* function,
                                                          const wchar_t* file, unsigned int line,
                                                          uintptr_t reserved);
typedef void(GORSE_CALL* gorse_terminate_handler)(void);

/* Is itself the unhandled-exception filter. */
GORSE_LOGGER_API long __stdcall GetHandleException(struct _EXCEPTION_POINTERS* exception_pointers);
GORSE_LOGGER_API gorse_pure_call_handler GetHandlePureVirtualCall(void);
GORSE_LOGGER_API gorse_invalid_parameter_handler GetHandleInvalidParameterCall(void);
GORSE_LOGGER_API gorse_terminate_handler GetHandleTerminateCall(void);
GORSE_LOGGER_API gorse_terminate_handler GetHandlUnexpectedCall(void);

#ifdef __cplusplus
}
#endif

#endif /* GORSE_LOGGER_C_H */
