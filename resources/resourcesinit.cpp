#include "resourcesinit.h"

#include <QResource>

// The packed resource file, placed in the library by the assembler (see resourcesdata.cpp).
extern "C" const unsigned char kestrom_resources_rcc[];

void initKestromResources()
{
    static const bool registered = QResource::registerResource(kestrom_resources_rcc);
    Q_UNUSED(registered)
}
