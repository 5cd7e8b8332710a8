#pragma once

#include "log_sink.h"
#include "repeated_lines.h"

#include <cstdio>

// Every log line is one formatted write to standard error, prefixed with
// "tavik[N] " where N is the line of the logging statement. The caller's text
// carries the "Class::method()" or function name and ends in a line feed.
//
// Each statement has its priority:
//   TAVIK_DBG  detail: every exchange with the dongle, the steps of a request
//   TAVIK_INF  requests, and how they and the workers' runs ended
//   TAVIK_WRN  a request refused, a dongle that is not there, a reply that
//              makes no sense
//   TAVIK_ERR  failures: a lost dongle, a write refused, a dongle that cannot
//              be opened or prepared
// Under the journal the line begins with the priority ("<7>tavik[N] ..."),
// which the journal takes and strips; anywhere else the line is as it always
// was. A line left out as a repeated poll (poll_wait.h) is not formatted at
// all. The arguments are evaluated once, as the lambda's parameters.
#define TAVIK_DBG(fmt, ...) TAVIK_AT_(::tavik::Level::Debug, fmt, ##__VA_ARGS__)
#define TAVIK_INF(fmt, ...) TAVIK_AT_(::tavik::Level::Info, fmt, ##__VA_ARGS__)
#define TAVIK_WRN(fmt, ...) TAVIK_AT_(::tavik::Level::Warning, fmt, ##__VA_ARGS__)
#define TAVIK_ERR(fmt, ...) TAVIK_AT_(::tavik::Level::Error, fmt, ##__VA_ARGS__)

#define TAVIK_AT_(level, fmt, ...)                                                                 \
    [](auto... tavik_arg) {                                                                        \
        if (!::tavik::leftOut(level, __LINE__, tavik_arg...)) {                                    \
            std::fprintf(stderr,                                                                   \
                         "%s"                                                                      \
                         "tavik[%d] " fmt,                                                         \
                         ::tavik::prefix(level), __LINE__, tavik_arg...);                          \
        }                                                                                          \
    }(__VA_ARGS__)
