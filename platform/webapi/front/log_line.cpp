// The front's log lines are written by base/log_line.h; nothing is left to
// define here.
#include "log_line.h"
