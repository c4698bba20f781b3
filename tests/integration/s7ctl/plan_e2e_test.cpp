// `s7ctl plan`: its text and JSON reports and exit status, without a PLC.
#include <gtest/gtest.h>
