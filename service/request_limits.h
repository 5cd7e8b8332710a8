#pragma once

// What a request may bring in that the service echoes on the bus (a status
// text, the id of a refusal): bounded, so that no signal can outgrow the
// largest message the bus daemon accepts.
constexpr int kMaxEchoedChars = 4096;
