/* Binds GorseLogger.dll by name at run time, the way C# P/Invoke and Python ctypes do: no header
 * types beyond plain C ones, no import library. Usage: capi_dynamic <key>.
 * Exit codes: 0 delivered, 1 flush gave 0, 10 initialization failed, 20 the DLL did not load,
 * 21 an entry point is missing. */
#include <windows.h>

#include <stdio.h>

typedef void(__cdecl* set_text_fn)(const char*);
typedef void(__cdecl* set_int_fn)(int);
typedef int(__cdecl* init_fn)(void);
typedef void*(__cdecl* fields_create_fn)(void);
typedef int(__cdecl* fields_insert_fn)(void*, const char*, const char*);
typedef int(__cdecl* fields_insert_w_fn)(void*, const char*, const wchar_t*);
typedef void(__cdecl* fields_destroy_fn)(void*);
typedef void(__cdecl* log_fn)(int, const char*, const void*);
typedef void(__cdecl* log_w_fn)(int, const wchar_t*, const void*);
typedef int(__cdecl* flush_fn)(unsigned int);
typedef int(__cdecl* stats_fn)(void*, size_t);

static HMODULE g_dll;
static int g_missing;

static FARPROC bind(const char* name) {
    FARPROC proc = GetProcAddress(g_dll, name);
    if (proc == NULL) {
        fprintf(stderr, "capi_dynamic: %s is not exported\n", name);
        g_missing = 1;
    }
    return proc;
}

#define BIND(type, name) ((type)(void (*)(void))bind(name))

int main(int argc, char** argv) {
    set_text_fn set_key, set_version;
    set_int_fn set_zone, enable_crash_reporter;
    init_fn initialize;
    fields_create_fn fields_create;
    fields_insert_fn fields_insert;
    fields_insert_w_fn fields_insert_w;
    fields_destroy_fn fields_destroy;
    log_fn log_narrow;
    log_w_fn log_wide;
    flush_fn flush;
    stats_fn get_stats;
    unsigned char stats[256];
    void* fields;

    g_dll = LoadLibraryW(L"GorseLogger.dll");
    if (g_dll == NULL) return 20;
    set_key = BIND(set_text_fn, "gorse_config_set_project_key");
    set_version = BIND(set_text_fn, "gorse_config_set_project_version");
    set_zone = BIND(set_int_fn, "gorse_config_set_service_zone");
    enable_crash_reporter = BIND(set_int_fn, "gorse_config_enable_crash_reporter");
    initialize = BIND(init_fn, "gorse_initialize");
    fields_create = BIND(fields_create_fn, "gorse_fields_create");
    fields_insert = BIND(fields_insert_fn, "gorse_fields_insert");
    fields_insert_w = BIND(fields_insert_w_fn, "gorse_fields_insert_w");
    fields_destroy = BIND(fields_destroy_fn, "gorse_fields_destroy");
    log_narrow = BIND(log_fn, "gorse_log");
    log_wide = BIND(log_w_fn, "gorse_log_w");
    flush = BIND(flush_fn, "gorse_flush");
    get_stats = BIND(stats_fn, "gorse_get_stats");
    if (g_missing) return 21;

    set_key(argc > 1 ? argv[1] : "");
    set_version("2.0.0.0");
    set_zone(1);
    enable_crash_reporter(0);
    if (!initialize()) return 10;

    /* An unknown-size buffer, as a binding that declares the struct itself would pass. */
    if (!get_stats(stats, sizeof(stats))) return 22;

    fields = fields_create();
    fields_insert(fields, "caller", "ctypes-like");
    fields_insert_w(fields, "word", L"gr\u00fc\u00df");
    log_narrow(1, "dynamic narrow", fields);
    log_wide(3, L"dynamic wide \u00e9", fields);
    fields_destroy(fields);
    log_narrow(2, "dynamic without fields", NULL);
    return flush(60000) ? 0 : 1;
}
