// placeholder: replaced by the sensor link implementation
#include "frame_codec.h"
void build_command_frame(uint8_t *, uint8_t, uint8_t, uint8_t, const uint8_t *, uint32_t) {}
int64_t compose_reply_field(const uint8_t *) { return 0; }
void decode_reply_frame(const uint8_t *, int) {}
