# kestrom_add_library(<name> [DEPS <targets...>] [EXCLUDE <file names...>])
# Builds the .cpp files of the calling folder (not of its subfolders) into a static
# library. Sources are globbed so that a new class needs no CMake edit.
function(kestrom_add_library name)
    cmake_parse_arguments(ARG "" "" "DEPS;EXCLUDE;EXTRA_SOURCES" ${ARGN})
    file(GLOB sources CONFIGURE_DEPENDS
        ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h ${CMAKE_CURRENT_SOURCE_DIR}/*.qrc)
    list(FILTER sources EXCLUDE REGEX "_win\\.cpp$|/main\\.cpp$")
    foreach(excluded ${ARG_EXCLUDE})
        list(FILTER sources EXCLUDE REGEX "/${excluded}$")
    endforeach()
    list(APPEND sources ${ARG_EXTRA_SOURCES})
    set(compiled ${sources})
    list(FILTER compiled INCLUDE REGEX "\\.(cpp|qrc)$")
    if(NOT compiled)
        # A folder whose classes are not written yet: keep the target so that
        # dependants link, but there is nothing to compile.
        add_library(${name} INTERFACE)
        target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR})
        target_link_libraries(${name} INTERFACE ${ARG_DEPS})
        return()
    endif()
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    target_compile_options(${name} PRIVATE ${KESTROM_WARNING_FLAGS})
endfunction()

# kestrom_add_test(<name> SOURCES <files...> LIBS <targets...> [TIMEOUT <s>] [TSAN_SUPPRESSIONS <file>])
# One Qt Test executable, registered with CTest. Widgets render offscreen so that
# tests run without a display. Under the thread sanitizer each test reads the
# suppressions of its own folder's tsan.supp when there is one, else the shared
# tests/support/tsan.supp: Qt itself is not instrumented, and without them every
# suite that waits on a Qt wait condition reports Qt's internals.
function(kestrom_add_test name)
    cmake_parse_arguments(ARG "" "TIMEOUT;TSAN_SUPPRESSIONS" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} kestrom_testsupport Qt5::Test)
    target_compile_options(${name} PRIVATE ${KESTROM_WARNING_FLAGS})
    add_test(NAME ${name} COMMAND ${name})
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 300)
    endif()
    if(NOT ARG_TSAN_SUPPRESSIONS)
        if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tsan.supp)
            set(ARG_TSAN_SUPPRESSIONS ${CMAKE_CURRENT_SOURCE_DIR}/tsan.supp)
        else()
            set(ARG_TSAN_SUPPRESSIONS ${PROJECT_SOURCE_DIR}/tests/support/tsan.supp)
        endif()
    endif()
    set_tests_properties(${name} PROPERTIES
        TIMEOUT ${ARG_TIMEOUT}
        ENVIRONMENT "QT_QPA_PLATFORM=offscreen;KESTROM_TEST_BINARY_DIR=${CMAKE_BINARY_DIR};TSAN_OPTIONS=second_deadlock_stack=1 halt_on_error=1 suppressions=${ARG_TSAN_SUPPRESSIONS}")
endfunction()
