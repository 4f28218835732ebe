// Every layer of the driver, for the simulated firmware, the tests and the
// tools. The driver's own sources include only their layer's header.
#ifndef QUVEXT_DRIVER_ALL_H
#define QUVEXT_DRIVER_ALL_H

#include "driver/driver.h"

#endif
