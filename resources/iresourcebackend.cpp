#include "iresourcebackend.h"
