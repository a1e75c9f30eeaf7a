// The smart-card entry points that the device-manager connection, the
// service streams and the control side call: the reader table, the
// smart-card record and its monitor thread, the device commands and the bus.
#pragma once

#include "rdd/rdd.h"
#include "rdd/scard.h"
#include "rdd/scbus_v2.h"
