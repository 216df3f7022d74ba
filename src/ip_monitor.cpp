#include "ip_monitor.h"
