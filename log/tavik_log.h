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
#define TAVIK_DBG(fmt, ...) TAVIK_AT_(::tavik::Level::Debug, "<7>", fmt, ##__VA_ARGS__)
#define TAVIK_INF(fmt, ...) TAVIK_AT_(::tavik::Level::Info, "<6>", fmt, ##__VA_ARGS__)
#define TAVIK_WRN(fmt, ...) TAVIK_AT_(::tavik::Level::Warning, "<4>", fmt, ##__VA_ARGS__)
#define TAVIK_ERR(fmt, ...) TAVIK_AT_(::tavik::Level::Error, "<3>", fmt, ##__VA_ARGS__)

// Two literal formats, so that both are checked against the arguments and
// the line outside the journal costs what it always did.
#define TAVIK_AT_(level, priority, fmt, ...)                                                       \
    [](auto... tavik_arg) {                                                                        \
        if (::tavik::leftOut(level, __LINE__, tavik_arg...)) {                                     \
            return;                                                                                \
        }                                                                                          \
        if (::tavik::toJournal()) {                                                                \
            std::fprintf(stderr, priority "tavik[%d] " fmt, __LINE__, tavik_arg...);               \
        } else {                                                                                   \
            std::fprintf(stderr, "tavik[%d] " fmt, __LINE__, tavik_arg...);                        \
        }                                                                                          \
    }(__VA_ARGS__)
