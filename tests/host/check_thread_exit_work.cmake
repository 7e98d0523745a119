# Fails when one of the given binaries links the C++ runtime's per-thread destructor support
# (__cxa_thread_atexit, what a thread_local object with a destructor brings in). Its key table is
# deleted when the module unloads at process exit, under a lock that a thread ended in the middle
# of its own exit leaves taken: the host then hangs on its way out. Per-thread objects of the
# library live in fiber-local slots instead.
# Also fails on any thread_local variable of our own (an emulated-TLS control object "__emutls_v."
# other than the C++ runtime's exception globals): the first use of one takes the emulated TLS's
# global lock, which a thread ended by the exit may hold; the exit spill then waited for ever.
# Per-thread values of the library are Win32 TLS slots (ThreadValue).
# Usage: cmake -DOBJDUMP=... -DBINARIES="a.dll|b.exe" -P check_thread_exit_work.cmake
cmake_minimum_required(VERSION 3.20)
foreach(var OBJDUMP BINARIES)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "${var} is not set")
    endif()
endforeach()

string(REPLACE "|" ";" BINARIES "${BINARIES}")
set(failed FALSE)
foreach(binary IN LISTS BINARIES)
    execute_process(COMMAND "${OBJDUMP}" -t "${binary}" OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "objdump -t ${binary} failed (${rc})")
    endif()
    if(symbols MATCHES "__cxa_thread_atexit")
        message(SEND_ERROR "${binary} registers per-thread C++ destructors (a thread_local object with a destructor)")
        set(failed TRUE)
    endif()
    # The runtime's own: the exception globals (get_global()::global), used only while throwing.
    string(REGEX MATCHALL "__emutls_v\\.[A-Za-z0-9_.$]+" emulated "${symbols}")
    list(FILTER emulated EXCLUDE REGEX "get_globalEvE6global$")
    if(emulated)
        list(REMOVE_DUPLICATES emulated)
        message(SEND_ERROR "${binary} has thread_local variables (emulated TLS): ${emulated}")
        set(failed TRUE)
    endif()
endforeach()
if(NOT failed)
    message(STATUS "no per-thread C++ destructors in: ${BINARIES}")
endif()
