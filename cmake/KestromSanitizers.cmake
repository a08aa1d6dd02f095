if(KESTROM_SANITIZE_ADDRESS AND KESTROM_SANITIZE_THREAD)
    message(FATAL_ERROR "AddressSanitizer and ThreadSanitizer cannot be combined")
endif()
if(KESTROM_SANITIZE_ADDRESS)
    # No vptr check: before it reports, the runtime probes whether the object's memory is
    # readable by writing it into a pipe. While a test deliberately uses up every file
    # descriptor (the control listener's accept-on-EMFILE paths) that pipe cannot be made, and
    # the probe calls every live object it has not yet seen "invalid vptr" (a QTextStream in
    # QDebug, the listener's QSocketNotifier). The report cannot be suppressed either: vptr
    # suppressions match the dynamic type's name, which an unreadable vptr does not have.
    # Use-after-free and bad downcasts through freed memory stay covered by the address check.
    add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer
                        -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
endif()
if(KESTROM_SANITIZE_THREAD)
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
endif()
