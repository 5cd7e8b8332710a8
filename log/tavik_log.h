#pragma once

#include <cstdio>

// Every log line is one formatted write to standard error, prefixed with
// "tavik[N] " where N is the line of the logging statement. The caller's text
// carries the "Class::method()" or function name and ends in a line feed.
#define TAVIK_LOG(fmt, ...) std::fprintf(stderr, "tavik[%d] " fmt, __LINE__, ##__VA_ARGS__)
