# Reads the DLL's export and import tables with objdump -p and fails when
#  - one of the C entry points (the ten of GorseLogger.h and those of gorse_logger.h) is missing
#    (or only present in a mangled form),
#  - a member of the exported classes listed in MEMBERS is missing, or the DLL exports a mangled
#    name of the library that the list does not hold,
#  - the import table names a DLL that is not part of Windows.
# Usage: cmake -DOBJDUMP=... -DDLL=... -DMEMBERS=... -P check_exports.cmake
cmake_minimum_required(VERSION 3.20)
foreach(var OBJDUMP DLL MEMBERS)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "${var} is not set")
    endif()
endforeach()

execute_process(COMMAND "${OBJDUMP}" -p "${DLL}" OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "objdump -p ${DLL} failed (${rc})")
endif()
string(REPLACE "\r" "" dump "${dump}")
string(REPLACE ";" "\\;" dump "${dump}")
string(REPLACE "\n" ";" lines "${dump}")

# Export names: the lines of the "[Ordinal/Name Pointer] Table" up to the next blank line.
set(exports "")
set(imports "")
set(in_names FALSE)
foreach(line IN LISTS lines)
    if(line MATCHES "^\\[Ordinal/Name Pointer\\] Table")
        set(in_names TRUE)
    elseif(in_names)
        if(line MATCHES "^[ \t]*\\[ *[0-9]+\\] (.+)$")
            string(STRIP "${CMAKE_MATCH_1}" name)
            list(APPEND exports "${name}")
        else()
            set(in_names FALSE)
        endif()
    endif()
    if(line MATCHES "^[ \t]*DLL Name: (.+)$")
        string(STRIP "${CMAKE_MATCH_1}" name)
        list(APPEND imports "${name}")
    endif()
endforeach()
list(LENGTH exports export_count)
if(export_count EQUAL 0)
    message(FATAL_ERROR "no export table found in ${DLL}")
endif()

set(failures "")

set(c_exports GetGorseLogger GetGorseLoggerConfiguration CreateGorseLoggerUserFields DestroyGorseLogger
    GetHandleException GetHandlePureVirtualCall GetHandleInvalidParameterCall GetHandleTerminateCall
    GetHandlUnexpectedCall GetHandleAbortSignal
    # The C interface of include/gorse_logger.h.
    gorse_config_set_project_key gorse_config_set_project_version gorse_config_set_service_zone
    gorse_config_enable_crash_reporter gorse_config_enable_crash_silence_mode gorse_config_enable_apply_gdpr
    gorse_config_expose_crash_reporter_ui gorse_config_set_crash_reporter_message gorse_config_set_crash_recent_logs
    gorse_initialize gorse_set_user_id gorse_set_user_id_w gorse_add_user_field gorse_add_user_field_w
    gorse_add_crash_field gorse_add_crash_field_w gorse_remove_user_field gorse_clear_user_fields
    gorse_set_crash_callback gorse_fields_create gorse_fields_insert gorse_fields_insert_w gorse_fields_destroy
    gorse_log gorse_log_w gorse_flush gorse_get_stats gorse_shutdown gorse_last_error gorse_version)
foreach(name IN LISTS c_exports)
    if(NOT name IN_LIST exports)
        list(APPEND failures "C export missing or mangled: ${name}")
    endif()
endforeach()

file(STRINGS "${MEMBERS}" members REGEX "^_Z")
foreach(name IN LISTS members)
    if(NOT name IN_LIST exports)
        list(APPEND failures "class member not exported: ${name}")
    endif()
endforeach()
foreach(name IN LISTS exports)
    if(name MATCHES "^_Z" AND NOT name IN_LIST members)
        list(APPEND failures "unexpected mangled export (not in ${MEMBERS}): ${name}")
    endif()
endforeach()

# Windows' own DLLs; anything else (a MinGW runtime DLL, a JsonCpp DLL) would have to ship with the
# library and is a packaging fault.
set(system_dlls advapi32.dll bcrypt.dll comctl32.dll comdlg32.dll crypt32.dll dbghelp.dll gdi32.dll
    iphlpapi.dll kernel32.dll kernelbase.dll msvcrt.dll netapi32.dll ntdll.dll ole32.dll oleaut32.dll
    psapi.dll rpcrt4.dll secur32.dll shell32.dll shlwapi.dll ucrtbase.dll user32.dll userenv.dll
    version.dll wininet.dll winhttp.dll ws2_32.dll wtsapi32.dll)
foreach(name IN LISTS imports)
    string(TOLOWER "${name}" lower)
    if(NOT lower IN_LIST system_dlls AND NOT lower MATCHES "^api-ms-win-")
        list(APPEND failures "imports a DLL that is not part of Windows: ${name}")
    endif()
endforeach()

if(failures)
    string(REPLACE ";" "\n  " text "${failures}")
    message(FATAL_ERROR "export/import table check of ${DLL} failed:\n  ${text}")
endif()
list(LENGTH imports import_count)
message(STATUS "${export_count} exports and ${import_count} imported DLLs checked")
