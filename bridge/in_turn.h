#pragma once

// Asynchronous steps one after the other: step(i, next) for i = 0 .. count-1,
// each calling next() once its reply came, then `then`.

#include <cstddef>
#include <functional>
#include <memory>

namespace bridge
{

using Step = std::function<void(size_t index, std::function<void()> next)>;

void inTurn(size_t count, Step step, std::function<void()> then);

} // namespace bridge
