# Applied to every target of ours, never to Qt's or the system's headers.
set(KESTROM_WARNING_FLAGS -Wall -Wextra -Wnon-virtual-dtor -Woverloaded-virtual -Wformat=2)
if(KESTROM_WERROR)
    list(APPEND KESTROM_WARNING_FLAGS -Werror)
endif()
