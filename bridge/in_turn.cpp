#include "in_turn.h"

namespace bridge
{
namespace
{

struct Turns {
    size_t count = 0;
    size_t index = 0;
    Step step;
    std::function<void()> then;
};

// Each continuation holds the state; the state holds none, so nothing is
// left once the last step ran.
void advance(const std::shared_ptr<Turns> &turns)
{
    if (turns->index == turns->count) {
        const std::function<void()> then = std::move(turns->then);
        then();
        return;
    }
    const size_t index = turns->index++;
    turns->step(index, [turns] { advance(turns); });
}

} // namespace

void inTurn(size_t count, Step step, std::function<void()> then)
{
    auto turns = std::make_shared<Turns>();
    turns->count = count;
    turns->step = std::move(step);
    turns->then = std::move(then);
    advance(turns);
}

} // namespace bridge
