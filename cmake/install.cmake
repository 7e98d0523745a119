# `cmake --install` yields a tree a Windows developer can drop in:
#   bin/GorseLogger.dll, bin/crashReporter.exe
#   include/GorseLogger.h, include/gorse_logger.h (C interface)
#   lib/libGorseLogger.dll.a (import library), lib/GorseLogger.def (exports, for MSVC hosts)
#   bin/GorseLogger.dll.debug, bin/crashReporter.exe.debug (their debug information, for the
#   collector's symbol store; the shipped binaries are stripped and name these by debug link)
#   lib/cmake/GorseLogger/ (package config: find_package(GorseLogger) gives GorseLogger::GorseLogger
#   and GorseLogger::crashReporter)
include(CMakePackageConfigHelpers)

set(GORSE_INSTALL_CMAKEDIR "lib/cmake/GorseLogger")

install(TARGETS GorseLogger EXPORT GorseLoggerTargets
    RUNTIME DESTINATION bin
    LIBRARY DESTINATION bin
    ARCHIVE DESTINATION lib)
install(FILES "${CMAKE_SOURCE_DIR}/include/GorseLogger.h" "${CMAKE_SOURCE_DIR}/include/gorse_logger.h" DESTINATION include)
install(FILES "${CMAKE_BINARY_DIR}/lib/GorseLogger.def" DESTINATION lib)
if(TARGET crashReporter)
    install(TARGETS crashReporter EXPORT GorseLoggerTargets RUNTIME DESTINATION bin)
endif()

install(EXPORT GorseLoggerTargets
    NAMESPACE GorseLogger::
    FILE GorseLoggerTargets.cmake
    DESTINATION "${GORSE_INSTALL_CMAKEDIR}")

configure_package_config_file("${CMAKE_CURRENT_LIST_DIR}/GorseLoggerConfig.cmake.in"
    "${CMAKE_BINARY_DIR}/GorseLoggerConfig.cmake"
    INSTALL_DESTINATION "${GORSE_INSTALL_CMAKEDIR}")
# The version has four parts (1.0.0.5); a consumer asking for 1.0 or 1.0.0 gets any 1.x.
write_basic_package_version_file("${CMAKE_BINARY_DIR}/GorseLoggerConfigVersion.cmake"
    VERSION "${PROJECT_VERSION}"
    COMPATIBILITY SameMajorVersion)
install(FILES "${CMAKE_BINARY_DIR}/GorseLoggerConfig.cmake" "${CMAKE_BINARY_DIR}/GorseLoggerConfigVersion.cmake"
    DESTINATION "${GORSE_INSTALL_CMAKEDIR}")

# Split debug files: the installed binaries keep their CodeView record but lose their DWARF, which
# goes to <file>.debug beside them, named in the binary by a debug link (with its CRC). Stripping
# rewrites TimeDateStamp and SizeOfImage: the symbol store keys the files as installed.
find_program(GORSE_OBJCOPY NAMES x86_64-w64-mingw32-objcopy)
if(GORSE_OBJCOPY)
    set(GORSE_SPLIT_FILES "bin/GorseLogger.dll")
    if(TARGET crashReporter)
        list(APPEND GORSE_SPLIT_FILES "bin/crashReporter.exe")
    endif()
    install(CODE "
        foreach(file ${GORSE_SPLIT_FILES})
            set(path \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${file}\")
            get_filename_component(dir \"\${path}\" DIRECTORY)
            get_filename_component(name \"\${path}\" NAME)
            message(STATUS \"Splitting debug information: \${path}.debug\")
            execute_process(COMMAND \"${GORSE_OBJCOPY}\" --only-keep-debug \"\${name}\" \"\${name}.debug\"
                WORKING_DIRECTORY \"\${dir}\" RESULT_VARIABLE rc1)
            execute_process(COMMAND \"${GORSE_OBJCOPY}\" --strip-debug \"--add-gnu-debuglink=\${name}.debug\" \"\${name}\"
                WORKING_DIRECTORY \"\${dir}\" RESULT_VARIABLE rc2)
            if(NOT rc1 EQUAL 0 OR NOT rc2 EQUAL 0)
                message(FATAL_ERROR \"objcopy failed on \${path}\")
            endif()
        endforeach()
    ")
else()
    message(WARNING "x86_64-w64-mingw32-objcopy not found: the install tree keeps its debug information inside the binaries")
endif()
