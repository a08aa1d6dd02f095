# With KESTROM_FUZZ the code under test is built for libFuzzer: coverage instrumentation and the
# address and undefined-behaviour sanitizers on every library, so that the fuzzer sees into them.
# Needs clang (CC=clang CXX=clang++) and its libFuzzer runtime.
option(KESTROM_FUZZ "Build the fuzz targets in fuzz/ for libFuzzer (clang only)" OFF)
if(KESTROM_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
        message(FATAL_ERROR "KESTROM_FUZZ needs clang: configure with CC=clang CXX=clang++")
    endif()
    if(KESTROM_SANITIZE_ADDRESS OR KESTROM_SANITIZE_THREAD)
        message(FATAL_ERROR "KESTROM_FUZZ brings its own sanitizers")
    endif()
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                        -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
endif()
