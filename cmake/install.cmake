# `cmake --install` yields a tree a Windows developer can drop in:
#   bin/GorseLogger.dll, bin/crashReporter.exe
#   include/GorseLogger.h, include/gorse_logger.h (C interface)
#   lib/libGorseLogger.dll.a (import library), lib/GorseLogger.def (exports, for MSVC hosts)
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
