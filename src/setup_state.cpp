#include "setup_state.h"
